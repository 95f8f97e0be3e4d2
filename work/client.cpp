/*
 * Reads and administers a work queue's Redis data. It lists pool heartbeats, worker observations
 * and queue lengths with latency, pages through the scheduled, retry and dead sorted sets, and
 * deletes or requeues their members through Lua scripts. Reads first take a set's members, sorted,
 * then pipeline one command per member and match reply i to member i. JSON is built by hand with
 * appendKey and appendJsonString. Most failures go through report(), which logs under a key and
 * then returns the same error.
 */
#include "work/client.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "internal/cache/redis.h"
#include "work/script_helpers.h"
#include "work/value.h"

namespace corvik::work {

namespace {

// The requeue scripts share their handling of one dead member. A member whose name has no job list
// among the keys goes back to the dead set 5 s ahead, out of reach of the pass under way. Records
// are decoded only to read "id" and "name": the new text is the stored one with the changed members
// replaced, so the arguments keep their bytes (see work/script_helpers.h).
const std::string& requeuePrelude() {
  // Defines decode and requeue for both requeue scripts: KEYS[1] is the dead set, ARGV[1] the list
  // prefix and ARGV[2] now. A job goes onto a list only when prefix..name equals one of KEYS[2..].
  // There it gets "t" set to now and loses "fails", "failed_at" and "err"; otherwise it is
  // re-added at now+5 with an error.
  static const std::string s = scripts::withMembersLua() + R"lua(
local dead, prefix, now = KEYS[1], ARGV[1], tonumber(ARGV[2])
-- Only an object can be edited in place; anything else is not a job record.
local function decode(member)
  if not string.find(member, '^%s*{') then
    return nil
  end
  local ok, job = pcall(cjson.decode, member)
  if ok and type(job) == 'table' then
    return job
  end
  return nil
end
-- Removes the member and puts it back on its job list (1) or into the dead set later (0).
local function requeue(member, job)
  redis.call('zrem', dead, member)
  if type(job['name']) == 'string' then
    local list = prefix .. job['name']
    for i = 2, #KEYS do
      if KEYS[i] == list then
        redis.call('lpush', list, withMembers(member, {{'t', ARGV[2]}, {'fails'}, {'failed_at'}, {'err'}}))
        return 1
      end
    end
  end
  redis.call('zadd', dead, now + 5, withMembers(member,
    {{'err', '"unknown job when requeueing"'}, {'failed_at', ARGV[2]}}))
  return 0
end
)lua";
  return s;
}

// Keys: the sorted set. Args: score, job id. Reply {removed count, text of the last one removed}.
// A member that is not a job record cannot carry the id and is left alone.
const std::string& deleteSingleSource() {
  // Taking min = max = the score selects only the members at exactly that score. Every one whose
  // id matches is removed; last is the text of the final one, or '' when count is 0.
  static const std::string s = R"lua(
local members = redis.call('zrangebyscore', KEYS[1], ARGV[1], ARGV[1])
local count, last = 0, ''
for _, member in ipairs(members) do
  local ok, job = pcall(cjson.decode, member)
  if ok and type(job) == 'table' and job['id'] == ARGV[2] then
    redis.call('zrem', KEYS[1], member)
    count = count + 1
    last = member
  end
end
return {count, last}
)lua";
  return s;
}

// Keys: the dead set, then the job list of every known name. Args: job-list prefix, now, died at,
// job id. Reply: the number requeued.
const std::string& requeueSingleDeadSource() {
  // ARGV[3] is the died-at score and ARGV[4] the id. count includes only members pushed back to a
  // list, since requeue returns 0 for one parked in the dead set again.
  static const std::string s = requeuePrelude() + R"lua(
local count = 0
for _, member in ipairs(redis.call('zrangebyscore', dead, ARGV[3], ARGV[3])) do
  local job = decode(member)
  if job and job['id'] == ARGV[4] then
    count = count + requeue(member, job)
  end
end
return count
)lua";
  return s;
}

