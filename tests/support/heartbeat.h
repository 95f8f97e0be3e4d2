#pragma once
// The worker pool writes its first heartbeat on its own task, after start() has returned: tests
// that read the heartbeat wait for it here. Link test_support_work to use it.

#include <chrono>
#include <vector>

#include "tests/support/wait.h"
#include "work/client.h"

namespace corvik::testing {

// The pools' heartbeats once one carrying its job names is there (or what is there after
// `limit`); a failed read is returned at once.
inline Result<std::vector<work::WorkerPoolHeartbeat>> firstHeartbeats(
    const work::Client& client, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto beats = client.workerPoolHeartbeats();
  eventually(
      [&] {
        beats = client.workerPoolHeartbeats();
        return !beats.ok() || (!beats->empty() && !beats->front().jobNames.empty());
      },
      limit, std::chrono::milliseconds(20));
  return beats;
}

}  // namespace corvik::testing
