#pragma once
// The process-wide fan-out of the interrupt signal (SIGINT). The serving loop waits on it for the
// orderly shutdown, and every external-program run watches it. SIGINT is blocked in every thread
// and taken by one watcher thread, which calls each subscriber. While nobody is subscribed the
// signal keeps its default effect and ends the process. SIGTERM is never touched.

#include <cstdint>
#include <functional>

namespace corvik::utils {

// Call first thing in main(), before any other thread exists, so every later thread inherits the
// blocked mask. Idempotent.
void installInterruptWatcher();

using InterruptCallback = std::function<void()>;

// Registers a callback run on the watcher thread for every SIGINT that arrives while it is
// registered. Returns a handle for removeInterruptCallback().
uint64_t onInterrupt(InterruptCallback callback);
void removeInterruptCallback(uint64_t handle);

// How many interrupts arrived since the watcher was installed.
uint64_t interruptCount();

// Delivers an interrupt to the subscribers as if SIGINT had arrived. For tests.
void simulateInterruptForTest();

}  // namespace corvik::utils