// Keys: as above. Args: job-list prefix, now, batch size. Takes up to one batch of the members
// that died no later than now, lowest score first. Reply: the number requeued. A member that is not
// a job record would otherwise head every batch for good; it moves 5 s ahead unchanged.
const std::string& requeueAllDeadSource() {
  // Members parked again at now+5 lie above this call's upper bound of now. So later calls that
  // pass the same now never pick them up again.
  static const std::string s = requeuePrelude() + R"lua(
local count = 0
for _, member in ipairs(redis.call('zrangebyscore', dead, '-inf', ARGV[2], 'LIMIT', 0, ARGV[3])) do
  local job = decode(member)
  if job then
    count = count + requeue(member, job)
  else
    redis.call('zadd', dead, now + 5, member)
  end
end
return count
)lua";
  return s;
}

// Built once, on first use, and shared by every delete.
const cache::Script& deleteSingleScript() {
  static const cache::Script script(1, deleteSingleSource());
  return script;
}

// Logs the error under key, then returns it, so one expression both records and propagates.
Failure report(std::string_view key, Error e) {
  logError(key, e);
  return fail(std::move(e));
}

// Decimal texts as the heartbeat and status writers produce them: an optional sign (signed fields
// only) and digits, nothing else.
template <typename T>
std::optional<T> parseDecimal(std::string_view s) {
  // A leading '+' is dropped only for signed types and only when something follows it, because
  // from_chars rejects it. So "+5" gives 5 while "+", "", "12 " and "-3" for uint64_t all give
  // nullopt.
  if constexpr (std::is_signed_v<T>) {
    if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Error parseFailure(std::string_view field, std::string_view value) {
  return Error(
      "field " + std::string(field) + ": \"" + std::string(value) + "\" is not a decimal number",
      ErrorCode::kInvalidArgument);
}

// An empty text is no names at all, not one empty name.
std::vector<std::string> splitSorted(std::string_view s) {
  // "b,a" gives {"a","b"}, and "a," gives {"", "a"}, since empty pieces are kept and sorted like
  // any other.
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.emplace_back(
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A reply that must be an array of field/value texts (HGETALL).
Status checkHash(const cache::Reply& r) {
  // An error reply's text becomes the failure. An odd number of elements cannot form field/value
  // pairs.
  if (r.isError()) return fail(r.str);
  if (r.type != cache::Reply::Type::kArray || r.elements.size() % 2 != 0) {
    return fail("unexpected reply type for a hash", ErrorCode::kInternal);
  }
  return {};
}

// Sorting fixes the order of the ids, and with it the order of the pipelined commands built from
// them.
Result<std::vector<std::string>> sortedMembers(cache::RedisConnection& conn,
                                               const std::string& key) {
  auto r = conn.command({"SMEMBERS", key});
  if (!r) return r.error();
  if (r->type != cache::Reply::Type::kArray)
    return fail("unexpected reply type for SMEMBERS", ErrorCode::kInternal);
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  std::sort(out.begin(), out.end());
  return out;
}

// A size above 1 means something follows the opening "{", so every key except the first gets a
// leading comma. The output must already start with "{".
void appendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  appendJsonString(out, key);
  out += ':';
}
void appendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, list[i]);
  }
  out += ']';
}

// The time member first, then the job's members at the same level.
Result<std::string> withTime(std::string_view key, int64_t at, const Job& job) {
  auto text = job.serialize();
  if (!text) return text.error();
  std::string out = "{";
  appendKey(out, key);
  out += std::to_string(at);
  out += ',';
  out.append(*text, 1);
  return out;
}

}  // namespace

