// The dump's record encoding, the keyspace parser and the redis:// addresses.

#include <gtest/gtest.h>

#include "internal/cache/dump_writer.h"

namespace corvik::cache::dump {
namespace {

using namespace std::string_literals;

TEST(DumpRecord, EncodesBulkStringsByteForByte) {
  // Each command is a RESP array of bulk strings: "*count", then "$length" and the body of each
  // argument, each ended by CRLF.
  EXPECT_EQ(respSerializer({"SET", "k", "v"}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n");
  // Lengths count bytes; CR, LF, NUL and "%" pass unchanged.
  const std::string key = "a\r\nb\0c%s"s;
  const std::string value = "\xff\x00\n"s;
  EXPECT_EQ(respSerializer({"SET", key, value}),
            "*3\r\n$3\r\nSET\r\n$8\r\n"s + key + "\r\n$3\r\n"s + value + "\r\n");
  // An empty argument still gets "$0" and the CRLF that ends its empty body.
  EXPECT_EQ(respSerializer({"SET", "", ""}), "*3\r\n$3\r\nSET\r\n$0\r\n\r\n$0\r\n\r\n");
}

// Database numbers come back in line order, not sorted. Lines are trimmed. Lines that do not begin
// with "db", such as "xdb1", are ignored. A number that fails to parse, is negative, is empty or
// is above 255 gets the number-specific error. Numbers that parse but are above 16 get the generic
// error, while 16 itself is accepted.
TEST(DumpKeyspace, ParsesDatabaseNumbersInLineOrder) {
  struct Case {
    std::string reply;
    std::vector<int> dbs;
    std::string failure;  // empty: success
  } cases[] = {
      {"# Keyspace\r\ndb0:keys=1,expires=0,avg_ttl=0\r\ndb3:keys=2,expires=1,avg_ttl=5\r\n",
       {0, 3},
       ""},
      {"# Keyspace\r\ndb3:keys=2\r\ndb0:keys=1\r\n", {3, 0}, ""},
      {"# Keyspace\r\n", {}, ""},
      {"", {}, ""},
      {"  db16:keys=1  \r\n", {16}, ""},
      {"db17:keys=1\r\n", {}, "error parsing INFO keyspace"},
      {"db0:keys=1\r\ndb255:keys=1\r\n", {}, "error parsing INFO keyspace"},
      {"db256:keys=1\r\n", {}, "error parsing database number \"256\" in INFO keyspace"},
      {"dbx:keys=1\r\n", {}, "error parsing database number \"x\" in INFO keyspace"},
      {"db-1:keys=1\r\n", {}, "error parsing database number \"-1\" in INFO keyspace"},
      {"db:keys=1\r\n", {}, "error parsing database number \"\" in INFO keyspace"},
      {"used_memory:1\r\nxdb1:keys=1\r\n", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = parseKeyspaceInfo(c.reply);
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << c.reply << ": " << got.error().text();
      EXPECT_EQ(*got, c.dbs) << c.reply;
    } else {
      ASSERT_FALSE(got.ok()) << c.reply;
      EXPECT_EQ(got.error().text(), c.failure) << c.reply;
    }
  }
}

TEST(DumpAddress, RoundTripsPasswordsWithUrlCharacters) {
  // These passwords include characters with meaning in URLs, so they must be escaped on format and
  // unescaped on parse to round-trip.
  for (const std::string password : {"", "plain", "p@ss:w/rd%20?#[]", "blank space\x01"}) {
    // Absent, zero and twelve show that db 0 stays distinct from no db through the round trip.
    for (std::optional<int> db :
         {std::optional<int>(), std::optional<int>(0), std::optional<int>(12)}) {
      ServerAddress a{"127.0.0.1", 6379, password, db};
      std::string url = formatAddress(a);
      EXPECT_EQ(url.rfind("redis://:", 0), 0u) << url;
      auto back = parseAddress(url);
      ASSERT_TRUE(back.ok()) << url << ": " << back.error().text();
      EXPECT_EQ(back->host, "127.0.0.1");
      EXPECT_EQ(back->port, 6379);
      EXPECT_EQ(back->password, password) << url;
      EXPECT_EQ(back->db, db) << url;
    }
  }
  // An IPv6 host is written in brackets, and parsing strips them again.
  EXPECT_EQ(formatAddress({"::1", 7000, "", 3}), "redis://:@[::1]:7000/3");
  auto v6 = parseAddress("redis://:@[::1]:7000/3");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
}

TEST(DumpAddress, RejectsMalformedAddresses) {
  // In order: wrong scheme, no port, no host, a database that is not a number, unparseable text
  // and port 0 are all refused.
  for (const char* url : {"http://:@h:1/0", "redis://:@h/0", "redis://:@:1/0", "redis://:@h:1/x",
                          "not a url", "redis://:@h:0/0"}) {
    EXPECT_FALSE(parseAddress(url).ok()) << url;
  }
}

}  // namespace
}  // namespace corvik::cache::dump
