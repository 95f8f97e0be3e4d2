/*
 * Checks that RecordingEnqueuer records each call in order, reports a second equal unique job as a
 * duplicate until takeAll empties the records, and makes exactly the next call fail after
 * failNext.
 */
#include "work/recording_enqueuer.h"

#include <gtest/gtest.h>

namespace corvik::work {
namespace {

TEST(RecordingEnqueuer, KeepsCallsAndFollowsTheUniqueRules) {
  RecordingEnqueuer enq;
  EXPECT_TRUE(enq.enqueue("mail", Q{{"rcpt", "a@b"}}).job);
  EXPECT_TRUE(enq.enqueueUnique("start_system", Q{{"systemId", "s"}}).job);
  // The repeated unique call is reported as a duplicate and is not recorded, which is why takeAll
  // below returns three calls, not four.
  EXPECT_TRUE(enq.enqueueUnique("start_system", Q{{"systemId", "s"}}).duplicate());
  // runAt here equals the delay of 60 itself.
  EXPECT_EQ(enq.enqueueIn("fail_system", 60, Q{{"systemId", "s"}}).job->runAt, 60);

  auto calls = enq.takeAll();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].jobName, "start_system");
  EXPECT_TRUE(calls[1].unique);
  EXPECT_EQ(calls[2].delaySecs, 60);
  // Taken by "workers": an equal unique job is queued again.
  EXPECT_TRUE(enq.enqueueUnique("start_system", Q{{"systemId", "s"}}).job);

  enq.failNext(Error("redis down"));
  auto failed = enq.enqueue("mail", std::nullopt);
  EXPECT_FALSE(failed.job);
  EXPECT_EQ(failed.error->text(), "redis down");
  // failNext covers only one call, so the next enqueue succeeds again.
  EXPECT_TRUE(enq.enqueue("mail", std::nullopt).ok());
}

}  // namespace
}  // namespace corvik::work
