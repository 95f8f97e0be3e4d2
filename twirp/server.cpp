/*
 * Serves one RPC service from a checked route table. serveHTTP runs the request-received hook and
 * then checks the method, the path and the Content-Type. serveMethod then runs the routed hook,
 * decodes the body into a fresh request, rejects any text field holding a NUL, calls the route and
 * encodes the answer in the request's own encoding. Every refusal goes through writeError with the
 * hooks. makeServer builds a Server only after checkRoutes accepts the table, and the Server keeps
 * a lookup by method name that points into its own route list.
 */
#include "twirp/server.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include "internal/corvik_server/server_options.h"
#include "twirp/json_codec.h"
#include "twirp/quote.h"
#include "twirp/request_text.h"
#include "twirp/transport.h"

namespace corvik::twirp {
namespace {

using google::protobuf::Message;
using google::protobuf::ServiceDescriptor;

enum class Encoding { kJson, kProtobuf };

// The Content-Type's media type: the first value, cut at ';', in lower case, without the white
// space around it.
std::string mediaType(std::string_view header) {
  // With no ';' the whole header is kept. " Application/JSON ; charset=utf-8" gives
  // "application/json".
  std::string_view type = header.substr(0, header.find(';'));
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!type.empty() && space(type.front())) type.remove_prefix(1);
  while (!type.empty() && space(type.back())) type.remove_suffix(1);
  std::string out(type);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  // In zlib, windowBits 15+16 asks for a gzip wrapper instead of the zlib header.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // deflateBound sizes the output so that a single Z_FINISH call can finish the stream.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Any failure, setup included, gives an empty string.
  return rc == Z_STREAM_END ? out : std::string();
}

class Server final : public TwirpServer {
 public:
  Server(const ServiceDescriptor* service, std::vector<detail::BoundRoute> routes,
         std::shared_ptr<void> impl, ServerHooksPtr hooks)
      : service_(service),
        package_(service->file()->package()),
        name_(service->name()),
        prefix_("/twirp/" + service->full_name() + "/"),
        routes_(std::move(routes)),
        impl_(std::move(impl)),
        hooks_(std::move(hooks)) {
    // byMethod_ points into routes_, which is filled only here, so the pointers stay valid for the
    // server's lifetime.
    for (const auto& r : routes_) byMethod_.emplace(r.method, &r);
  }

  std::string_view protocGenTwirpVersion() const override { return kProtocGenTwirpVersion; }

  std::pair<std::string, int> serviceDescriptor() const override {
    google::protobuf::FileDescriptorProto file;
    service_->file()->CopyTo(&file);
    // The file's descriptor is sent whole and gzipped, together with the service's position within
    // that file.
    return {gzip(file.SerializeAsString()), service_->index()};
  }

  const std::string& pathPrefix() const override { return prefix_; }

  void serveHTTP(http::Request& req, http::ResponseWriter& w) const override {
    Context& ctx = req.context;
    ctx.setPackageName(package_);
    ctx.setServiceName(name_);
    ctx.setResponseWriter(w);
    // The hook can refuse a request before anything about it is checked.
    if (auto err = callRequestReceived(ctx, hooks_.get()))
      return writeError(ctx, w, *err, hooks_.get());

    // Compared byte for byte, so "post" is refused.
    if (req.method != "POST") {
      std::string msg = "unsupported method " + quote(req.method) + " (only POST is allowed)";
      return writeError(ctx, w, badRouteError(std::move(msg), req.method, req.path), hooks_.get());
    }
    const detail::BoundRoute* route = find(req.path);
    if (!route) {
      std::string msg = "no handler for path " + quote(req.path);
      return writeError(ctx, w, badRouteError(std::move(msg), req.method, req.path), hooks_.get());
    }

    std::string contentType = req.headers.get("Content-Type");
    std::string type = mediaType(contentType);
    // Parameters such as charset are ignored, but the refusal below quotes the header exactly as
    // it was received.
    if (type == "application/json") return serveMethod(*route, Encoding::kJson, ctx, req, w);
    if (type == "application/protobuf")
      return serveMethod(*route, Encoding::kProtobuf, ctx, req, w);
    std::string msg = "unexpected Content-Type: " + quote(contentType);
    writeError(ctx, w, badRouteError(std::move(msg), req.method, req.path), hooks_.get());
  }

