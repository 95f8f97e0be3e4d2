// The statistics board proxy of the real `server` carries 100 MB up and down while the process's
// memory stays bounded: neither body is ever held whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/stream_peer.h"
#include "tests/support/test_env.h"

namespace corvik::testing {
namespace {

constexpr uint64_t kTransferBytes = 100ull * 1000 * 1000;
// What the process may reach at its peak while a transfer runs, start-up included; a buffered
// body alone would pass it.
constexpr long kPeakLimitKiB = 64 * 1024;

// GCC names AddressSanitizer by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
#define CORVIK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVIK_UNDER_ASAN 1
#endif
#endif

#if defined(CORVIK_UNDER_ASAN)
// AddressSanitizer's shadow memory alone takes the idle process past the limit, and its quarantine
// keeps freed blocks resident: such a build bounds the growth over the idle process instead, with
// a quarantine small beside a buffered body.
constexpr bool kGrowthOnly = true;
#else
constexpr bool kGrowthOnly = false;
#endif

// What counts against kPeakLimitKiB of a peak, `base` being the resident size when the transfer
// started (the sanitizer's allocator keeps what earlier transfers freed).
long counted(long peak, long base) { return kGrowthOnly ? peak - base : peak; }

// The sanitizer's options of the whole run, with the small quarantine.
std::string asanOptions() {
  const char* run = std::getenv("ASAN_OPTIONS");
  std::string options = run && *run ? std::string(run) + ":" : "";
  return options + "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
}

// A field of /proc/<pid>/status in KiB.
long statusKiB(int pid, const std::string& field) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

// Starts the peak count afresh, so that it covers what follows only.
bool resetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

TEST(BoardStreamProcessTest, HundredMegabytesUpAndDownWithBoundedMemory) {
  TempDir dir;
  TestDatabase db("corvik_board");
  const std::string boardAddress = freeLoopbackAddress();  // the board's port is fixed
  StreamingBoard board(boardAddress);
  OwnRedis redis;
  int port = freePort();
  Process server(CORVIK_SERVER_BIN, dir, db.name(), redis.address(),
                 {{"CORVIK_CONNECTION_PORT", std::to_string(port)},
                  {"CORVIK_STATS_BOARD_HOST", boardAddress},
                  {"ASAN_OPTIONS", asanOptions()}});
  ASSERT_TRUE(server.waitListening(port)) << server.output();
  const int pid = server.pid();

  // A first small request settles the threads and the HTTP client.
  {
    StreamClient c(port);
    ASSERT_TRUE(c.send("GET /board/ HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_EQ(c.read().status, 200) << server.output();
  }
  const std::string expected = PatternHash::of(kTransferBytes).text();
  long before = statusKiB(pid, "VmRSS");

  struct Upload {
    const char* name;
    bool chunked;
  };
  for (const Upload& up : {Upload{"content-length", false}, Upload{"chunked", true}}) {
    SCOPED_TRACE(up.name);
    ASSERT_TRUE(resetPeak(pid));
    const long base = statusKiB(pid, "VmRSS");
    StreamClient c(port);
    std::string head = "POST /board/upload HTTP/1.1\r\nHost: localhost\r\n";
    head += up.chunked ? "Transfer-Encoding: chunked\r\n"
                       : "Content-Length: " + std::to_string(kTransferBytes) + "\r\n";
    ASSERT_TRUE(c.send(head + "\r\n"));
    ASSERT_TRUE(c.sendPattern(kTransferBytes, up.chunked));
    ReceivedMessage m = c.read();
    ASSERT_TRUE(m.complete);
    EXPECT_EQ(m.text, "POST /board/upload " + expected);
    long peak = statusKiB(pid, "VmHWM");
    std::printf("100 MB up (%s): peak RSS %ld KiB, %ld KiB before\n", up.name, peak, before);
    EXPECT_LT(counted(peak, base), kPeakLimitKiB);
  }

  {
    ASSERT_TRUE(resetPeak(pid));
    const long base = statusKiB(pid, "VmRSS");
    StreamClient c(port);
    ASSERT_TRUE(c.send("GET /board/download?bytes=" + std::to_string(kTransferBytes) +
                       " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // A client that takes its time: the board, far faster, is held back instead of the server
    // taking in what the client does not.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ReceivedMessage m = c.read();
    ASSERT_TRUE(m.complete);
    EXPECT_EQ(m.header("Content-Length"), std::to_string(kTransferBytes));
    EXPECT_EQ(m.body.text(), expected);
    long peak = statusKiB(pid, "VmHWM");
    std::printf("100 MB down: peak RSS %ld KiB, %ld KiB before\n", peak, before);
    EXPECT_LT(counted(peak, base), kPeakLimitKiB);
  }

  server.signal(SIGINT);
  EXPECT_TRUE(exitedWith(server.waitExit(), 0)) << server.output();
}

}  // namespace
}  // namespace corvik::testing
