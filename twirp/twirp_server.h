#pragma once
// What the route table of the HTTP server sees of an RPC server object: its path prefix and its
// HTTP entry, without protobuf or the service interfaces.
//
//   auto systems = rpc::v2::newSystemServiceServer(systemService);
//   router.handle(systems->pathPrefix(), auth(twirp::asHandler(systems)));

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/corvik_server/http.h"

namespace corvik::twirp {

inline constexpr std::string_view kProtocGenTwirpVersion = "v5.5.2";

class TwirpServer {
 public:
  virtual ~TwirpServer() = default;

  // "v5.5.2".
  virtual std::string_view protocGenTwirpVersion() const = 0;
  // Answers one request: a response of the called method with status 200, or an RPC error as a
  // JSON error body. A fault (exception) of the service operation is answered with the error
  // "Internal service panic" and then thrown on to the HTTP server, which drops the connection.
  virtual void serveHTTP(http::Request& req, http::ResponseWriter& w) const = 0;
  // The gzip-compressed, serialised FileDescriptorProto of the schema file that declares the
  // service, and the service's index within that file.
  virtual std::pair<std::string, int> serviceDescriptor() const = 0;
  // "/twirp/<package>.<Service>/": every path the server answers begins with it.
  virtual const std::string& pathPrefix() const = 0;
};

using TwirpServerPtr = std::shared_ptr<const TwirpServer>;

// The server as an HTTP handler (sharing ownership of it).
http::Handler asHandler(TwirpServerPtr server);

}  // namespace corvik::twirp
