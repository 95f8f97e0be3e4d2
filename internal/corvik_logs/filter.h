#pragma once
// The secret filter every log line passes before it reaches an output.
//
// filterMsg masks, in this order:
//   1. the values of AZURE_SUBSCRIPTION_ID, AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET,
//      AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY wherever they appear (also inside a longer word
//      or a field name), as written and in their JSON-escaped form;
//   2. the credentials of the proxy.http and proxy.https settings wherever the setting's text
//      appears ("http://u:p@host:3128" becomes "http://[FILTERED]:[FILTERED]@host:3128");
//      then the user information of every other URL in the line, the same way
//      (text/url_userinfo.h);
//   3. the value after "<name>=" for every name of kFilterKeys, matched case-insensitively and
//      also at the end of a longer word (zul_password=... is caught by "password"); the value
//      runs up to the first blank, double quote, ampersand or backslash; the name keeps its
//      spelling;
//   4. the base64 body of an OpenSSH RSA public key after "ssh-rsa " (a comment after it stays).
// Masked text is always "[FILTERED]".
//
// The line is treated as JSON: masking happens inside string literals on whole escape sequences
// only, and a number or literal that holds a secret is replaced by the string "[FILTERED]", so a
// valid JSON line stays valid. Everything runs in time linear in the line length; no std::regex.

#include <string>
#include <string_view>

#include "internal/corvik_logs/log.h"

namespace corvik::log {

// Names whose "name=value" values are masked. "token" covers the session token that travels in
// the query of download links.
inline constexpr std::string_view kFilterKeys[] = {"user",     "username",     "zul_username",
                                                   "password", "zul_password", "token"};

// Masks secrets in one JSON line (see above). Reads the environment and the proxy settings at
// every call; keeps no state.
std::string filterMsg(std::string_view line);

// The filter reads the proxy addresses through this reader, which the settings store installs
// when it loads (the logger cannot depend on the store, which logs). Unset: no proxy.
struct ProxyUrls {
  std::string http;
  std::string https;
};
using ProxyReader = ProxyUrls (*)();
void setProxyReader(ProxyReader reader);

// The masked form of a proxy address that carries user information ("scheme://[FILTERED]
// [:[FILTERED]]@host:port"); empty when the text carries none. Exposed for tests.
std::string maskProxyUrl(std::string_view url);

// A writer that passes every line through filterMsg before handing it, in one write, to the
// wrapped writer. The process-wide logger already filters once in front of all its outputs; this
// is for lines that reach a sink by another road.
class FilteredWriter final : public Writer {
 public:
  explicit FilteredWriter(WriterPtr wrapped) : wrapped_(std::move(wrapped)) {}
  // log::Writer
  Status write(std::string_view line) override { return wrapped_->write(filterMsg(line)); }

 private:
  WriterPtr wrapped_;
};

inline WriterPtr newFilteredWriter(WriterPtr wrapped) {
  return std::make_shared<FilteredWriter>(std::move(wrapped));
}

}  // namespace corvik::log
