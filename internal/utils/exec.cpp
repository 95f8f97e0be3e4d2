#include "internal/utils/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/corvik_logs/log.h"
#include "internal/utils/fs.h"
#include "internal/utils/interrupt.h"

extern char** environ;

namespace corvik::utils {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error errnoError(const std::string& what, int err) {
  return Error(what + ": " + strerror(err));
}

Result<std::pair<Fd, Fd>> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  return std::make_pair(Fd(fds[0]), Fd(fds[1]));
}

// Starts the program in a process group of its own with a clean signal state; the child gets
// /dev/null as input, the given descriptors as output and error, and nothing else.
Result<pid_t> spawn(const std::string& command, const std::vector<std::string>& args,
                    const std::string& workingDir, int outFd, int errFd,
                    char* const* envp = environ) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errnoError("exec: \"" + command + "\"", rc);
  return pid;
}

// The service's environment with the given variables replaced or added.
std::vector<std::string> childEnvironment(const ChildEnv& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

void killGroup(pid_t pid) {
  kill(-pid, SIGKILL);
}

// Waits until the child has exited without reaping it, so its process group id cannot be reused
// while the watcher may still signal it.
void waitExitedNoReap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

Status reap(pid_t pid, int* exitStatus) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errnoError("wait", errno);
  }
  if (WIFEXITED(status)) {
    if (exitStatus) *exitStatus = WEXITSTATUS(status);
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (exitStatus) *exitStatus = -1;
  if (WIFSIGNALED(status)) {
    return fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return fail("program ended abnormally");
}

Error deadlineError() {
  return Error("context deadline exceeded", ErrorCode::kTimeout);
}

using Clock = std::chrono::steady_clock;

// The runners' one deadline mechanism: a thread that kills the program's process group once the
// deadline has passed and, when asked to, hands each interrupt signal to an action. The program
// must be reaped only after finish(), so its group id cannot be reused while the watch may still
// signal it.
class RunWatch {
 public:
  using InterruptAction = std::function<void(RunWatch&)>;

  // A zero timeout means no deadline. `action`, when set, runs on the watch's thread for each
  // interrupt that arrives before finish(); without it interrupts are not watched.
  RunWatch(std::chrono::nanoseconds timeout, InterruptAction action)
      : deadline_(timeout > std::chrono::nanoseconds::zero() ? Clock::now() + timeout
                                                             : Clock::time_point::max()),
        onInterrupt_(std::move(action)),
        state_(std::make_shared<State>()) {
    if (onInterrupt_) {
      subscription_ = onInterrupt([state = state_] {
        std::lock_guard lock(state->mu);
        if (state->ended) return;
        state->interrupted = true;
        ++state->pendingInterrupts;
        state->cv.notify_all();
      });
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~RunWatch() { finish(); }
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  void started(pid_t pid) {
    std::lock_guard lock(state_->mu);
    state_->pid = pid;
    state_->started = true;
    state_->cv.notify_all();
  }

  // Kills the whole group now, if the program was started.
  void killNow() {
    std::lock_guard lock(state_->mu);
    if (state_->started) killGroup(state_->pid);
  }

  // Stops watching: once the program has exited (and is not yet reaped), or when it never started.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(state_->mu);
      state_->ended = true;
      state_->cv.notify_all();
    }
    thread_.join();
    if (onInterrupt_) removeInterruptCallback(subscription_);
  }

  // Valid after finish().
  bool timedOut() const { return state_->timedOut; }
  bool interrupted() const { return state_->interrupted; }

 private:
  // Shared with the interrupt subscription, which may outlive this object by one call.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    bool started = false;
    pid_t pid = 0;
    int pendingInterrupts = 0;
    bool interrupted = false;
    bool timedOut = false;
  };

  void loop() {
    std::unique_lock lock(state_->mu);
    auto limit = deadline_;
    while (!state_->ended) {
      if (state_->pendingInterrupts > 0) {
        state_->pendingInterrupts = 0;
        lock.unlock();
        onInterrupt_(*this);
        lock.lock();
        continue;
      }
      if (Clock::now() >= limit) {
        if (!state_->started) {
          state_->cv.wait(lock);  // the start notifies
          continue;
        }
        state_->timedOut = true;
        killGroup(state_->pid);
        limit = Clock::time_point::max();
        continue;
      }
      if (limit == Clock::time_point::max()) {
        state_->cv.wait(lock);
      } else {
        state_->cv.wait_until(lock, limit);
      }
    }
  }

  const Clock::time_point deadline_;
  const InterruptAction onInterrupt_;
  std::shared_ptr<State> state_;
  uint64_t subscription_ = 0;
  std::thread thread_;
};

// The output file and the lines the two readers hand it, one whole line at a time.
class RunOutput {
 public:
  explicit RunOutput(const ExecOperation& op) : op_(op) {}