// Strings are escaped by appendJsonString; numbers and the name lists are written as bare decimals
// and string arrays.
std::string WorkerPoolHeartbeat::toJson() const {
  std::string out = "{";
  appendKey(out, "worker_pool_id");
  appendJsonString(out, workerPoolId);
  appendKey(out, "started_at");
  out += std::to_string(startedAt);
  appendKey(out, "heartbeat_at");
  out += std::to_string(heartbeatAt);
  appendKey(out, "job_names");
  appendStrings(out, jobNames);
  appendKey(out, "concurrency");
  out += std::to_string(concurrency);
  appendKey(out, "host");
  appendJsonString(out, host);
  appendKey(out, "pid");
  out += std::to_string(pid);
  appendKey(out, "worker_ids");
  appendStrings(out, workerIds);
  out += '}';
  return out;
}

// args_json and checkin are written as JSON strings, not embedded as values.
std::string WorkerObservation::toJson() const {
  std::string out = "{";
  appendKey(out, "worker_id");
  appendJsonString(out, workerId);
  appendKey(out, "is_busy");
  out += isBusy ? "true" : "false";
  appendKey(out, "job_name");
  appendJsonString(out, jobName);
  appendKey(out, "job_id");
  appendJsonString(out, jobId);
  appendKey(out, "started_at");
  out += std::to_string(startedAt);
  appendKey(out, "args_json");
  appendJsonString(out, argsJson);
  appendKey(out, "checkin");
  appendJsonString(out, checkin);
  appendKey(out, "checkin_at");
  out += std::to_string(checkinAt);
  out += '}';
  return out;
}

std::string Queue::toJson() const {
  std::string out = "{";
  appendKey(out, "job_name");
  appendJsonString(out, jobName);
  appendKey(out, "count");
  out += std::to_string(count);
  appendKey(out, "latency");
  out += std::to_string(latency);
  out += '}';
  return out;
}

Result<std::string> toJson(const ScheduledJob& j) {
  return withTime("run_at", j.runAt, j.job);
}
Result<std::string> toJson(const RetryJob& j) {
  return withTime("retry_at", j.retryAt, j.job);
}
Result<std::string> toJson(const DeadJob& j) {
  return withTime("died_at", j.diedAt, j.job);
}

Error errNotDeleted() {
  return Error("nothing deleted", ErrorCode::kNotFound);
}
// Both the code and the exact text must match, so no other kNotFound error passes for "nothing
// deleted".
bool isErrNotDeleted(const Error& e) {
  return e.is(ErrorCode::kNotFound) && e.text() == "nothing deleted";
}
Error errNotRetried() {
  return Error("nothing retried", ErrorCode::kNotFound);
}
bool isErrNotRetried(const Error& e) {
  return e.is(ErrorCode::kNotFound) && e.text() == "nothing retried";
}

// A null clock falls back to the system clock.
Client::Client(std::string ns, cache::RedisPool& pool, timing::ClockPtr clock)
    : ns_(std::move(ns)), pool_(pool), clock_(clock ? std::move(clock) : timing::systemClock()) {}

// One HGETALL per pool id, in a single pipeline. Fields it does not know are skipped. A time,
// concurrency or pid that is not decimal fails the whole call. A pool whose hash is gone comes
// back as an empty array, which leaves an entry holding only its id.
Result<std::vector<WorkerPoolHeartbeat>> Client::workerPoolHeartbeats() const {
  auto conn = pool_.get();
  auto ids = sortedMembers(*conn, redisKeyWorkerPools(ns_));
  if (!ids) return ids.error();
  std::vector<WorkerPoolHeartbeat> out;
  if (ids->empty()) return out;

  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(ids->size());
  for (const auto& id : *ids) cmds.push_back({"HGETALL", redisKeyHeartbeat(ns_, id)});
  auto replies = conn->pipeline(cmds);
  if (!replies) return report("worker_pool_statuses.flush", replies.error());

  out.reserve(ids->size());
  for (size_t i = 0; i < ids->size(); ++i) {
    const auto& r = (*replies)[i];
    if (auto st = checkHash(r); !st) return report("worker_pool_statuses.receive", st.error());
    WorkerPoolHeartbeat hb;
    hb.workerPoolId = (*ids)[i];
    for (size_t f = 0; f + 1 < r.elements.size(); f += 2) {
      const std::string& key = r.elements[f].str;
      const std::string& value = r.elements[f + 1].str;
      bool parsed = true;
      // The ternary picks which field gets the parsed value, so one parse serves both time fields.
      if (key == "heartbeat_at" || key == "started_at") {
        auto n = parseDecimal<int64_t>(value);
        parsed = n.has_value();
        if (parsed) (key == "heartbeat_at" ? hb.heartbeatAt : hb.startedAt) = *n;
      } else if (key == "job_names") {
        hb.jobNames = splitSorted(value);
      } else if (key == "worker_ids") {
        hb.workerIds = splitSorted(value);
      } else if (key == "concurrency") {
        auto n = parseDecimal<uint64_t>(value);
        parsed = n.has_value();
        if (parsed) hb.concurrency = *n;
      } else if (key == "host") {
        hb.host = value;
      } else if (key == "pid") {
        auto n = parseDecimal<int64_t>(value);
        parsed = n.has_value();
        if (parsed) hb.pid = *n;
      }
      if (!parsed) return report("worker_pool_statuses.parse", parseFailure(key, value));
    }
    out.push_back(std::move(hb));
  }
  return out;
}

