#pragma once
// The one RPC server of both interfaces. A service is served from its route table: one row per
// method naming the service operation it calls; the request and response types come from the
// operation's signature.
//
//   class SystemService {
//    public:
//     virtual twirp::Result<GetResponse> Get(const twirp::Context&, const GetRequest&) = 0;
//   };
//   auto server = twirp::makeServer<SystemService>("ai.brisel.corvik.v2.SystemService", impl,
//                                                  {twirp::route("Get", &SystemService::Get)});
//
// makeServer checks the rows against the service's compiled descriptor: every method of the
// service must have exactly one row, with the method's request and response types, and there may
// be no other rows. A mismatch is a programming error and throws std::logic_error at start-up.
//
// Every request then runs the same steps, whatever the route: POST only, exact path, Content-Type
// "application/json" or "application/protobuf", decode, the guarded call, the nil-response guard,
// encode in the request's encoding; every failure is written by writeError (transport.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/corvik_errors/result.h"
#include "twirp/context.h"
#include "twirp/errors.h"
#include "twirp/hooks.h"
#include "twirp/json_writer.h"
#include "twirp/twirp_server.h"

namespace corvik::twirp {

// What a service operation gives: a response, an RPC error, or (refused by the transport as a
// "nil response") neither. Any other failure converts to an "internal" error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result() = default;
  Result(T response) : response_(std::make_unique<T>(std::move(response))) {}  // NOLINT
  Result(std::unique_ptr<T> response) : response_(std::move(response)) {}      // NOLINT
  Result(Error error) : error_(std::move(error)) {}                            // NOLINT
  Result(const corvik::Error& failure) : error_(Error(failure)) {}             // NOLINT

  bool ok() const { return !error_ && response_; }
  const Error* error() const { return error_ ? &*error_ : nullptr; }
  T* response() const { return response_.get(); }
  std::unique_ptr<T> takeResponse() { return std::move(response_); }

 private:
  std::unique_ptr<T> response_;
  std::optional<Error> error_;
};

// A call's outcome with the response type erased.
struct Outcome {
  std::unique_ptr<google::protobuf::Message> response;
  std::optional<Error> error;
};

// Appends a response's JSON form; the response is of the route's response type.
using JsonEncoder = void (*)(const google::protobuf::Message& response, json::Buffer& out);

// One row of a route table.
template <typename Service>
struct Route {
  std::string method;
  const google::protobuf::Message* requestPrototype;
  const google::protobuf::Descriptor* responseType;
  JsonEncoder encodeJson;
  std::function<Outcome(Service&, const Context&, const google::protobuf::Message&)> call;
};

// The response type's generated JSON writer ("<file>.json.h", declared before the row is made)
// is found by argument-dependent lookup.

template <typename Service, typename Req, typename Resp>
Route<Service> route(std::string_view method,
                     Result<Resp> (Service::*op)(const Context&, const Req&)) {
  return Route<Service>{
      std::string(method), &Req::default_instance(), Resp::descriptor(),
      [](const google::protobuf::Message& response, json::Buffer& out) {
        json::marshal(static_cast<const Resp&>(response), out);
      },
      [op](Service& service, const Context& ctx, const google::protobuf::Message& request) {
        Result<Resp> result = (service.*op)(ctx, static_cast<const Req&>(request));
        Outcome out;
        if (const Error* err = result.error()) {
          out.error = *err;
        } else {
          out.response = result.takeResponse();
        }
        return out;
      }};
}

namespace detail {

struct BoundRoute {
  std::string method;
  const google::protobuf::Message* requestPrototype;
  const google::protobuf::Descriptor* responseType;
  JsonEncoder encodeJson;
  std::function<Outcome(const Context&, const google::protobuf::Message&)> call;
};

// Throws std::logic_error when the rows do not match the service's descriptor.
TwirpServerPtr makeServer(std::string_view serviceFullName, std::vector<BoundRoute> routes,
                          std::shared_ptr<void> impl, ServerHooksPtr hooks);
Status checkRoutes(std::string_view serviceFullName, const std::vector<BoundRoute>& routes);

template <typename Service>
std::vector<BoundRoute> bind(const std::shared_ptr<Service>& impl,
                             std::vector<Route<Service>> rows) {
  std::vector<BoundRoute> bound;
  bound.reserve(rows.size());
  for (auto& row : rows) {
    bound.push_back(BoundRoute{std::move(row.method), row.requestPrototype, row.responseType,
                               row.encodeJson,
                               [service = impl.get(), call = std::move(row.call)](
                                   const Context& ctx, const google::protobuf::Message& req) {
                                 return call(*service, ctx, req);
                               }});
  }
  return bound;
}

}  // namespace detail

// The server of one service. `serviceFullName` is "<package>.<Service>"; `impl` must not be null.
template <typename Service>
TwirpServerPtr makeServer(std::string_view serviceFullName, std::shared_ptr<Service> impl,
                          std::vector<Route<Service>> rows, ServerHooksPtr hooks = nullptr) {
  auto bound = detail::bind(impl, std::move(rows));
  return detail::makeServer(serviceFullName, std::move(bound), std::move(impl), std::move(hooks));
}

// Whether the rows match the service's compiled descriptor (what makeServer enforces).
template <typename Service>
Status checkRoutes(std::string_view serviceFullName, std::vector<Route<Service>> rows) {
  std::shared_ptr<Service> none;
  return detail::checkRoutes(serviceFullName, detail::bind(none, std::move(rows)));
}

// The error of an operation that has no implementation yet: "unimplemented", "<Method> is not
// implemented".
Error unimplemented(std::string_view method);

}  // namespace corvik::twirp