  void open() {
    if (!createDirIfNotExists(op_.logsOutDir).ok()) return;
    std::string path = (std::filesystem::path(op_.logsOutDir) / op_.logsOutFileName).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      log::error()
          .str(op_.logsIdKey, op_.logsIdValue)
          .err(errnoError("open " + path, errno))
          .msg("Cannot create outfile " + path);
      return;
    }
    fchmod(fd, 0600);
    file_.reset(fd);
  }

  void line(std::string_view prefix, std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::string msg;
    msg.reserve(prefix.size() + 2 + text.size() + 1);
    msg.append(prefix).append(": ").append(text);
    log::info().str(op_.logsIdKey, op_.logsIdValue).msg(msg);
    msg += '\n';
    std::lock_guard lock(mu_);
    buffer_ += msg;
    if (buffer_.size() >= kLogsOutputBufferSize) flushLocked("Cannot write to log file.");
  }

  void flush() {
    std::lock_guard lock(mu_);
    flushLocked("Cannot flush to log file.");
  }

 private:
  void flushLocked(const char* failureMessage) {
    if (file_.get() < 0) {
      buffer_.clear();
      return;
    }
    size_t off = 0;
    while (off < buffer_.size()) {
      ssize_t n = ::write(file_.get(), buffer_.data() + off, buffer_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::error()
            .str(op_.logsIdKey, op_.logsIdValue)
            .err(errnoError("write", errno))
            .msg(failureMessage);
        break;
      }
      off += static_cast<size_t>(n);
    }
    buffer_.clear();
  }

  const ExecOperation& op_;
  std::mutex mu_;
  Fd file_;
  std::string buffer_;  // guarded by mu_
};

// Reads one stream to its end, handing over each line; a line longer than kMaxLineLength is
// handed over in pieces so the child is never held up by a full pipe.
void readLines(int fd, std::string_view prefix, RunOutput& out) {
  std::string pending;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      out.line(prefix, std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= kMaxLineLength) {
      out.line(prefix, std::string_view(pending).substr(0, kMaxLineLength));
      pending.erase(0, kMaxLineLength);
    }
  }
  if (!pending.empty()) out.line(prefix, pending);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

}  // namespace

Error interruptedError() {
  return Error("interrupted", ErrorCode::kInterrupted);
}
bool isInterrupted(const Error& e) {
  return e.is(ErrorCode::kInterrupted);
}

Status execWithLiveLogs(const ExecOperation& op) {
  log::debug()
      .str(op.logsIdKey, op.logsIdValue)
      .msg(op.workingDir + ": " + op.commandName + " " + joined(op.arguments) +
           "\n\tLogs will be in " + op.logsOutDir);

  auto outPipe = makePipe();
  if (!outPipe.ok()) {
    log::error().str(op.logsIdKey, op.logsIdValue).err(outPipe.error()).msg("Cannot get stdout");
    return outPipe.error();
  }
  auto errPipe = makePipe();
  if (!errPipe.ok()) {
    log::error().str(op.logsIdKey, op.logsIdValue).err(errPipe.error()).msg("Cannot get stderr");
    return errPipe.error();
  }

  RunWatch watch(op.timeout, [&op](RunWatch& w) {
    log::warn().str(op.logsIdKey, op.logsIdValue).msg("Interrupt received");
    if (op.onInterrupted) {
      w.killNow();
      op.onInterrupted();
    }
  });

  auto pid = spawn(op.commandName, op.arguments, op.workingDir, outPipe->second.get(),
                   errPipe->second.get());
  outPipe->second.reset();
  errPipe->second.reset();
  if (!pid.ok()) {
    watch.finish();
    log::error().str(op.logsIdKey, op.logsIdValue).err(pid.error()).msg("Cannot start cmd");
    return pid.error();
  }
  watch.started(*pid);

  RunOutput output(op);
  output.open();
  std::thread errReader([&] { readLines(errPipe->first.get(), "err", output); });
  readLines(outPipe->first.get(), "out", output);
  errReader.join();
  output.flush();

  waitExitedNoReap(*pid);
  watch.finish();
  Status exited = reap(*pid, nullptr);

  if (watch.timedOut()) {
    Error e = deadlineError();
    log::error().str(op.logsIdKey, op.logsIdValue).err(e).msg("Operation timed out");
    return e;
  }
  if (watch.interrupted()) {
    log::error().str(op.logsIdKey, op.logsIdValue).msg("Operation interrupted, will retry");
    return interruptedError();
  }
  if (!exited.ok()) {
    log::error().str(op.logsIdKey, op.logsIdValue).err(exited.error()).msg("Operation error");
    return exited;
  }
  return {};
}

Result<CombinedResult> runCombined(const std::string& command, const std::vector<std::string>& args,
                                   const std::string& workingDir, std::chrono::nanoseconds timeout,
                                   std::string* output, const ChildEnv& env) {
  auto pipe = makePipe();
  if (!pipe.ok()) return pipe.error();
  std::vector<std::string> envText = childEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  RunWatch watch(timeout, nullptr);
  auto pid = spawn(command, args, workingDir, pipe->second.get(), pipe->second.get(), envp.data());
  pipe->second.reset();
  if (!pid.ok()) return pid.error();
  watch.started(*pid);

  CombinedResult result;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(pipe->first.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  if (output) *output = result.output;
  waitExitedNoReap(*pid);
  watch.finish();
  Status exited = reap(*pid, &result.exitStatus);
  if (watch.timedOut()) return deadlineError();
  if (!exited.ok()) return exited.error();
  return result;
}

}  // namespace corvik::utils
