#pragma once
// The fixed TLS set-up of the server: TLS 1.2 and newer, the curves P-521, P-384 and P-256, four
// TLS 1.2 suites in the server's order, HTTP/1.1 as the only application protocol.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "internal/corvik_errors/result.h"

namespace corvik::server {

// Loads the certificate (chain) and key PEM files; fails like
// "tls: cannot load certificate file \"/x.pem\": ...".
Result<std::unique_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string& certFile,
                                                                  const std::string& keyFile);

}  // namespace corvik::server
