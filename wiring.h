#pragma once
// The composition root of `server`: builds every long-lived instance in start-up order, gives the
// serving loop its handler chain, and owns the two shutdown duties.

#include <memory>

#include "internal/corvik_server/http.h"
#include "internal/corvik_server/server_options.h"

namespace corvik::server {
class ServerHandle;
}
namespace corvik::dao {
struct SystemSettings;
}
namespace corvik::terraform {
struct DriverOptions;
}
namespace corvik::aws {
struct AwsOptions;
}
namespace corvik::azure {
struct AzureOptions;
}
namespace corvik::timing {
struct CloudTimings;
}
namespace corvik::cloud {
struct SshOptions;
}
namespace corvik::product {
struct AdapterOptions;
}
namespace corvik::timing {
struct ProductTimings;
}

namespace corvik {

// The Terraform driver's settings, read from the settings store at each call.
terraform::DriverOptions terraformDriverOptions(const dao::SystemSettings& systemSettings);
// The cloud operations' settings and environment, read at each operation.
aws::AwsOptions awsOptions(const timing::CloudTimings& timings);
azure::AzureOptions azureOptions(const timing::CloudTimings& timings);
// The readiness wait's pauses and attempts.
cloud::SshOptions sshOptions(const timing::CloudTimings& timings);
// The product adapters' settings.
product::AdapterOptions productAdapterOptions(const dao::SystemSettings& systemSettings,
                                              const timing::ProductTimings& timings);

class Wiring {
 public:
  Wiring();
  ~Wiring();
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // Builds the stores, the job queue, the routes and the background work; fatal on failure.
  // Returns the complete handler chain.
  http::Handler build();
  // Whether the handler chain answers this request without blocking (after build()).
  bool neverBlocks(const http::Request& r) const;
  // Whether the request goes to a route that reads its body as it arrives (after build()).
  bool streamsBody(const http::Request& r) const;
  // What the serving loop serves through (server::ServeAndListen); the background work asks it
  // whether requests run.
  server::ServerHandle& serverHandle();
  // After the HTTP server stopped: stops the worker pool ("Worker Pool stopped"), then the periodic
  // systems check and the worker monitor, each logged once stopped.
  void stopWorkers();
  // After "Exit": closes the database handle, then the Redis pool, each logged once closed. No
  // task of the wiring runs any more afterwards.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The serving loop's options from the settings: all interfaces, `connection.port`, and the TLS
// files when TLS is enabled.
server::ServerOptions serverOptionsFromSettings();

}  // namespace corvik
