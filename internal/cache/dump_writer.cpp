/*
 * Dumps Redis databases as RESP commands. dumpServer reads the database numbers from "INFO
 * keyspace" and runs dumpDB on each in turn. dumpDB dials one scanning connection plus one per
 * worker, each having selected the database, and writes the SELECT record. scanKeys then walks
 * SCAN and passes key batches through a one-slot BatchQueue to worker threads, each running
 * dumpKeys to write records into the shared sink. Batch failures go to the batchError callback and
 * the dump goes on; a scan failure is returned after the workers have drained the queue.
 */
#include "internal/cache/dump_writer.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <thread>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "internal/cache/redis.h"
#include "internal/cache/resp.h"

namespace corvik::cache::dump {

namespace {

// Used both as the SCAN COUNT hint and as the batch size. SCAN may return more or fewer keys per
// reply, but batches are always cut at exactly 100.
constexpr size_t kBatchSize = 100;
constexpr int kMaxDatabase = 16;

using Batch = std::vector<std::string>;

// A hand-over queue: push() waits until a worker has taken the previous batch, so the scan never
// runs more than one batch ahead of the workers.
class BatchQueue {
 public:
  // Blocks while the single slot is still full, then fills it and wakes one worker, since one
  // batch feeds one worker.
  void push(Batch batch) {
    std::unique_lock lock(mu_);
    taken_.wait(lock, [&] { return !pending_.has_value(); });
    pending_ = std::move(batch);
    ready_.notify_one();
  }
  // Waits until the last batch has been taken, so closing never drops one, then wakes every worker
  // so each pop() returns nothing and its loop ends.
  void close() {
    std::unique_lock lock(mu_);
    taken_.wait(lock, [&] { return !pending_.has_value(); });
    closed_ = true;
    ready_.notify_all();
  }
  // Nothing once the queue is closed and drained.
  std::optional<Batch> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return pending_.has_value() || closed_; });
    if (!pending_) return std::nullopt;
    Batch b = std::move(*pending_);
    pending_.reset();
    // Both a blocked push() and a blocked close() wait on taken_, so all waiters are woken.
    taken_.notify_all();
    return b;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable taken_;
  std::optional<Batch> pending_;
  bool closed_ = false;
};

// Uses one timeout for connecting and for I/O. SELECT is sent whenever a database is named,
// including 0. Example: host "::1", port 6379 gives "[::1]:6379".
Result<std::unique_ptr<RedisConnection>> connectTo(const ServerAddress& address,
                                                   const ClientOptions& client) {
  RedisOptions o;
  o.network = "tcp";
  // IPv6 hosts need their brackets back for the host:port form.
  o.address =
      (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
      ":" + std::to_string(address.port);
  o.password = address.password;
  o.tls = client.tls;
  o.tlsCaFile = client.tlsCaFile;
  o.connectTimeout = client.timeout;
  o.ioTimeout = client.timeout;
  auto conn = dial(o);
  if (!conn) return conn.error();
  if (address.db) {
    auto selected = (*conn)->command({"SELECT", std::to_string(*address.db)});
    if (!selected) return Error::wrap("SELECT " + std::to_string(*address.db), selected.error());
  }
  return conn;
}

// Integer replies become decimal text. Any other reply gives its str, which is empty for a nil
// reply.
std::string bulkText(const Reply& r) {
  if (r.type == Reply::Type::kInteger) return std::to_string(r.integer);
  return r.str;
}

std::vector<std::string> texts(const Reply& r) {
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (const auto& e : r.elements) out.push_back(bulkText(e));
  return out;
}

// The value command for a key of the given type; nothing for a vanished key.
Result<std::optional<std::vector<std::string>>> readCommandFor(const std::string& key,
                                                               const std::string& type) {
  if (type == "string") return std::optional<std::vector<std::string>>({{"GET", key}});
  if (type == "list") return std::optional<std::vector<std::string>>({{"LRANGE", key, "0", "-1"}});
  if (type == "set") return std::optional<std::vector<std::string>>({{"SMEMBERS", key}});
  if (type == "hash") return std::optional<std::vector<std::string>>({{"HGETALL", key}});
  if (type == "zset") {
    return std::optional<std::vector<std::string>>(
        {{"ZRANGEBYSCORE", key, "-inf", "+inf", "WITHSCORES"}});
  }
  if (type == "none") return std::optional<std::vector<std::string>>();
  return fail("key " + key + " is of unreconized type " + type);
}

// Builds the record that recreates the key. HGETALL's flat field,value list already matches
// HMSET's order. Example for a zset: reply ["a","1","b","2"] gives ZADD key 1 a 2 b. An odd
// trailing element is skipped.
std::vector<std::string> recordFor(const std::string& key, const std::string& type,
                                   const Reply& value) {
  std::vector<std::string> rec;
  if (type == "string") {
    rec = {"SET", key, bulkText(value)};
  } else if (type == "zset") {
    rec = {"ZADD", key};
    auto items = texts(value);
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      rec.push_back(items[i + 1]);  // the score goes before its member
      rec.push_back(items[i]);
    }
  } else {
    rec = {type == "list" ? "RPUSH" : type == "set" ? "SADD" : "HMSET", key};
    for (auto& item : texts(value)) rec.push_back(std::move(item));
  }
  return rec;
}