 private:
  // The route whose path equals `path` byte for byte.
  const detail::BoundRoute* find(std::string_view path) const {
    // The path must be longer than the prefix. With prefix "/twirp/a.B/", the path
    // "/twirp/a.B/Get" looks up "Get", and the bare prefix fails.
    if (path.size() <= prefix_.size() || path.compare(0, prefix_.size(), prefix_) != 0)
      return nullptr;
    // The transparent comparator lets a string_view be looked up without building a string.
    auto it = byMethod_.find(path.substr(prefix_.size()));
    return it == byMethod_.end() ? nullptr : it->second;
  }

  void serveMethod(const detail::BoundRoute& route, Encoding encoding, Context& ctx,
                   http::Request& req, http::ResponseWriter& w) const {
    const ServerHooks* hooks = hooks_.get();
    ctx.setMethodName(route.method);
    if (auto err = callRequestRouted(ctx, hooks)) return writeError(ctx, w, *err, hooks);

    // New() on the default instance gives an empty message of the request type.
    std::unique_ptr<Message> request(route.requestPrototype->New());
    if (encoding == Encoding::kJson) {
      if (Status st = json::unmarshal(req.body, *request); !st.ok())
        return writeError(ctx, w, wrappedInternalError(st.error(), "failed to parse request json"),
                          hooks);
    } else if (!request->ParseFromString(req.body)) {
      // A failed protobuf parse gives no detail, so the cause text is fixed.
      corvik::Error cause("proto: cannot parse invalid wire-format data",
                          corvik::ErrorCode::kInvalidArgument);
      return writeError(ctx, w, wrappedInternalError(cause, "failed to parse request proto"),
                        hooks);
    }
    // Runs after either decoding. The path, such as "items[2].name", is the message text and also
    // the "argument" meta.
    if (auto field = textFieldWithNul(*request)) {
      Error err = newError(kInvalidArgument, *field + " must not contain a NUL character");
      return writeError(ctx, w, err.withMeta("argument", *field), hooks);
    }

    Outcome out;
    // An exception from the operation still produces an error answer, and the rethrow then passes
    // the exception on.
    try {
      out = route.call(ctx, *request);
    } catch (...) {
      // Answered for the record, then the fault goes on to the HTTP server, which logs it and
      // drops the connection; this server stays usable.
      writeError(ctx, w, internalError("Internal service panic"), hooks);
      throw;
    }
    // The route's call fills either the error or the response, never both.
    if (out.error) return writeError(ctx, w, *out.error, hooks);
    if (!out.response) {
      std::string msg = "received a nil *" + route.responseType->name() +
                        " and nil error while calling " + route.method +
                        ". nil responses are not supported";
      return writeError(ctx, w, internalError(std::move(msg)), hooks);
    }
    // The hook runs before encoding, so it sees no encoding failure.
    callResponsePrepared(ctx, hooks);

    if (encoding == Encoding::kJson) return writeJson(ctx, w, route, *out.response, hooks);
    std::string protoBody;
    if (!out.response->SerializeToString(&protoBody)) {
      corvik::Error cause("proto: message too large to encode", corvik::ErrorCode::kInternal);
      return writeError(ctx, w, wrappedInternalError(cause, "failed to marshal proto response"),
                        hooks);
    }
    // The encoded answer is all the write needs; a large message (thousands of small blocks) is
    // not held while a slow client takes it.
    out.response.reset();

    ctx.setStatusCode(200);
    w.header().set("Content-Type", "application/protobuf");
    w.writeHeader(200);
    // The size is taken here because the body is moved out on the next line.
    const size_t bodySize = protoBody.size();
    try {
      w.writeOwned(std::move(protoBody));
    } catch (const std::exception& e) {
      // The status is already sent; only a hook hears of it.
      Error err = newError(kUnknown, "failed to write response, 0 of " + std::to_string(bodySize) +
                                         " bytes written: " + e.what());
      callError(ctx, hooks, err);
    }
    callResponseSent(ctx, hooks);
  }

