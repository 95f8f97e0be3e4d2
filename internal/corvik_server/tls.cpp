/*
 * Builds the server's TLS context in a fixed order: protocol floor and options, the curve list,
 * the TLS 1.2 suite order, an ALPN callback that accepts only HTTP/1.1, then the certificate chain
 * and key, checked against each other. Each failing step returns an error that names the step and
 * adds the first queued OpenSSL error text.
 */
#include "internal/corvik_server/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace corvik::server {
namespace {

namespace ssl = boost::asio::ssl;

// Takes the oldest queued code and clears the rest of the queue, so a later failure does not
// report stale text; ERR_error_string_n cuts the text to fit the 256-byte buffer.
std::string openSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  // Only HTTP/1.1 is spoken; a client that offers only h2 gets no protocol rather than h2.
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  // The client's list is length-prefixed entries: for one entry of length 2 followed by one of
  // length 8, i goes 0, then 3, where the 8-byte entry is compared. An entry running past inLen
  // ends the scan.
  for (unsigned int i = 0; i < inLen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inLen) break;
    if (len == sizeof kHttp11 && std::equal(kHttp11, kHttp11 + len, in + i + 1)) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // NOACK lets the handshake go on without a protocol instead of failing it.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<std::unique_ptr<ssl::context>> makeTlsContext(const std::string& certFile,
                                                     const std::string& keyFile) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  // Emptied first so that openSslError reports an error from the calls below only.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(
      c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set1_groups_list(c, "P-521:P-384:P-256") != 1) {
    return fail("tls: cannot set curves: " + openSslError());
  }
  // TLS 1.2 suites in the server's order of preference; TLS 1.3 keeps the library's suites.
  if (SSL_CTX_set_cipher_list(c,
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:"
                              "AES256-GCM-SHA384:AES256-SHA") != 1) {
    return fail("tls: cannot set cipher suites: " + openSslError());
  }
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
    return fail("tls: cannot load certificate file \"" + certFile + "\": " + openSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("tls: cannot load key file \"" + keyFile + "\": " + openSslError());
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    return fail("tls: private key does not match certificate: " + openSslError());
  }
  return ctx;
}

}  // namespace corvik::server