// One batch, key by key in batch order; the first failure ends it. The server is asked for all
// types in one round trip, then for every value and time to live in one more; the records are
// then written in batch order up to the first failing key.
Status dumpKeys(RedisConnection& conn, const Batch& keys, const DumpOptions& options,
                RecordSink& sink, const Serializer& serializer) {
  if (keys.empty()) return {};
  std::vector<std::vector<std::string>> typeCmds;
  typeCmds.reserve(keys.size());
  for (const auto& k : keys) typeCmds.push_back({"TYPE", k});
  auto types = conn.pipeline(typeCmds);
  if (!types) return types.error();

  // Reads for the keys before the first one that cannot be dumped; that one fails afterwards.
  std::vector<std::vector<std::string>> reads;
  // firstRead[i] is the index of key i's value read in reads; its TTL, when asked for, is the next
  // entry. Example with TTLs for keys a (string), b (none), c (list): reads are GET a, TTL a,
  // LRANGE c, TTL c, and firstRead is 0, 2, 2. The entry for b is never used.
  std::vector<size_t> firstRead(keys.size(), 0);
  std::optional<Error> stopAt;
  // Keys from index last onward get no records; last stays at keys.size() when every type can be
  // read.
  size_t last = keys.size();
  for (size_t i = 0; i < keys.size(); ++i) {
    const Reply& typeReply = (*types)[i];
    if (typeReply.isError()) {
      stopAt = Error(typeReply.str);
      last = i;
      break;
    }
    auto readCmd = readCommandFor(keys[i], typeReply.str);
    if (!readCmd) {
      stopAt = readCmd.error();
      last = i;
      break;
    }
    firstRead[i] = reads.size();
    if (!*readCmd) continue;
    reads.push_back(std::move(**readCmd));
    if (options.withTTL) reads.push_back({"TTL", keys[i]});
  }
  auto replies = conn.pipeline(reads);
  if (!replies) return replies.error();
  // Turns a relative TTL into an absolute EXPIREAT using the local clock. Example: now 1000 and
  // TTL 30 give EXPIREAT key 1030.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  for (size_t i = 0; i < last; ++i) {
    const std::string& type = (*types)[i].str;
    if (type == "none") continue;  // the key vanished after the scan
    const Reply& value = (*replies)[firstRead[i]];
    if (value.isError()) return fail(value.str);
    const Reply* ttl = options.withTTL ? &(*replies)[firstRead[i] + 1] : nullptr;
    if (ttl && ttl->isError()) return fail(ttl->str);
    sink.write(serializer(recordFor(keys[i], type, value)));
    // TTL -1 (no expiry) and -2 (key gone) both fail the test, so those keys get no EXPIREAT
    // record.
    if (ttl && ttl->integer > 0) {
      sink.write(serializer({"EXPIREAT", keys[i], std::to_string(now + ttl->integer)}));
    }
  }
  // The blocking key's error is returned only after the records of all keys before it have been
  // written.
  if (stopAt) return *stopAt;
  return {};
}

