#include "internal/utils/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace corvik::utils {
namespace {

// The watcher thread lives until the process ends, also through the destructors of statics after
// main returns: the state it reads is never destroyed.
struct State {
  std::mutex mu;
  std::map<uint64_t, InterruptCallback> callbacks;  // guarded by mu
  uint64_t nextHandle = 1;                          // guarded by mu
};
State& state() {
  static State* s = new State;
  return *s;
}
std::atomic<uint64_t> gCount{0};
std::once_flag gInstalled;

void deliver() {
  gCount.fetch_add(1);
  std::map<uint64_t, InterruptCallback> callbacks;
  {
    std::lock_guard lock(state().mu);
    callbacks = state().callbacks;
  }
  if (callbacks.empty()) {
    // Nobody handles it: the default effect, as if the signal had never been blocked.
    signal(SIGINT, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGINT);
    return;
  }
  for (auto& [handle, cb] : callbacks) cb();
}

void watch() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && sig == SIGINT) deliver();
  }
}

}  // namespace

void installInterruptWatcher() {
  std::call_once(gInstalled, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watch).detach();
  });
}

uint64_t onInterrupt(InterruptCallback callback) {
  std::lock_guard lock(state().mu);
  uint64_t h = state().nextHandle++;
  state().callbacks.emplace(h, std::move(callback));
  return h;
}

void removeInterruptCallback(uint64_t handle) {
  std::lock_guard lock(state().mu);
  state().callbacks.erase(handle);
}

uint64_t interruptCount() {
  return gCount.load();
}

void simulateInterruptForTest() {
  deliver();
}

}  // namespace corvik::utils