// Gathers worker ids from every heartbeat in pool order and reads each worker's observation hash
// in one pipeline. isBusy becomes true once the hash has any field; an empty hash leaves only the
// worker id set.
Result<std::vector<WorkerObservation>> Client::workerObservations() const {
  auto heartbeats = workerPoolHeartbeats();
  if (!heartbeats) return report("worker_observations.worker_pool_heartbeats", heartbeats.error());

  std::vector<std::string> workerIds;
  for (const auto& hb : *heartbeats)
    workerIds.insert(workerIds.end(), hb.workerIds.begin(), hb.workerIds.end());
  std::vector<WorkerObservation> out;
  if (workerIds.empty()) return out;

  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(workerIds.size());
  for (const auto& id : workerIds) cmds.push_back({"HGETALL", redisKeyWorkerObservation(ns_, id)});
  auto conn = pool_.get();
  auto replies = conn->pipeline(cmds);
  if (!replies) return report("worker_observations.flush", replies.error());

  out.reserve(workerIds.size());
  for (size_t i = 0; i < workerIds.size(); ++i) {
    const auto& r = (*replies)[i];
    if (auto st = checkHash(r); !st) return report("worker_observations.receive", st.error());
    WorkerObservation ob;
    ob.workerId = workerIds[i];
    for (size_t f = 0; f + 1 < r.elements.size(); f += 2) {
      const std::string& key = r.elements[f].str;
      const std::string& value = r.elements[f + 1].str;
      ob.isBusy = true;
      if (key == "job_name") {
        ob.jobName = value;
      } else if (key == "job_id") {
        ob.jobId = value;
      } else if (key == "args") {
        ob.argsJson = value;
      } else if (key == "checkin") {
        ob.checkin = value;
      } else if (key == "started_at" || key == "checkin_at") {
        auto n = parseDecimal<int64_t>(value);
        if (!n) return report("worker_observations.parse", parseFailure(key, value));
        (key == "started_at" ? ob.startedAt : ob.checkinAt) = *n;
      }
    }
    out.push_back(std::move(ob));
  }
  return out;
}