// Hands the keys over in batches of 100, reporting after each; the last batch goes out even when
// empty. A scan failure is returned after the last batch.
Status scanKeys(RedisConnection& conn, BatchQueue& queue, const DumpCallbacks& callbacks) {
  // DBSIZE is read once, so total is a snapshot. done may end above or below it when keys change
  // during the scan.
  auto size = conn.command({"DBSIZE"});
  if (!size) return size.error();
  const int64_t total = size->integer;
  int64_t done = 0;
  Batch batch;
  Status scanFailure;
  std::string cursor = "0";
  auto report = [&] {
    if (callbacks.progress) callbacks.progress({done, total});
  };
  do {
    auto reply = conn.command({"SCAN", cursor, "COUNT", std::to_string(kBatchSize)});
    if (!reply) {
      scanFailure = reply.error();
      break;
    }
    // A well-formed reply is [next cursor, [keys...]]. The loop ends when the server returns
    // cursor "0".
    if (reply->type != Reply::Type::kArray || reply->elements.size() != 2) {
      scanFailure = fail("unexpected SCAN reply");
      break;
    }
    cursor = reply->elements[0].str;
    for (const auto& k : reply->elements[1].elements) {
      batch.push_back(k.str);
      ++done;
      if (batch.size() == kBatchSize) {
        queue.push(std::move(batch));
        // Resets the moved-from vector to a known empty state before it is reused.
        batch = {};
        report();
      }
    }
  } while (cursor != "0");
  // Pushed even after a scan failure, so the keys already collected are still dumped. An empty
  // batch is a no-op in dumpKeys.
  queue.push(std::move(batch));
  report();
  return scanFailure;
}

}  // namespace

void BufferSink::write(std::string_view record) {
  // The lock keeps records written by concurrent workers whole and never interleaved.
  std::lock_guard lock(mu_);
  buf_.append(record);
}

std::string BufferSink::take() {
  std::lock_guard lock(mu_);
  return std::move(buf_);
}

std::string respSerializer(const std::vector<std::string>& command) {
  return resp::encodeCommand(command);
}

// Calls write(2) directly, looping over partial writes. It gives up on an error or a zero-byte
// write.
void reportToStderr(const Error& e) {
  std::string line = "Error: " + e.text() + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string formatAddress(const ServerAddress& address) {
  std::string url = "redis://:";
  url += boost::urls::encode(address.password, boost::urls::unreserved_chars);
  url += "@";
  url += address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  url += ":" + std::to_string(address.port);
  if (address.db) url += "/" + std::to_string(*address.db);
  return url;
}

Result<ServerAddress> parseAddress(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("invalid redis address: " + parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "redis") return fail("invalid redis address: scheme must be redis");
  ServerAddress out;
  out.host = u.host_address();
  if (out.host.empty()) return fail("invalid redis address: no host");
  if (!u.has_port() || u.port().empty()) return fail("invalid redis address: no port");
  out.port = u.port_number();
  if (out.port == 0) return fail("invalid redis address: bad port " + std::string(u.port()));
  if (u.has_password()) out.password = u.password();
  std::string path = u.path();
  if (!path.empty() && path != "/") {
    std::string_view digits = std::string_view(path).substr(path.rfind('/') + 1);
    int db = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), db);
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || db < 0) {
      return fail("invalid redis address: bad database " + std::string(digits));
    }
    out.db = db;
  }
  return out;
}