  // A JSON answer goes out in pieces as it is encoded: a large list (megabytes of text) is never
  // held whole, and no fresh memory is touched for it. Once a piece fails, the rest is encoded
  // only to learn the answer's length for the hook, and nothing more is written.
  void writeJson(Context& ctx, http::ResponseWriter& w, const detail::BoundRoute& route,
                 const google::protobuf::Message& response, const ServerHooks* hooks) const {
    ctx.setStatusCode(200);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    size_t written = 0;
    std::optional<std::string> failure;
    auto send = [&](std::string_view piece) {
      // After the first failed piece nothing more is written, but encoding goes on so the total
      // length can still be reported.
      if (failure) return;
      try {
        w.write(piece);
      } catch (const std::exception& e) {
        failure = e.what();
        return;
      }
      // The connection's writer does not throw: it notes that the client can no longer be
      // reached.
      if (w.failed()) {
        failure = w.failure();
        return;
      }
      written += piece.size();
    };
    // Once the buffer holds at least the threshold outside a flexible message, its content goes to
    // send and the buffer starts over in the same memory.
    json::Buffer body(server::kStreamThreshold, send);
    route.encodeJson(response, body);
    // The tail after the last drain is sent here, which is the whole body when it never reached
    // the threshold.
    send(body.view());
    if (failure) {
      // The status is already sent; only a hook hears of it.
      const size_t size = body.drained() + body.view().size();
      callError(ctx, hooks,
                newError(kUnknown, "failed to write response, " + std::to_string(written) +
                                       " of " + std::to_string(size) +
                                       " bytes written: " + *failure));
    }
    callResponseSent(ctx, hooks);
  }

  const ServiceDescriptor* service_;
  std::string package_;
  std::string name_;
  std::string prefix_;
  std::vector<detail::BoundRoute> routes_;
  std::map<std::string, const detail::BoundRoute*, std::less<>> byMethod_;
  std::shared_ptr<void> impl_;  // keeps the implementation alive for the routes' calls
  ServerHooksPtr hooks_;
};

}  // namespace

namespace detail {

// Counts the routes for each method of the compiled service, flagging none and more than one. It
// then checks that every route names a method and carries that method's request and response
// types. All problems are joined with "; " into one internal error.
Status checkRoutes(std::string_view serviceFullName, const std::vector<BoundRoute>& routes) {
  const ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          std::string(serviceFullName));
  if (!service)
    return corvik::Error("unknown service " + std::string(serviceFullName),
                         corvik::ErrorCode::kInternal);
  std::string problems;
  auto problem = [&](const std::string& text) {
    if (!problems.empty()) problems += "; ";
    problems += text;
  };
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    auto count = std::count_if(routes.begin(), routes.end(),
                               [&](const BoundRoute& r) { return r.method == method->name(); });
    if (count == 0) problem("no route for method " + method->name());
    if (count > 1) problem("more than one route for method " + method->name());
  }
  for (const auto& r : routes) {
    const auto* method = service->FindMethodByName(r.method);
    if (!method) {
      problem("route " + r.method + " names no method of the service");
      continue;
    }
    // Both descriptors come from the generated pool, so comparing pointers is comparing types.
    if (r.requestPrototype->GetDescriptor() != method->input_type())
      problem("route " + r.method + " takes " + r.requestPrototype->GetDescriptor()->full_name() +
              ", the method " + method->input_type()->full_name());
    if (r.responseType != method->output_type())
      problem("route " + r.method + " gives " + r.responseType->full_name() + ", the method " +
              method->output_type()->full_name());
  }
  if (!problems.empty())
    return corvik::Error("route table of " + std::string(serviceFullName) + ": " + problems,
                         corvik::ErrorCode::kInternal);
  return {};
}

TwirpServerPtr makeServer(std::string_view serviceFullName, std::vector<BoundRoute> routes,
                          std::shared_ptr<void> impl, ServerHooksPtr hooks) {
  // Table errors are reported first, even when impl is also null.
  if (Status st = checkRoutes(serviceFullName, routes); !st.ok())
    throw std::logic_error(st.error().text());
  if (!impl) throw std::logic_error("no implementation for " + std::string(serviceFullName));
  // This lookup cannot fail, because checkRoutes has just found the service.
  const ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          std::string(serviceFullName));
  return std::make_shared<Server>(service, std::move(routes), std::move(impl), std::move(hooks));
}

}  // namespace detail

Error unimplemented(std::string_view method) {
  return newError(kUnimplemented, std::string(method) + " is not implemented");
}

http::Handler asHandler(TwirpServerPtr server) {
  // The closure owns a reference, so the server lives as long as any copy of the handler.
  return [server = std::move(server)](http::Request& req, http::ResponseWriter& w) {
    server->serveHTTP(req, w);
  };
}

}  // namespace corvik::twirp