// Runs two pipelined rounds: LLEN for each known job name, then LINDEX -1 only for lists with
// count > 0. Latency is now minus the enqueuedAt of that tail job: now 1000 and enqueued 940 give
// 60. Empty lists and unparsable tails keep latency 0.
Result<std::vector<Queue>> Client::queues() const {
  auto conn = pool_.get();
  auto names = sortedMembers(*conn, redisKeyKnownJobs(ns_));
  if (!names) return names.error();
  std::vector<Queue> out;
  if (names->empty()) return out;

  std::vector<std::vector<std::string>> lens;
  lens.reserve(names->size());
  for (const auto& name : *names) lens.push_back({"LLEN", redisKeyJobs(ns_, name)});
  auto counts = conn->pipeline(lens);
  if (!counts) return report("client.queues.flush", counts.error());
  out.reserve(names->size());
  for (size_t i = 0; i < names->size(); ++i) {
    const auto& r = (*counts)[i];
    if (r.isError()) return report("client.queues.receive", Error(r.str));
    if (r.type != cache::Reply::Type::kInteger) {
      return report("client.queues.receive",
                    Error("unexpected reply type for LLEN", ErrorCode::kInternal));
    }
    out.push_back(Queue{(*names)[i], r.integer, 0});
  }

  // The tail is where workers take from: its "t" is the age of the next job to run.
  std::vector<size_t> waiting;
  std::vector<std::vector<std::string>> tails;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].count <= 0) continue;
    waiting.push_back(i);
    tails.push_back({"LINDEX", redisKeyJobs(ns_, out[i].jobName), "-1"});
  }
  if (tails.empty()) return out;
  auto oldest = conn->pipeline(tails);
  if (!oldest) return report("client.queues.flush2", oldest.error());

  int64_t now = clock_->nowEpochSeconds();
  for (size_t w = 0; w < waiting.size(); ++w) {
    const auto& r = (*oldest)[w];
    if (r.isError()) return report("client.queues.receive2", Error(r.str));
    // A list that empties between LLEN and LINDEX fails the call instead of reporting latency 0.
    if (r.isNil())
      return report("client.queues.receive2",
                    Error("the list was emptied while it was read", ErrorCode::kNotFound));
    if (r.type != cache::Reply::Type::kBulk) {
      return report("client.queues.receive2",
                    Error("unexpected reply type for LINDEX", ErrorCode::kInternal));
    }
    auto job = Job::parse(r.str);
    if (!job) {
      logError("client.queues.new_job", job.error());
      continue;
    }
    out[waiting[w]].latency = now - job->enqueuedAt;
  }
  return out;
}

// Page 0 counts as page 1, and the offset is (page-1) × kClientPageSize: page 3 with a size of 20
// reads from 40. The reply alternates member and score, and a score must be a plain decimal. ZCARD
// is a separate command, so the count and the members are read at different moments.
Result<JobPage<Client::ZsetMember>> Client::getZsetPage(const std::string& key,
                                                        unsigned page) const {
  if (page == 0) page = 1;
  int64_t offset = (static_cast<int64_t>(page) - 1) * kClientPageSize;
  auto conn = pool_.get();
  auto r = conn->command({"ZRANGEBYSCORE", key, "-inf", "+inf", "WITHSCORES", "LIMIT",
                          std::to_string(offset), std::to_string(kClientPageSize)});
  if (!r) return report("client.get_zset_page.values", r.error());
  if (r->type != cache::Reply::Type::kArray) {
    return report("client.get_zset_page.values",
                  Error("unexpected reply type for ZRANGEBYSCORE", ErrorCode::kInternal));
  }
  if (r->elements.size() % 2 != 0) {
    return report("client.get_zset_page.scan_slice",
                  Error("ScanSlice: length not a multiple of 2", ErrorCode::kInternal));
  }
  JobPage<ZsetMember> out;
  out.jobs.reserve(r->elements.size() / 2);
  for (size_t i = 0; i < r->elements.size(); i += 2) {
    auto& member = r->elements[i];
    const auto& score = r->elements[i + 1];
    auto n = parseDecimal<int64_t>(score.str);
    if (member.type != cache::Reply::Type::kBulk || score.type != cache::Reply::Type::kBulk || !n) {
      return report("client.get_zset_page.scan_slice", parseFailure("score", score.str));
    }
    auto job = Job::parse(member.str);
    if (!job) return report("client.get_zset_page.new_job", job.error());
    out.jobs.push_back(ZsetMember{std::move(member.str), *n, std::move(*job)});
  }
  auto card = conn->command({"ZCARD", key});
  if (!card) return report("client.get_zset_page.int64", card.error());
  if (card->type != cache::Reply::Type::kInteger) {
    return report("client.get_zset_page.int64",
                  Error("unexpected reply type for ZCARD", ErrorCode::kInternal));
  }
  out.count = card->integer;
  return out;
}

