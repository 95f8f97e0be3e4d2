#pragma once
// The context of one HTTP request (http::Request::context): what the layers in front of a handler
// hand on to it. The request authentication puts the caller there; the RPC transport records the
// package, service and method of the call, the response writer and the HTTP status it chose.
//
// A context belongs to its request and is used by one thread at a time. Each value is set in
// place; nothing else is copied when one changes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/request/caller.h"

namespace corvik::http {
class ResponseWriter;
}

namespace corvik::request {

class Context {
 public:
  // The caller, as a copy of its own for every reader: changing it changes neither the stored
  // record nor what the next reader gets. Empty for requests that pass no authentication.
  std::optional<Caller> caller() const { return caller_; }
  void setCaller(Caller caller) { caller_ = std::move(caller); }

  // Values of the RPC transport; empty (null) until the transport sets them.
  // The package of the called service, such as "ai.brisel.corvik.v2".
  const std::string& packageName() const { return packageName_; }
  void setPackageName(std::string_view name) { packageName_.assign(name); }
  // The service's name, such as "SystemService".
  const std::string& serviceName() const { return serviceName_; }
  void setServiceName(std::string_view name) { serviceName_.assign(name); }
  // The method's name, such as "List".
  const std::string& methodName() const { return methodName_; }
  void setMethodName(std::string_view name) { methodName_.assign(name); }
  // The HTTP status of the response as decimal text ("412").
  const std::string& statusCode() const { return statusCode_; }
  void setStatusCode(int status) { statusCode_ = std::to_string(status); }
  // The response being written.
  http::ResponseWriter* responseWriter() const { return responseWriter_; }
  void setResponseWriter(http::ResponseWriter& writer) { responseWriter_ = &writer; }

 private:
  std::optional<Caller> caller_;
  std::string packageName_;
  std::string serviceName_;
  std::string methodName_;
  std::string statusCode_;
  http::ResponseWriter* responseWriter_ = nullptr;
};

}  // namespace corvik::request
