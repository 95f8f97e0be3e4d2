/*
 * Builds the Signature V4 Authorization header. The request is reduced to a canonical text of
 * method, path, sorted query, lowercased sorted headers and the body hash. The hash of that text
 * is signed with a key derived by chained HMACs from the secret, date, region and service. The
 * result names the credential scope and the signed headers. amzDateNow gives the UTC timestamp
 * that must both go into the X-Amz-Date header and be passed to authorization.
 */
#include "internal/providers/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "internal/text/hex.h"

namespace corvik::aws {

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string trimValue(const std::string& v) {
  // "  a \t b  " becomes "a b": a blank only sets a flag once text has begun, and the single space
  // is written only before the next non-blank, so trailing blanks vanish.
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}
}  // namespace

std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The raw 32-byte digest is returned as hex text.
  return text::hexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string hmacSha256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // Raw bytes, not hex, so the result can key the next HMAC in signingKey.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string canonicalRequest(const SigningRequest& request, std::string* signedHeadersOut) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  // Splits on '&'; an empty piece such as the one in "a=1&&b=2" is dropped, and a piece with no
  // '=' gets an empty value.
  while (start < request.query.size()) {
    size_t end = request.query.find('&', start);
    if (end == std::string::npos) end = request.query.size();
    std::string part = request.query.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos)
        params.emplace_back(part, "");
      else
        params.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    }
    start = end + 1;
  }
  // Pairs sort by key, then by value for repeated keys.
  std::sort(params.begin(), params.end());
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += k + "=" + v;
  }

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : request.headers) {
    // Names are compared lowercased, so "Host" and "host" merge into one header whose values are
    // joined by commas in their given order.
    std::string name = lower(k);
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == name; });
    if (it != headers.end())
      it->second += "," + trimValue(v);
    else
      headers.emplace_back(name, trimValue(v));
  }
  std::sort(headers.begin(), headers.end());
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [k, v] : headers) {
    canonicalHeaders += k + ":" + v + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += k;
  }
  if (signedHeadersOut) *signedHeadersOut = signedHeaders;
  // An empty path is signed as "/"; the last line is the hex SHA-256 of the body, which is hashed
  // even when empty.
  return request.method + "\n" + (request.path.empty() ? "/" : request.path) + "\n" + query + "\n" +
         canonicalHeaders + "\n" + signedHeaders + "\n" + sha256Hex(request.body);
}

std::string signingKey(const std::string& secret, const std::string& date,
                       const std::string& region, const std::string& service) {
  // Each step keys the next: the "AWS4"-prefixed secret signs the date, that result signs the
  // region, then the service, then the fixed "aws4_request".
  std::string k = hmacSha256("AWS4" + secret, date);
  k = hmacSha256(k, region);
  k = hmacSha256(k, service);
  return hmacSha256(k, "aws4_request");
}

std::string authorization(const SigningRequest& request, const Credentials& credentials,
                          const std::string& region, const std::string& service,
                          const std::string& amzDate) {
  std::string signedHeaders;
  std::string canonical = canonicalRequest(request, &signedHeaders);
  // The date is the first eight characters of the YYYYMMDDTHHMMSSZ text, so the scope and the
  // timestamp always agree.
  std::string date = amzDate.substr(0, 8);
  std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonical);
  std::string signature = text::hexEncode(
      hmacSha256(signingKey(credentials.secretAccessKey, date, region, service), toSign));
  return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" + scope +
         ", SignedHeaders=" + signedHeaders + ", Signature=" + signature;
}

std::string amzDateNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r gives UTC, as the Z suffix states.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace corvik::aws
