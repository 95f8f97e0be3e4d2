#pragma once
// The composition root of `server`: builds every long-lived instance in start-up order, gives the
// serving loop its handler chain, and owns the two shutdown duties.

#include "internal/corvik_server/http.h"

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

namespace corvik {

// The Terraform driver's settings, read from the settings store at each call.
terraform::DriverOptions terraformDriverOptions(const dao::SystemSettings& systemSettings);
// The cloud operations' settings and environment, read at each operation.
aws::AwsOptions awsOptions(const timing::CloudTimings& timings);
azure::AzureOptions azureOptions(const timing::CloudTimings& timings);

class Wiring {
 public:
  Wiring();
  ~Wiring();
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // Builds the stores, the job queue, the routes and the background work; fatal on failure.
  // Returns the complete handler chain.
  http::Handler build();
  // After the HTTP server stopped: stops the worker pool ("Worker Pool stopped"), then the periodic
  // systems check and the worker monitor, each logged once stopped.
  void stopWorkers();
  // After "Exit": closes the database handle, then the Redis pool, each logged once closed. No
  // task of the wiring runs any more afterwards.
  void release();

 private:
  struct State;
  State* state_;
};

}  // namespace corvik
