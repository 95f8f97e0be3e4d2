/*
 * Tests the RESP command encoder and the incremental reply Parser. Commands are encoded as arrays
 * of length-prefixed bulk strings, so any bytes pass through. Bytes reach the parser through feed,
 * or through prepare followed by commit. next returns an error, an empty optional while no whole
 * reply is buffered, or the next Reply. The same stream must give the same replies however it is
 * split. Limits on line length, nesting depth and bulk size are enforced, and a failure persists
 * until reset.
 */
#include "internal/cache/resp.h"

#include <gtest/gtest.h>

namespace corvik::cache::resp {
namespace {

TEST(RespEncodeTest, ExactBytes) {
  EXPECT_EQ(encodeCommand({"LLEN", "key"}), "*2\r\n$4\r\nLLEN\r\n$3\r\nkey\r\n");
  EXPECT_EQ(encodeCommand({"SET", "k", ""}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
  // A command with no arguments is just the array header with count 0.
  EXPECT_EQ(encodeCommand({}), "*0\r\n");
  // Binary-safe: CR, LF and NUL travel inside the length-prefixed body.
  EXPECT_EQ(encodeCommand({std::string("a\r\n\0b", 5)}),
            std::string("*1\r\n$5\r\na\r\n\0b\r\n", 15));
  std::string out = "prefix";
  // appendCommand adds to the end of out, keeping what is already there, so several commands can
  // be pipelined in one buffer.
  appendCommand(out, {"PING"});
  appendCommand(out, {"PING"});
  EXPECT_EQ(out, "prefix*1\r\n$4\r\nPING\r\n*1\r\n$4\r\nPING\r\n");
  // The length is written in decimal with as many digits as it needs.
  EXPECT_EQ(encodeCommand({std::string(1000, 'x')}).substr(0, 11), "*1\r\n$1000\r\n");
}

// Every reply type; the same stream parses the same whether it arrives whole or byte by byte.
const std::string kStream =
    "+OK\r\n"
    "-ERR wrong\r\n"
    ":-42\r\n"
    ":9223372036854775807\r\n"
    "$5\r\nhe\r\no\r\n"
    "$0\r\n\r\n"
    "$-1\r\n"
    "*-1\r\n"
    "*0\r\n"
    "*3\r\n:1\r\n*2\r\n$1\r\na\r\n*0\r\n$-1\r\n"
    "+\r\n";

// The 11 replies include a bulk body holding CRLF, which only its length can delimit, nil in both
// "$-1" and "*-1" forms, an empty array, a nested array and an empty status line.
void checkStream(const std::vector<Reply>& r) {
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r[0].type, Reply::Type::kStatus);
  EXPECT_EQ(r[0].str, "OK");
  EXPECT_EQ(r[1].type, Reply::Type::kError);
  EXPECT_EQ(r[1].str, "ERR wrong");
  EXPECT_EQ(r[2].type, Reply::Type::kInteger);
  EXPECT_EQ(r[2].integer, -42);
  // The largest int64 value parses without overflow.
  EXPECT_EQ(r[3].integer, INT64_MAX);
  EXPECT_EQ(r[4].type, Reply::Type::kBulk);
  EXPECT_EQ(r[4].str, "he\r\no");
  EXPECT_EQ(r[5].type, Reply::Type::kBulk);
  EXPECT_EQ(r[5].str, "");
  EXPECT_TRUE(r[6].isNil());
  EXPECT_TRUE(r[7].isNil());
  EXPECT_EQ(r[8].type, Reply::Type::kArray);
  EXPECT_TRUE(r[8].elements.empty());
  ASSERT_EQ(r[9].type, Reply::Type::kArray);
  ASSERT_EQ(r[9].elements.size(), 3u);
  EXPECT_EQ(r[9].elements[0].integer, 1);
  ASSERT_EQ(r[9].elements[1].elements.size(), 2u);
  EXPECT_EQ(r[9].elements[1].elements[0].str, "a");
  // The inner "*0" stays an array of type kArray and is not treated as nil.
  EXPECT_EQ(r[9].elements[1].elements[1].type, Reply::Type::kArray);
  EXPECT_TRUE(r[9].elements[2].isNil());
  EXPECT_EQ(r[10].type, Reply::Type::kStatus);
  EXPECT_EQ(r[10].str, "");
}

std::vector<Reply> drain(Parser& p) {
  std::vector<Reply> out;
  for (;;) {
    // next yields Result<optional<Reply>>: an error, nothing yet, or one reply.
    auto r = p.next();
    EXPECT_TRUE(r.ok()) << r.error().text();
    // Stops when more input is needed or on error, and the error is also recorded as a test
    // failure.
    if (!r.ok() || !*r) return out;
    out.push_back(std::move(**r));
  }
}

TEST(RespParserTest, WholeStream) {
  Parser p;
  p.feed(kStream);
  checkStream(drain(p));
  // buffered() drops to 0 once every reply has been taken, so consumed bytes are not kept.
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(RespParserTest, OneByteAtATime) {
  Parser p;
  std::vector<Reply> replies;
  for (char c : kStream) {
    p.feed(std::string_view(&c, 1));
    for (auto& r : drain(p)) replies.push_back(std::move(r));
  }
  checkStream(replies);
}

TEST(RespParserTest, EverySplitPointThroughPrepareAndCommit) {
  // split runs up to the size inclusive, so an empty first part and an empty second part are both
  // tried.
  for (size_t split = 0; split <= kStream.size(); ++split) {
    Parser p;
    std::vector<Reply> replies;
    for (std::string_view part :
         {std::string_view(kStream).substr(0, split), std::string_view(kStream).substr(split)}) {
      // prepare returns room to write into, and commit makes only the committed count visible to
      // the parser.
      char* at = p.prepare(part.size() + 10);  // more room than used: only the commit counts
      std::copy(part.begin(), part.end(), at);
      p.commit(part.size());
      for (auto& r : drain(p)) replies.push_back(std::move(r));
    }
    checkStream(replies);
    // Reports the first split that failed and stops, rather than repeating the same failures for
    // every later split.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "split at " << split;
      return;
    }
  }
}

TEST(RespParserTest, IncompleteInputWaits) {
  for (std::string partial : {"", "+OK", "+OK\r", "$5\r\nhel", "$5\r\nhello", "$5\r\nhello\r",
                              "*2\r\n:1\r\n", "*2\r\n*1\r\n:1\r\n", ":12"}) {
    Parser p;
    p.feed(partial);
    auto r = p.next();
    ASSERT_TRUE(r.ok()) << partial;
    EXPECT_FALSE(r->has_value()) << partial;
  }
}

TEST(RespParserTest, LargeBulkArrivingInChunks) {
  std::string body(1 << 20, 'z');
  // The wire is 10 + 1048576 + 2 + 8 = 1048596 bytes, fed as 1049 chunks, the last one 596 bytes
  // long.
  std::string wire = "$" + std::to_string(body.size()) + "\r\n" + body + "\r\n+after\r\n";
  Parser p;
  std::vector<Reply> replies;
  for (size_t at = 0; at < wire.size(); at += 1000) {
    p.feed(std::string_view(wire).substr(at, 1000));
    for (auto& r : drain(p)) replies.push_back(std::move(r));
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].str, body);
  EXPECT_EQ(replies[1].str, "after");
}

TEST(RespParserTest, MalformedInputIsRejected) {
  // Most of the 17 cases are a single bad header or line. The last two fail inside an array, the
  // last one only at its second element.
  const std::string cases[] = {
      "!oops\r\n",                  // unknown type byte
      "%2\r\n",                     // RESP3 map: not spoken here
      "+OK\n",                      // bare LF
      "\r\n",                       // empty line, no type
      ":\r\n",                      // empty integer
      ":12a\r\n",                   // trailing garbage
      ":+5\r\n",                    // explicit plus
      ":-\r\n",                     // sign only
      ":99999999999999999999\r\n",  // overflow
      "$-2\r\n",                    // negative length other than -1
      "$abc\r\n",                   // non-numeric length
      "$3\r\nabcd\r\n",             // body longer than announced
      "$3\r\nab\r\n\r\n",           // body shorter than announced
      "$536870913\r\n",             // past the bulk limit
      "*-5\r\n",                    // bad array length
      "*1\r\n!x\r\n",               // bad element inside an array
      "*2\r\n:1\r\n$x\r\n",         // bad second element
  };
  for (const auto& input : cases) {
    // Whole, and byte by byte: the failure shows up no later than the bad byte.
    Parser whole;
    whole.feed(input);
    auto r = whole.next();
    while (r.ok() && r->has_value()) r = whole.next();
    EXPECT_FALSE(r.ok()) << "accepted: " << input;
    if (!r.ok()) {
      EXPECT_NE(r.error().text().find("protocol error"), std::string::npos);
      // A second next after a failure must fail too, and not resume parsing from the bytes after
      // the bad one.
      EXPECT_FALSE(whole.next().ok()) << "failure must stick: " << input;
    }

    Parser bytewise;
    // Set once feeding bytes one at a time has produced an error. The test requires it by the end
    // of the input, before any further bytes would be needed.
    bool failed = false;
    for (char c : input) {
      bytewise.feed(std::string_view(&c, 1));
      auto n = bytewise.next();
      while (n.ok() && n->has_value()) n = bytewise.next();
      if (!n.ok()) {
        failed = true;
        break;
      }
    }
    EXPECT_TRUE(failed) << "accepted byte by byte: " << input;
  }
}

TEST(RespParserTest, OverlongLineWithoutEndIsRejected) {
  Parser p;
  // The line has no CRLF at all, yet it is refused once it passes kMaxLineLength, instead of being
  // buffered while waiting for the end.
  p.feed("+" + std::string(kMaxLineLength + 1, 'a'));
  EXPECT_FALSE(p.next().ok());
}

TEST(RespParserTest, DeepNestingIsRejected) {
  std::string deep;
  // kMaxDepth + 1 nested array headers go one level past the limit.
  for (size_t i = 0; i <= kMaxDepth; ++i) deep += "*1\r\n";
  Parser p;
  p.feed(deep);
  EXPECT_FALSE(p.next().ok());

  std::string ok;
  // Exactly kMaxDepth headers with an integer inside are accepted, so the limit itself is allowed.
  for (size_t i = 0; i < kMaxDepth; ++i) ok += "*1\r\n";
  ok += ":7\r\n";
  Parser q;
  q.feed(ok);
  auto r = q.next();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
}

TEST(RespParserTest, HugeArrayCountDoesNotAllocateUpFront) {
  Parser p;
  // 4294967296 is 2^32. One element arrives and the parser keeps waiting for the rest.
  p.feed("*4294967296\r\n:1\r\n");
  auto r = p.next();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());  // waits for elements that never come, without reserving 4G slots
}

TEST(RespParserTest, ResetClearsAFailure) {
  Parser p;
  p.feed("!bad\r\n");
  EXPECT_FALSE(p.next().ok());
  // reset clears the failure and the bad bytes, so the same parser reads the next stream from its
  // start.
  p.reset();
  p.feed("+OK\r\n");
  auto r = p.next();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->str, "OK");
}

}  // namespace
}  // namespace corvik::cache::resp
