#pragma once
// Composition of a notification mail: the plain-text fragment and the HTML layout as alternatives,
// with the logo and the title band's picture embedded inline so the layout's "cid:" references
// resolve inside the message.

#include <filesystem>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::mailing {

inline constexpr const char* kAssetsRoot = "assets/mailing_assets";

// "assets/mailing_assets/mailing"; the kinds' fragment directories lie below it.
std::string templatesRoot();

struct FailedSystemTemplateVars {
  std::string SystemName;
  std::string SystemUrl;
  std::string BaseUrl;
};

struct Message {
  std::string fromName;
  std::string fromAddress;
  std::vector<std::string> to;
  std::string subject;
  std::string plainText;
  std::string html;
  std::vector<std::filesystem::path> inlineImages;  // read when the message is written out
};

// Fills the kind's three fragments and the layout; a template failure ends the composition.
Result<Message> composeMessage(const std::string& fromName, const std::string& fromAddress,
                               const std::vector<std::string>& to, const std::string& subject,
                               const std::filesystem::path& layoutFile,
                               const std::filesystem::path& templatesDir,
                               const FailedSystemTemplateVars& vars);

// The message in its wire form (CRLF line ends), with the Date header given; fails when an
// embedded image cannot be read.
Result<std::string> renderMessage(const Message& m, const std::string& dateHeader);

// The text of a header value, with RFC 2047 encoded words when it holds non-ASCII characters.
std::string encodeHeaderText(const std::string& text);
// "Name <address>", the name quoted or encoded as needed.
std::string formatMailbox(const std::string& name, const std::string& address);
std::string quotedPrintable(const std::string& text);
// Date header value in RFC 5322 form, e.g. "Mon, 14 Dec 2026 18:30:00 +0000".
std::string rfc5322Date(std::time_t t);

}  // namespace corvik::mailing
