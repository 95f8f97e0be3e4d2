#pragma once
// What the loopback stand-ins and raw clients of the tests share: reserved ports and addresses, a
// listening socket on a given address and port, and header lookups over received fields.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvik::testing {

// Ports and loopback addresses that tests pick are reserved for the rest of the picking process:
// one lock file each in a directory that the Python and Node helpers share
// (tests/support/ports.py), so that two tests running side by side, in this build or another,
// never pick the same one between the check and the server's bind. The lock goes with the process.
inline bool reserve(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvik-test-ports";
  ::mkdir(dir.c_str(), 0777);
  int fd = ::open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot create the reservation " + dir + "/" + name);
  // Another open file, also of this process, is another lock: a name is handed out once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  static std::mutex mu;
  static std::vector<int> held;  // open until the process ends
  std::lock_guard lock(mu);
  held.push_back(fd);
  return true;
}

// Ports that stand-ins bind on loopback addresses of their own (the products' interfaces, the
// statistics board): a server on every address with one of them would keep those from starting.
inline constexpr int kFixedStandInPorts[] = {8050, 9990, 12345, 54321};

// A free port, reserved for this process, for a server the test starts. It lies below the kernel's
// range of ephemeral ports: a port from that range (what binding to port 0 gives) can be taken by
// any outgoing connection of a parallel test before the server binds it.
inline int freePort() {
  int ephemeralLow = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(f);
  }
  const int low = 10000, high = std::max(low + 1000, ephemeralLow - 1);
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(rng);
    if (std::find(std::begin(kFixedStandInPorts), std::end(kFixedStandInPorts), port) !=
            std::end(kFixedStandInPorts) ||
        !reserve("port-" + std::to_string(port))) {
      continue;
    }
    // Reserved, and not in use by anything outside the tests.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port below " + std::to_string(high + 1));
}

// A loopback address 127.0.N.M reserved for this process, for stand-ins on fixed ports. The range
// lies clear of the fixed addresses of single tests (127.0.0.x, 127.0.77.x, 127.0.83.x) and of the
// stand-in stacks (127.0.0.100 to 254), which bind their fixed ports there first. The Python and
// Node helpers reserve from the same range (tests/support/ports.py: free_loopback_address).
inline std::string freeLoopbackAddress() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> third(128, 191), fourth(1, 254);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string address = "127.0." + std::to_string(third(rng)) + "." + std::to_string(fourth(rng));
    if (reserve("address-" + address)) return address;
  }
  throw std::runtime_error("no free loopback address");
}

// A listening TCP socket on address:port (port 0: a free one, read back into `port`).
inline int listenOn(const std::string& address, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The next connection on a listening socket, or -1 when none came within `ms` milliseconds (so
// that an accept loop can look at its stop flag).
inline int acceptWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

inline bool sameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
inline size_t headerCount(const HeaderFields& fields, std::string_view name) {
  size_t n = 0;
  for (const auto& [k, v] : fields) n += sameHeaderName(k, name) ? 1 : 0;
  return n;
}
// The first value of the field, or empty text.
inline std::string headerValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (sameHeaderName(k, name)) return v;
  }
  return {};
}

}  // namespace corvik::testing
