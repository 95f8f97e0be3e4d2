// Encoding and decoding of a large RPC response in both wire forms: a system list of 1,000
// systems, as the browser client's system page receives it; and the administrators' list of
// 10,000 systems, whose JSON encoding is timed against its protobuf encoding.
//
// Targets: JSON encoding at least 100 MB/s (bytes_per_second of BM_JsonEncode); the
// administrators' list encodes to JSON in at most 1.3x the time of its protobuf form.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "twirp/json_codec.h"
#include "twirp/json_writer.h"
#include "v2/system_service.json.h"
#include "v_internal/system_service.json.h"

namespace {

using ai::brisel::corvik::v2::SystemsListResponse;

// Every field of each system is set, so the encoders handle the full message. Ids pad the index
// with zeros to twelve characters in the last group: i = 42 ends in 000000000042.
SystemsListResponse makeResponse() {
  SystemsListResponse resp;
  resp.set_can_launch(true);
  resp.set_zul_available(true);
  for (int i = 0; i < 1000; ++i) {
    auto* s = resp.add_systems();
    std::string n = std::to_string(i);
    s->set_id("3f1c2a9e-5b7d-4c1e-9a2b-" + std::string(12 - n.size(), '0') + n);
    s->set_name("analytics-team-" + n);
    s->set_status(299);
    s->set_owner_status(100);
    // Third octet i / 250, fourth i % 250: i = 999 gives 10.0.3.249.
    s->set_ip_address("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    s->set_public_ip("52.14.203." + std::to_string(i % 250));
    s->set_private_ip("10.0.1." + std::to_string(i % 250));
    s->set_config_toml("[server]\nport = 12345\nlog_level = \"info\"\n\n[auth]\nenabled = true\n");
    s->set_config_toml_status(100);
    s->set_cloud_id("i-0a1b2c3d4e5f" + n);
    s->add_urls("https://zul-" + n + ".example.org");
    s->add_urls("https://zul-" + n + ".example.org/api");
    s->set_default_url("https://zul-" + n + ".example.org");
    s->set_owner("7d2e4f60-1a3b-4c5d-8e9f-0123456789ab");
    s->set_owner_name("Jane Doe");
    s->set_idle_timeout(1717171717 + i);
    s->set_disk_size_gb(256);
    s->set_version("1.10.4");
    s->set_instance_type("m5.2xlarge (8 vCPU, 32 GiB)");
    // The current cost cycles through 17 values starting at 0. The previous cost grows by 1 per
    // system, so float values differ across the list.
    s->set_current_session_cost(1.23f * static_cast<float>(i % 17));
    s->set_previous_sessions_cost(456.78f + static_cast<float>(i));
    s->set_gpu(i % 5 == 0);
    s->set_product("zul");
    s->set_can_launch(true);
    s->set_created(1700000000 + i);
    s->set_updated(1710000000 + i);
    s->set_username("zul-admin");
    s->set_idle_timeout_interval(60);
    // Odd i gets aws and even i gets azure.
    s->set_cloud(i % 2 ? "aws" : "azure");
    s->set_ssh_auth_method("key");
    s->set_vm_status(300);
    s->set_product_status(300);
    s->set_provisioned(true);
  }
  return resp;
}

// The administrators' list: every system of every user, about 820 bytes of JSON each.
api::brisel::corvik::internal::SystemsListResponse makeAdminResponse(int systems) {
  // Compared with makeResponse, each system here also carries in_transition, password and
  // can_fail, and owners differ.
  api::brisel::corvik::internal::SystemsListResponse resp;
  resp.set_can_launch(true);
  for (int i = 0; i < systems; ++i) {
    auto* s = resp.add_systems();
    std::string n = std::to_string(i);
    s->set_id("3f1c2a9e-5b7d-4c1e-9a2b-" + std::string(12 - n.size(), '0') + n);
    s->set_name("analytics-team-" + n);
    // One system in three, those with i % 3 == 0, gets the other status, the same systems that
    // have can_fail set below.
    s->set_status(i % 3 ? 299 : 399);
    s->set_owner_status(100);
    // i / 250 % 250 keeps the third octet below 250 for any count: i = 9999 gives 10.0.39.249.
    s->set_ip_address("10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250));
    s->set_public_ip("52.14.203." + std::to_string(i % 250));
    s->set_private_ip("10.0.1." + std::to_string(i % 250));
    s->set_config_toml("[server]\nport = 12345\nlog_level = \"info\"\n\n[auth]\nenabled = true\n");
    s->set_config_toml_status(100);
    s->set_cloud_id("i-0a1b2c3d4e5f" + n);
    s->add_urls("https://zul-" + n + ".example.org");
    s->add_urls("https://zul-" + n + ".example.org/api");
    s->set_default_url("https://zul-" + n + ".example.org");
    s->set_in_transition(i % 7 == 0);
    // The owner changes every 100 systems, so 10,000 systems have 100 distinct owners; each owner
    // id ends in the zero-padded i / 100.
    s->set_owner("7d2e4f60-1a3b-4c5d-8e9f-" +
                 std::string(12 - std::to_string(i / 100).size(), '0') + std::to_string(i / 100));
    s->set_owner_name("User Number " + std::to_string(i / 100));
    s->set_idle_timeout(1717171717 + i);
    s->set_disk_size_gb(256);
    s->set_version("1.10.4");
    s->set_instance_type("m5.2xlarge (8 vCPU, 32 GiB)");
    s->set_current_session_cost(1.23f * static_cast<float>(i % 17));
    s->set_previous_sessions_cost(456.78f + static_cast<float>(i));
    s->set_gpu(i % 5 == 0);
    s->set_product("zul");
    s->set_can_launch(true);
    s->set_created(1700000000 + i);
    s->set_updated(1710000000 + i);
    s->set_username("zul-admin");
    s->set_password("Zx9-" + n + "-secret");
    s->set_idle_timeout_interval(60);
    s->set_cloud(i % 2 ? "aws" : "azure");
    s->set_ssh_auth_method("key");
    s->set_vm_status(300);
    s->set_product_status(300);
    s->set_provisioned(true);
    s->set_can_fail(i % 3 == 0);
  }
  return resp;
}

// Counts only the calling thread's CPU time, so medianSeconds must run encode on the thread that
// reads the clock.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The median of `rounds` timings of `encode`, in seconds of this thread's CPU time (wall time on a
// shared machine measures the other work as much as this).
template <typename F>
double medianSeconds(int rounds, F encode) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    double start = threadCpuSeconds();
    encode();
    times.push_back(threadCpuSeconds() - start);
  }
  std::sort(times.begin(), times.end());
  // With an odd count this is the middle element: 9 rounds pick index 4 of the sorted times. With
  // an even count it picks the upper of the two middles.
  return times[times.size() / 2];
}

// The answer as the transport writes it: a fresh body per call, in each wire form.
void compareAdminListEncodings() {
  // Built once, outside any timing. The lambdas capture it by reference and record the byte count
  // of their latest run.
  const auto resp = makeAdminResponse(10000);
  size_t jsonBytes = 0, protoBytes = 0;
  auto json = [&] {
    // A new buffer on every call, so each timing includes allocating and growing a whole body, as
    // a new answer would.
    corvik::twirp::json::Buffer body;
    corvik::twirp::json::marshal(resp, body);
    jsonBytes = body.view().size();
    // Keeps the otherwise unused encoding from being optimized away.
    benchmark::DoNotOptimize(body.view().data());
  };
  auto proto = [&] {
    std::string body;
    resp.SerializeToString(&body);
    protoBytes = body.size();
    benchmark::DoNotOptimize(body.data());
  };
  // One untimed run of each sets jsonBytes and protoBytes and warms caches and the allocator
  // before any round.
  json();
  proto();
  // Alternating rounds, so that a change in the machine's load hits both alike.
  std::vector<double> ratios;
  double jsonTime = 0, protoTime = 0;
  // Each round takes the median of nine timings per form and records their ratio. The reported
  // ratio is the median of five: sorted ratios 1.10, 1.18, 1.21, 1.25, 1.40 give 1.21, which one
  // outlying round cannot move. The printed times are means of the round medians.
  for (int round = 0; round < 5; ++round) {
    double j = medianSeconds(9, json), p = medianSeconds(9, proto);
    ratios.push_back(j / p);
    jsonTime += j / 5;
    protoTime += p / 5;
  }
  std::sort(ratios.begin(), ratios.end());
  double ratio = ratios[ratios.size() / 2];
  std::printf(
      "administrators' list, 10,000 systems: JSON %.1f MB in %.2f ms, protobuf %.1f MB in "
      "%.2f ms of CPU time\n",
      jsonBytes / 1e6, jsonTime * 1e3, protoBytes / 1e6, protoTime * 1e3);
  std::printf("JSON / protobuf encode time: %.2f (target <= 1.30: %s)\n", ratio,
              ratio <= 1.3 ? "met" : "MISSED");
}

// Built on first use and shared by all four benchmarks, so none of them times its construction;
// initialization of a function-local static is thread-safe since C++11.
const SystemsListResponse& response() {
  static const SystemsListResponse resp = makeResponse();
  return resp;
}

// Bytes processed is iterations times the last body size. That size is the same on every iteration
// because the response never changes. This yields the bytes_per_second that the 100 MB/s target
// reads.
void BM_JsonEncode(benchmark::State& state) {
  const auto& resp = response();
  size_t size = 0;
  for (auto _ : state) {
    corvik::twirp::json::Buffer out;
    corvik::twirp::json::marshal(resp, out);
    size = out.view().size();
    benchmark::DoNotOptimize(out.view().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["body_bytes"] = static_cast<double>(size);
}

void BM_JsonDecode(benchmark::State& state) {
  // Encoded once before the loop. Each iteration decodes into a new message, so the time includes
  // building all 1,000 systems.
  std::string body = corvik::twirp::json::marshal(response());
  for (auto _ : state) {
    SystemsListResponse m;
    auto st = corvik::twirp::json::unmarshal(body, m);
    if (!st.ok()) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ProtobufEncode(benchmark::State& state) {
  const auto& resp = response();
  std::string out;
  for (auto _ : state) {
    // Unlike BM_JsonEncode, the output string outlives the loop and is only cleared between
    // iterations.
    out.clear();
    resp.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop, out holds the last serialization, whose size is the per-iteration byte count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["body_bytes"] = static_cast<double>(out.size());
}

void BM_ProtobufDecode(benchmark::State& state) {
  std::string body = response().SerializeAsString();
  for (auto _ : state) {
    SystemsListResponse m;
    // A new message per iteration, as in BM_JsonDecode, so both decoders pay for building the
    // message.
    if (!m.ParseFromString(body)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Results are shown in microseconds; each benchmark also reports its own byte rate.
BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtobufEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtobufDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "Target: JSON encoding of a 1,000-system list at least 100 MB/s (bytes_per_second of "
      "BM_JsonEncode)\n");
  // Initialize removes the library's own flags from argv. Any argument left over is reported and
  // the program exits with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the registered benchmarks whatever filter was given, and prints its own two lines.
  compareAdminListEncodings();
  return 0;
}
