#pragma once
// The Redis dump: every non-empty database of a server written out as Redis commands that recreate
// its keys, values and expiry times. Each record is one command as a RESP array of bulk strings,
// with nothing between records: "SELECT <db>" opens a database's section, then one SET, RPUSH,
// SADD, HMSET or ZADD per key, followed by "EXPIREAT <key> <unix seconds>" when the key expires.
//
// Addresses are URLs of the scheme redis, "redis://:<password>@<host>:<port>[/<db>]", the password
// percent-encoded so any byte survives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::cache::dump {

// One progress report: keys of the current database handed to the workers so far, and the
// database's key count as the server reported it when its dump began.
struct ProgressNotification {
  int64_t done = 0;
  int64_t total = 0;
};

// Receives whole records; must be safe for concurrent use.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void write(std::string_view record) = 0;
};

// Keeps the records in memory, one append per record under a lock.
class BufferSink final : public RecordSink {
 public:
  void write(std::string_view record) override;
  std::string take();

 private:
  std::mutex mu_;
  std::string buf_;
};

using Serializer = std::function<std::string(const std::vector<std::string>&)>;
// Called synchronously: the scan waits until a report has been taken.
using ProgressFn = std::function<void(const ProgressNotification&)>;
// Receives the failures of single batches, which do not fail the dump.
using BatchErrorFn = std::function<void(const Error&)>;

// The dump format's record for one command.
std::string respSerializer(const std::vector<std::string>& command);

// Writes "Error: <text>" and a line end to standard error.
void reportToStderr(const Error& e);

struct ServerAddress {
  std::string host;
  int port = 0;
  std::string password;  // empty: no AUTH
  std::optional<int> db;
};

std::string formatAddress(const ServerAddress& address);
Result<ServerAddress> parseAddress(std::string_view url);

struct ClientOptions {
  bool tls = false;
  std::string tlsCaFile;             // extra trust anchor; tests use a locally made CA
  std::chrono::seconds timeout{60};  // connecting, and every read and write
};

struct DumpOptions {
  ClientOptions client;
  int nWorkers = 1;     // worker tasks per database; more than one loses the scan order
  bool withTTL = true;  // write EXPIREAT records
};

struct DumpCallbacks {
  ProgressFn progress;  // may be empty
  BatchErrorFn batchError = reportToStderr;
};

// The database numbers of an "INFO keyspace" reply, in the order of its lines.
Result<std::vector<int>> parseKeyspaceInfo(std::string_view keyspaceInfo);

// Asks the server for its databases ("INFO keyspace").
Result<std::vector<int>> getDBIndexes(std::string_view redisURL, const ClientOptions& client);

// Dumps the one database the address names.
Status dumpDB(std::string_view redisURL, const DumpOptions& options, RecordSink& sink,
              const Serializer& serializer, const DumpCallbacks& callbacks);

// Dumps every database the server lists, in the order it lists them; stops at the first failure.
Status dumpServer(const std::string& host, int port, const std::string& password,
                  const DumpOptions& options, RecordSink& sink, const Serializer& serializer,
                  const DumpCallbacks& callbacks);

}  // namespace corvik::cache::dump
