// One typical event (about 200 bytes, a few fields) built into its JSON line and passed through
// the secret filter, as every log call does. Target: at least 300,000 lines/s on one core.
// Also: hostile 16 KiB and 64 KiB lines, whose cost per byte must stay flat (linear filtering).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <string>

#include "internal/corvik_logs/filter.h"
#include "internal/corvik_logs/log.h"

namespace {

using namespace corvik;

constexpr double kTargetLinesPerSecond = 300000;

struct NullWriter : log::Writer {
  size_t bytes = 0;
  Status write(std::string_view line) override {
    bytes += line.size();
    return {};
  }
};

// A production-like setting: cloud credentials in the environment and a proxy with credentials,
// so every rule has something to look for.
log::ProxyUrls proxySettings() {
  return {"http://proxyuser:proxypass@proxy.corp.local:3128", ""};
}

void configure() {
  setenv("AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", 1);
  setenv("AZURE_CLIENT_SECRET", "Zx8Q~example.secret_value-123", 1);
  log::setProxyReader(&proxySettings);
}

void BM_TypicalEvent(benchmark::State& state) {
  configure();
  auto sink = std::make_shared<NullWriter>();
  log::setOutputs({sink});
  for (auto _ : state) {
    log::info()
        .str("systemId", "8d6f1c2e-5b7a-4f3e-9c1d-2a4b6c8e0f12")
        .i64("userId", 42)
        .str("status", "running")
        .boolean("inTransition", false)
        .msg("System started");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes/line"] = benchmark::Counter(static_cast<double>(sink->bytes) /
                                                    static_cast<double>(state.iterations()));
  log::setOutputs({});
}
BENCHMARK(BM_TypicalEvent);

void BM_FilterTypicalLineWithSecret(benchmark::State& state) {
  configure();
  const std::string line =
      R"({"level":"info","systemId":"8d6f1c2e-5b7a-4f3e-9c1d-2a4b6c8e0f12","url":"https://h/x?user=bob&password=hunter2",)"
      R"("time":"2024-05-06T21:41:07+02:00","caller":"internal/db/dao/systems.cpp:120","message":"Login"})"
      "\n";
  for (auto _ : state) benchmark::DoNotOptimize(log::filterMsg(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterTypicalLineWithSecret);

// A line built to hurt backtracking matchers: near-misses of every rule, over and over.
void BM_HostileLine(benchmark::State& state) {
  configure();
  const auto size = static_cast<size_t>(state.range(0));
  std::string body;
  const std::string pieces[] = {"AKIAIOSFODNN7EXAMPL ",
                                "password=x&",
                                "ssh-rsa AAAAB",
                                "\\\"",
                                "http://proxyuser:proxypass@proxy ",
                                "userx"};
  for (size_t i = 0; body.size() < size; ++i) body += pieces[i % 6];
  const std::string line = R"({"level":"info","m":")" + body + "\"}\n";
  for (auto _ : state) benchmark::DoNotOptimize(log::filterMsg(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_HostileLine)->Arg(16 * 1024)->Arg(64 * 1024);

class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;  // name -> items/s or bytes/s
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      for (const char* c : {"items_per_second", "bytes_per_second"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto rate = [&](const char* name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  double lines = rate("BM_TypicalEvent");
  if (lines > 0) {
    printf(
        "\ntypical event through the filter to the JSON line: %.0f lines/s "
        "(target >= %.0f lines/s on one core): %s\n",
        lines, kTargetLinesPerSecond, lines >= kTargetLinesPerSecond ? "met" : "MISSED");
  }
  double small = rate("BM_HostileLine/16384"), big = rate("BM_HostileLine/65536");
  if (small > 0 && big > 0) {
    printf(
        "hostile line: %.0f MB/s at 16 KiB, %.0f MB/s at 64 KiB (ratio %.2f; linear keeps it "
        "near 1)\n",
        small / 1e6, big / 1e6, small / big);
  }
  return 0;
}
