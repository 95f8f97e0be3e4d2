/*
 * Builds notification mails and writes them in their wire form. composeMessage renders the
 * plain-text, content and action fragments from one set of variables and places the latter two in
 * the HTML layout. renderMessage then writes the headers and a multipart/related body: first a
 * multipart/alternative of the quoted-printable text and HTML, then one base64 part per inline
 * image. The images are read from disk only during rendering.
 */
#include "internal/mailing/message.h"

#include <openssl/rand.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "internal/mailing/template.h"
#include "internal/text/base64.h"
#include "internal/text/hex.h"

namespace corvik::mailing {
namespace {

constexpr const char* kLogoFile = "brisel_logo.jpg";
constexpr const char* kHeaderBackgroundFile = "header_background.jpg";
// Encoded lines may hold at most 76 characters; a soft break's trailing "=" counts toward that
// limit.
constexpr size_t kQpLineLimit = 76;

bool isAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// "=" followed by two upper-case hex digits, e.g. 0xC3 gives "=C3"; both the header encoder and
// the body encoder use it.
std::string hexByte(unsigned char c) {
  std::string out = "=";
  text::appendHex(out, c, 2, text::HexCase::kUpper);
  return out;
}

// Twelve random bytes give 24 hex digits behind the prefix, so each of a message's two boundaries
// is different from the other and from any text in the parts.
std::string randomBoundary() {
  unsigned char bytes[12];
  RAND_bytes(bytes, sizeof bytes);
  return "corvik-" +
         text::hexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// Reads the whole file in binary mode, so image bytes pass through unchanged.
Result<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("open " + p.string() + ": no such file or directory");
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The extension is compared case-insensitively, so ".JPG" also gives image/jpeg; unknown types
// fall back to a generic binary type.
std::string mediaType(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

// These three names are the only variables the fragments see; the layout gets two more in
// composeMessage.
TemplateVars templateVars(const FailedSystemTemplateVars& v) {
  return {{"SystemName", v.SystemName}, {"SystemUrl", v.SystemUrl}, {"BaseUrl", v.BaseUrl}};
}

}  // namespace

std::string templatesRoot() {
  return std::string(kAssetsRoot) + "/mailing";
}

std::string encodeHeaderText(const std::string& text) {
  // Pure ASCII passes through as is, without encoding.
  if (isAscii(text)) return text;
  std::string out = "=?UTF-8?q?";
  for (unsigned char c : text) {
    // Inside a "q" encoded word an underscore stands for a space, which is why a literal '_' is
    // hex-encoded on the next branch.
    if (c == ' ') {
      out += '_';
    } else if (c >= 0x80 || c < 0x20 || c == '=' || c == '?' || c == '_' || c == '"') {
      out += hexByte(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "?=";
}

std::string formatMailbox(const std::string& name, const std::string& address) {
  if (name.empty()) return "<" + address + ">";
  // An encoded word cannot stand inside quotes, so a non-ASCII name goes out unquoted.
  if (!isAscii(name)) return encodeHeaderText(name) + " <" + address + ">";
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    // Backslash and quote are escaped, and CR and LF are dropped so a name cannot start a new
    // header line. Example: Ops "A" becomes "Ops \"A\"".
    if (c == '\r' || c == '\n') continue;
    quoted += c;
  }
  return quoted + "\" <" + address + ">";
}

std::string quotedPrintable(const std::string& text) {
  std::string out;
  std::string line;
  auto flush = [&](bool hard) {
    out += line;
    out += hard ? "\r\n" : "=\r\n";
    line.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // LF and CRLF both become a hard CRLF break; a lone CR is not a break and gets hex-encoded
    // below as "=0D".
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      // Trailing white space would be lost in transport: encode it.
      if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        char last = line.back();
        line.pop_back();
        line += hexByte(static_cast<unsigned char>(last));
      }
      flush(true);
      continue;
    }
    std::string enc;
    // Printable ASCII except '=', plus space and tab, stays literal; '=' becomes "=3D" and every
    // other byte is hex-encoded.
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t') {
      enc = std::string(1, static_cast<char>(c));
    } else {
      enc = hexByte(c);
    }
    // Encoded triples are never split: a line of 74 characters followed by "=C3" would reach 77,
    // so a soft break comes first and the triple starts the next line.
    if (line.size() + enc.size() > kQpLineLimit - 1) flush(false);
    line += enc;
  }
  // The last line gets no line end; renderMessage adds the CRLF after the part.
  if (!line.empty()) {
    if (line.back() == ' ' || line.back() == '\t') {
      char last = line.back();
      line.pop_back();
      line += hexByte(static_cast<unsigned char>(last));
    }
    out += line;
  }
  return out;
}

// Always written in UTC with a fixed "+0000" offset, whatever the local time zone is.
std::string rfc5322Date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

Result<Message> composeMessage(const std::string& fromName, const std::string& fromAddress,
                               const std::vector<std::string>& to, const std::string& subject,
                               const std::filesystem::path& layoutFile,
                               const std::filesystem::path& templatesDir,
                               const FailedSystemTemplateVars& vars) {
  Message m{.fromName = fromName, .fromAddress = fromAddress, .to = to, .subject = subject};
  // Images always come from the common images directory under templatesRoot(), whatever
  // templatesDir the kind uses.
  std::filesystem::path images = std::filesystem::path(templatesRoot()) / "images";
  m.inlineImages = {images / kLogoFile, images / kHeaderBackgroundFile};

  TemplateVars tv = templateVars(vars);
  // Templates render in a fixed order, and the first failure ends the composition, so a Message is
  // only returned complete.
  auto plain = runTemplate(templatesDir / "plain_text.txt", tv);
  if (!plain.ok()) return plain.error();
  auto content = runTemplate(templatesDir / "content.html", tv);
  if (!content.ok()) return content.error();
  auto action = runTemplate(templatesDir / "action_content.html", tv);
  if (!action.ok()) return action.error();
  // The layout sees the base variables plus the rendered content and action fragments under
  // "Content" and "ActionContent".
  TemplateVars layoutVars = tv;
  layoutVars["Content"] = *content;
  layoutVars["ActionContent"] = *action;
  auto html = runTemplate(layoutFile, layoutVars);
  if (!html.ok()) return html.error();
  m.plainText = std::move(*plain);
  m.html = std::move(*html);
  return m;
}

Result<std::string> renderMessage(const Message& m, const std::string& dateHeader) {
  // The outer boundary separates the alternative block from the images; the inner one separates
  // the text part from the HTML part.
  const std::string related = randomBoundary();
  const std::string alternative = randomBoundary();
  std::string out;
  out += "From: " + formatMailbox(m.fromName, m.fromAddress) + "\r\n";
  std::string to;
  // Addresses are joined with ", " exactly as given; nothing here checks or deduplicates them.
  for (const auto& addr : m.to) to += (to.empty() ? "" : ", ") + addr;
  out += "To: " + to + "\r\n";
  out += "Subject: " + encodeHeaderText(m.subject) + "\r\n";
  out += "MIME-version: 1.0\r\n";
  out += "Date: " + dateHeader + "\r\n";
  // The boundary parameter is folded onto a continuation line, which starts with a space.
  out += "Content-Type: multipart/related;\r\n boundary=\"" + related + "\"\r\n\r\n";
  out += "--" + related + "\r\n";
  out += "Content-Type: multipart/alternative;\r\n boundary=\"" + alternative + "\"\r\n\r\n";
  out += "--" + alternative + "\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n\r\n";
  // Plain text comes before HTML, since in multipart/alternative a mail reader prefers the last
  // part it can show.
  out += quotedPrintable(m.plainText) + "\r\n";
  out += "--" + alternative + "\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "Content-Type: text/html; charset=\"UTF-8\"\r\n\r\n";
  out += quotedPrintable(m.html) + "\r\n";
  out += "--" + alternative + "--\r\n\r\n";
  // An image that cannot be read fails the whole rendering, so no message goes out with a missing
  // part.
  for (const auto& image : m.inlineImages) {
    auto data = readFile(image);
    if (!data.ok()) return data.error();
    std::string name = image.filename().string();
    out += "--" + related + "\r\n";
    out += "Content-Type: " + mediaType(image) + "; name=\"" + name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    // The Content-ID is the file name, which the layout's "cid:" references must match.
    out += "Content-ID: <" + name + ">\r\n";
    out += "Content-Disposition: inline; filename=\"" + name + "\"\r\n\r\n";
    out += text::base64Lines(*data);
  }
  out += "--" + related + "--\r\n";
  return out;
}

}  // namespace corvik::mailing