namespace {
// Turns raw members into typed ones: setTime copies the score into the type's time field, the job
// is moved, and count is passed on unchanged.
template <typename T, typename Member, typename SetTime>
Result<JobPage<T>> toPage(Result<JobPage<Member>> page, std::string_view key, SetTime setTime) {
  if (!page) return report(key, page.error());
  JobPage<T> out;
  out.count = page->count;
  out.jobs.reserve(page->jobs.size());
  for (auto& m : page->jobs) {
    T t;
    setTime(t, m.score);
    t.job = std::move(m.job);
    out.jobs.push_back(std::move(t));
  }
  return out;
}
}  // namespace

Result<JobPage<ScheduledJob>> Client::scheduledJobs(unsigned page) const {
  return toPage<ScheduledJob>(getZsetPage(redisKeyScheduled(ns_), page),
                              "client.scheduled_jobs.get_zset_page",
                              [](ScheduledJob& j, int64_t at) { j.runAt = at; });
}

Result<JobPage<RetryJob>> Client::retryJobs(unsigned page) const {
  return toPage<RetryJob>(getZsetPage(redisKeyRetry(ns_), page), "client.retry_jobs.get_zset_page",
                          [](RetryJob& j, int64_t at) { j.retryAt = at; });
}

Result<JobPage<DeadJob>> Client::deadJobs(unsigned page) const {
  return toPage<DeadJob>(getZsetPage(redisKeyDead(ns_), page), "client.dead_jobs.get_zset_page",
                         [](DeadJob& j, int64_t at) { j.diedAt = at; });
}

// Removed is true when the script deleted at least one member, and jobBytes holds the text of the
// last one. Only the wrong-type case is logged here; the other two failures are returned without
// logging.
Result<Client::Deleted> Client::deleteZsetJob(const std::string& key, int64_t score,
                                              const std::string& jobId) const {
  auto conn = pool_.get();
  auto r = deleteSingleScript().run(*conn, {key, std::to_string(score), jobId});
  static constexpr std::string_view kNeed2 = "need 2 elements back from redis command";
  // The server's own text stays with the failure, behind the fixed one.
  if (!r) return fail(Error::wrap(kNeed2, r.error()));
  if (r->type != cache::Reply::Type::kArray || r->elements.size() != 2)
    return fail(std::string(kNeed2));
  const auto& count = r->elements[0];
  const auto& text = r->elements[1];
  if (count.type != cache::Reply::Type::kInteger || text.type != cache::Reply::Type::kBulk) {
    return report("client.delete_zset_job.do",
                  Error("unexpected reply types from the delete script", ErrorCode::kInternal));
  }
  return Deleted{count.integer > 0, text.str};
}

Status Client::deleteDeadJob(int64_t diedAt, const std::string& jobId) const {
  auto d = deleteZsetJob(redisKeyDead(ns_), diedAt, jobId);
  if (!d) return d.error();
  return d->removed ? Status() : Status(errNotDeleted());
}

Status Client::deleteRetryJob(int64_t retryAt, const std::string& jobId) const {
  auto d = deleteZsetJob(redisKeyRetry(ns_), retryAt, jobId);
  if (!d) return d.error();
  return d->removed ? Status() : Status(errNotDeleted());
}

