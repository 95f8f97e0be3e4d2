#include "wiring.h"

#include "internal/corvik_logs/log.h"

namespace corvik {

struct Wiring::State {};

Wiring::Wiring() : state_(new State) {}
Wiring::~Wiring() { delete state_; }

http::Handler Wiring::build() {
  return [](http::Request&, http::ResponseWriter& w) { http::writeError(w, 404, "404 page not found"); };
}

void Wiring::stopWorkers() { log::info().msg("Worker Pool stopped"); }

void Wiring::release() {}

}  // namespace corvik
