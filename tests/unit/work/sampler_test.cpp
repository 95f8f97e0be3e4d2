/*
 * Tests the priority sampler and the default retry backoff. Repeated draws check that sample
 * reorders the items so that first place is won in proportion to priority, that no name is lost,
 * and that equal priorities give a uniform order. The single-item draw must not touch the
 * generator. For the backoff, the smallest and largest of many draws per failure count must match
 * fixed bounds.
 */
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "work/worker.h"
#include "work/worker_pool.h"

namespace corvik::work {
namespace {

// Each entry gets a six-slot key array holding only its name in slot 0, with the other slots
// empty.
PrioritySampler makeSampler(const std::vector<std::pair<std::string, unsigned>>& items) {
  PrioritySampler s;
  for (const auto& [name, priority] : items) {
    std::string keys[6] = {name, "", "", "", "", ""};
    s.add(priority, name, keys);
  }
  return s;
}

TEST(PrioritySampler, FirstPlaceFollowsPriorityAndEveryNameStays) {
  // The priorities sum to 10, so first place is expected for 1/10, 3/10 and 6/10 of the rounds,
  // each within 0.02.
  auto s = makeSampler({{"low", 1}, {"mid", 3}, {"high", 6}});
  std::mt19937 rng(42);
  std::map<std::string, int> first;
  constexpr int kRounds = 20000;
  for (int i = 0; i < kRounds; ++i) {
    s.sample(rng);
    ASSERT_EQ(s.items().size(), 3u);
    std::set<std::string> names;
    for (const auto& it : s.items()) names.insert(it.name);
    ASSERT_EQ(names.size(), 3u);
    // Only the first position is tallied, and every round reorders the same sampler again.
    first[s.items()[0].name]++;
  }
  EXPECT_NEAR(first["low"] / double(kRounds), 0.1, 0.02);
  EXPECT_NEAR(first["mid"] / double(kRounds), 0.3, 0.02);
  EXPECT_NEAR(first["high"] / double(kRounds), 0.6, 0.02);
}

TEST(PrioritySampler, EqualPrioritiesGiveAUniformOrder) {
  auto s = makeSampler({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}});
  std::mt19937 rng(7);
  std::map<std::string, int> last;
  for (int i = 0; i < 20000; ++i) {
    s.sample(rng);
    last[s.items()[3].name]++;
  }
  // With four equal priorities, each name should end up last in about a quarter of the rounds.
  for (const auto& [name, n] : last) EXPECT_NEAR(n / 20000.0, 0.25, 0.02) << name;
}

TEST(PrioritySampler, SingleNameDrawsNothing) {
  auto s = makeSampler({{"only", 5}});
  struct CountingRng {
    int calls = 0;
    uint32_t operator()() {
      ++calls;
      return 0;
    }
  } rng;
  // CountingRng counts its invocations, so a single item must be returned without drawing any
  // random number.
  s.sample(rng);
  EXPECT_EQ(rng.calls, 0);
  EXPECT_EQ(s.items()[0].name, "only");
}

TEST(Backoff, DefaultBoundsPerAttempt) {
  // The second attempt comes 16..74 s after the first failure, the third 31..118 s, the
  // fourth 96..212 s.
  const std::pair<int64_t, int64_t> bounds[] = {{16, 74}, {31, 118}, {96, 212}};
  // Both ends of each range must actually appear within 5000 draws, because the observed minimum
  // and maximum are compared for equality.
  for (int64_t fails = 1; fails <= 3; ++fails) {
    Job j;
    j.fails = fails;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int i = 0; i < 5000; ++i) {
      int64_t b = defaultBackoff(j);
      lo = std::min(lo, b);
      hi = std::max(hi, b);
    }
    EXPECT_EQ(lo, bounds[fails - 1].first) << fails;
    EXPECT_EQ(hi, bounds[fails - 1].second) << fails;
  }
}

}  // namespace
}  // namespace corvik::work