// Keeps only lines starting with "db": "db0:keys=1,expires=0" gives 0. The "# Keyspace" header and
// blank lines are skipped, and trimming removes the trailing "\r". The loop runs while start <=
// size so that a last line without a newline is still read.
Result<std::vector<int>> parseKeyspaceInfo(std::string_view keyspaceInfo) {
  std::vector<int> dbs;
  size_t start = 0;
  while (start <= keyspaceInfo.size()) {
    size_t end = keyspaceInfo.find('\n', start);
    if (end == std::string_view::npos) end = keyspaceInfo.size();
    std::string_view line = keyspaceInfo.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    if (line.substr(0, 2) != "db") continue;
    size_t colon = line.find(':');
    std::string_view number =
        line.substr(2, colon == std::string_view::npos ? std::string_view::npos : colon - 2);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || ec != std::errc() || p != number.data() + number.size() || value > 255) {
      return fail("error parsing database number \"" + std::string(number) + "\" in INFO keyspace");
    }
    // Numbers above kMaxDatabase are rejected even when they pass the 255 check.
    if (value > kMaxDatabase) return fail("error parsing INFO keyspace");
    dbs.push_back(static_cast<int>(value));
  }
  return dbs;
}

Result<std::vector<int>> getDBIndexes(std::string_view redisURL, const ClientOptions& client) {
  auto address = parseAddress(redisURL);
  if (!address) return address.error();
  auto conn = connectTo(*address, client);
  if (!conn) return conn.error();
  auto info = (*conn)->command({"INFO", "keyspace"});
  if (!info) return info.error();
  return parseKeyspaceInfo(info->str);
}

Status dumpDB(std::string_view redisURL, const DumpOptions& options, RecordSink& sink,
              const Serializer& serializer, const DumpCallbacks& callbacks) {
  auto address = parseAddress(redisURL);
  if (!address) return address.error();
  if (!address->db) return fail("redis address names no database");
  // At least one worker runs, even when nWorkers is zero or negative.
  const int workers = std::max(1, options.nWorkers);

  // Every connection is dialled and has selected the database before any record is written.
  std::vector<std::unique_ptr<RedisConnection>> conns;
  // Dials workers+1 connections: index 0 scans, and each of 1..workers goes to one worker. Because
  // all are dialled first, a connect failure leaves the sink untouched.
  for (int i = 0; i <= workers; ++i) {
    auto c = connectTo(*address, options.client);
    if (!c) return c.error();
    conns.push_back(std::move(*c));
  }
  // Opens this database's section before any key record.
  sink.write(serializer({"SELECT", std::to_string(*address->db)}));

  // Shared so that workers still draining after a scan failure never touch freed state.
  auto queue = std::make_shared<BatchQueue>();
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    // Captures options, sink, serializer and callbacks by reference. This holds only because every
    // thread is joined before dumpDB returns.
    threads.emplace_back([&, queue, conn = std::move(conns[static_cast<size_t>(i) + 1])] {
      while (auto batch = queue->pop()) {
        Status st = dumpKeys(*conn, *batch, options, sink, serializer);
        if (!st.ok() && callbacks.batchError) callbacks.batchError(st.error());
      }
    });
  }
  // The scan runs on the calling thread. close() comes after it, so workers stop only once every
  // batch has been taken.
  Status scanned = scanKeys(*conns[0], *queue, callbacks);
  queue->close();
  for (auto& t : threads) t.join();
  return scanned;
}

Status dumpServer(const std::string& host, int port, const std::string& password,
                  const DumpOptions& options, RecordSink& sink, const Serializer& serializer,
                  const DumpCallbacks& callbacks) {
  ServerAddress address{host, port, password, std::nullopt};
  // The address has no database here, so getDBIndexes connects without SELECT. Each listed
  // database is then formatted back into a URL, so every database gets its own fresh connections.
  auto dbs = getDBIndexes(formatAddress(address), options.client);
  if (!dbs) return dbs.error();
  for (int db : *dbs) {
    address.db = db;
    if (Status st = dumpDB(formatAddress(address), options, sink, serializer, callbacks);
        !st.ok()) {
      return st;
    }
  }
  return {};
}

}  // namespace corvik::cache::dump
