#include "internal/utils/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace corvik::utils {
namespace {

std::mutex gMu;
std::map<uint64_t, InterruptCallback> gCallbacks;  // guarded by gMu
uint64_t gNextHandle = 1;                          // guarded by gMu
std::atomic<uint64_t> gCount{0};
std::once_flag gInstalled;

void deliver() {
  gCount.fetch_add(1);
  std::map<uint64_t, InterruptCallback> callbacks;
  {
    std::lock_guard lock(gMu);
    callbacks = gCallbacks;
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
  std::lock_guard lock(gMu);
  uint64_t h = gNextHandle++;
  gCallbacks.emplace(h, std::move(callback));
  return h;
}

void removeInterruptCallback(uint64_t handle) {
  std::lock_guard lock(gMu);
  gCallbacks.erase(handle);
}

uint64_t interruptCount() { return gCount.load(); }

void simulateInterruptForTest() { deliver(); }

}  // namespace corvik::utils
