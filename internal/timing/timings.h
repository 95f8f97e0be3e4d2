#pragma once
// Every delay and period the service defines, with its defined value. The composition root hands
// each library its part; tests shorten them. Users never see a value other than these.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvik::timing {

// The job queue's own tasks and workers.
struct QueueTimings {
  std::chrono::milliseconds beatPeriod{5000};  // heartbeat period
  std::chrono::milliseconds deadTime{10000};   // heartbeat age of a dead pool; reaper's first delay
  std::chrono::milliseconds reapPeriod{600000};  // base period of the reaper
  int64_t reapJitterSecs = 30;  // random extra delay of the reaper and the periodic
                                // enqueuer: 0 .. reapJitterSecs-1 s
  std::chrono::milliseconds periodicEnqueuerSleep{120000};  // base period of the periodic enqueuer
  int64_t periodicEnqueuerHorizonSecs = 240;            // how far ahead periodic jobs are planned
  int64_t periodicEnqueuerMinGapSecs = 2;               // a stored run newer than this stops a step
  std::chrono::milliseconds moverTick{1000};            // retry and scheduled movers
  std::chrono::milliseconds observerWritePeriod{1000};  // status writes at most this often
  std::chrono::milliseconds fetchFailureWait{10};       // after a failed fetch
  // An idle worker's waits after 1, 2, 3, 4+ empty fetches, in milliseconds (the first step is
  // never used); the pool's sleepBackoffs option replaces them when given.
  std::array<int64_t, 5> sleepBackoffsMs{0, 10, 100, 1000, 5000};
  int64_t knownJobsCacheSecs = 300;       // an enqueuer re-sends SADD known_jobs after this
  int64_t observationExpirySecs = 86400;  // worker status hashes
  size_t observationQueueSize = 1024;     // status writer's queue
};

// The waits of the cloud operations and of the SSH readiness check.
struct CloudTimings {
  std::chrono::milliseconds awsInstanceWaitDelay{15000};  // InstanceRunning / InstanceStopped polls
  int awsInstanceWaitPolls = 40;
  std::chrono::milliseconds awsKeyPairWaitDelay{5000};  // KeyPairExists polls
  int awsKeyPairWaitPolls = 6;
  std::chrono::milliseconds azurePollDefault{60000};  // when the answer gives no Retry-After
  // Pauses after the first, second and every later failed poll; the fourth failure ends the wait.
  std::array<std::chrono::milliseconds, 3> azurePollRetry{std::chrono::milliseconds{30000},
                                                          std::chrono::milliseconds{60000},
                                                          std::chrono::milliseconds{120000}};
  int azurePollFailures = 4;
  std::chrono::milliseconds azureWaitWithoutDeadline{15 * 60 * 1000};
  std::chrono::milliseconds cloudRequest{60000};  // one HTTP request to a cloud
  int ec2RequestAttempts = 3;                     // throttled or failed EC2 requests
  std::chrono::milliseconds ec2RetryDelay{1000};  // doubled after each retry
  std::chrono::milliseconds sshRetryDelay{5000};  // after every failed readiness attempt
  int sshAttempts = 11;
};

// The provisioned products' requests and the ssh/scp runs against their machines.
struct ProductTimings {
  std::chrono::milliseconds zulJobsRequestTimeout{10000};  // one HTTP exchange each
  std::chrono::milliseconds brisel3JobsRequestTimeout{10000};
  std::chrono::milliseconds storageJobsRequestTimeout{10000};
  int readyTries = 60;                          // readiness requests in all
  std::chrono::milliseconds readyDelay{30000};  // after each failed one but the last
  std::chrono::seconds scpTimeout{30};          // configuration download and upload
  std::chrono::seconds sshTimeout{300};         // product restart
};

struct Timings {
  QueueTimings queue;
  CloudTimings cloud;
  ProductTimings product;
  std::chrono::milliseconds workersPoolCheck{5000};       // the worker monitor's period
  std::chrono::milliseconds periodicSystemsCheck{60000};  // the periodic systems check's period
  std::chrono::milliseconds serverShutdown{5000};  // requests under way get this long after SIGINT
  std::chrono::seconds redisIdleTimeout{240};  // an idle Redis connection older than this closes
};

}  // namespace corvik::timing