// Once the removal succeeds, a unique job's marker is deleted too. The marker key is uniqueKey
// when set, otherwise one built from the name and args; a job that is not unique ends right after
// the removal.
Status Client::deleteScheduledJob(int64_t scheduledFor, const std::string& jobId) const {
  auto d = deleteZsetJob(redisKeyScheduled(ns_), scheduledFor, jobId);
  if (!d) return d.error();
  if (!d->removed) return errNotDeleted();
  auto job = Job::parse(d->jobBytes);
  if (!job) return report("client.delete_scheduled_job.new_job", job.error());
  if (!job->unique) return {};
  // The marker's own key, as the worker that takes a job uses it: a job keyed on a key map has a
  // marker built from that map, not from its arguments.
  std::string key = job->uniqueKey;
  if (key.empty()) {
    auto built = redisKeyUniqueJob(ns_, job->name, job->args);
    if (!built) return report("client.delete_scheduled_job.redis_key_unique_job", built.error());
    key = std::move(*built);
  }
  auto conn = pool_.get();
  auto del = conn->command({"DEL", key});
  if (!del) return report("worker.delete_unique_job.del", del.error());
  return {};
}

// The dead set comes first, then the job list of every name queues() reports. This costs queues()'
// LLEN and LINDEX rounds, and any job whose name is missing here gets parked in the dead set again
// by the script.
Result<std::vector<std::string>> Client::requeueKeys() const {
  auto known = queues();
  if (!known) return report("client.retry_all_dead_jobs.queues", known.error());
  std::vector<std::string> keys;
  keys.reserve(known->size() + 1);
  keys.push_back(redisKeyDead(ns_));
  for (const auto& q : *known) keys.push_back(redisKeyJobs(ns_, q.jobName));
  return keys;
}

// ARGV follows requeueSingleDeadSource: prefix, now, died at, id. A count of 0 gives
// errNotRetried; that includes a match that was parked again because its name was unknown.
Status Client::retryDeadJob(int64_t diedAt, const std::string& jobId) const {
  auto keys = requeueKeys();
  if (!keys) return keys.error();
  const cache::Script script(static_cast<int>(keys->size()), requeueSingleDeadSource());
  std::vector<std::string> keysAndArgs = std::move(*keys);
  keysAndArgs.insert(keysAndArgs.end(),
                     {redisKeyJobsPrefix(ns_), std::to_string(clock_->nowEpochSeconds()),
                      std::to_string(diedAt), jobId});
  auto conn = pool_.get();
  auto r = script.run(*conn, keysAndArgs);
  if (!r) return report("client.retry_dead_job.do", r.error());
  if (r->type != cache::Reply::Type::kInteger) {
    return report("client.retry_dead_job.do",
                  Error("unexpected reply type from the requeue script", ErrorCode::kInternal));
  }
  return r->integer > 0 ? Status() : Status(errNotRetried());
}

Status Client::retryAllDeadJobs() const {
  auto keys = requeueKeys();
  if (!keys) return keys.error();
  const cache::Script script(static_cast<int>(keys->size()), requeueAllDeadSource());
  std::vector<std::string> keysAndArgs = std::move(*keys);
  // One "now" for the whole pass: dead jobs put back 5 s ahead stay out of it.
  keysAndArgs.insert(keysAndArgs.end(),
                     {redisKeyJobsPrefix(ns_), std::to_string(clock_->nowEpochSeconds()),
                      std::to_string(kRequeueAllDeadBatchSize)});
  auto conn = pool_.get();
  // At most kRequeueAllDeadMaxCalls calls of up to kRequeueAllDeadBatchSize members each. The loop
  // ends at the first call that requeues nothing, which includes a batch whose members were all
  // parked again.
  for (int call = 0; call < kRequeueAllDeadMaxCalls; ++call) {
    auto r = script.run(*conn, keysAndArgs);
    if (!r) return report("client.retry_all_dead_jobs.do", r.error());
    if (r->type != cache::Reply::Type::kInteger) {
      return report("client.retry_all_dead_jobs.do",
                    Error("unexpected reply type from the requeue script", ErrorCode::kInternal));
    }
    if (r->integer <= 0) break;
  }
  return {};
}

// One DEL drops the whole dead set; a missing key is not an error.
Status Client::deleteAllDeadJobs() const {
  auto conn = pool_.get();
  auto r = conn->command({"DEL", redisKeyDead(ns_)});
  if (!r) return report("client.delete_all_dead_jobs", r.error());
  return {};
}

}  // namespace corvik::work
