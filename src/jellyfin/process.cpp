/*
 * Runs Jellyfin as a child in a process group of its own, passes its output to the log and ends it
 * again. spawn() has one long-lived thread do the fork, learns of exec errors through a pipe and
 * starts a reader for each output stream. The shared State records whether the child was collected
 * and with what status; its mutex keeps callers from collecting it twice. stop() first asks
 * through Jellyfin's API, then wait_or_kill() goes from SIGTERM to SIGKILL and clears what is left
 * of the group.
 */
#include "jellyfin/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"
#include "platform/spawn.h"
#include "platform/utf8.h"

extern char** environ;

namespace hostdesk::jellyfin::process {

namespace asio = boost::asio;
using namespace hostdesk::platform::awaitable_operators;

namespace {

// How often the exit is looked for when the kernel offers no pidfd.
constexpr std::chrono::milliseconds kExitPoll{50};

// The one thread every child is forked from, for the life of the program:
// the parent-death signal follows the thread that forked, not the process.
class ForkThread {
 public:
  static ForkThread& get() {
    static ForkThread* t = new ForkThread();  // never destroyed, like the children's parent thread
    return *t;
  }
  // Blocks the caller until the job has run, which is why the queue may hold a reference to the
  // local `task`; an exception from `f` reaches the caller through the future. Calling it from
  // within a job would wait forever, as the one thread is busy with that job.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  // The loop has no exit: if this thread ended, the kernel would send the children their
  // parent-death signal.
  ForkThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // The job runs after the lock is released, so other callers can queue theirs during a
        // fork.
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// The pointers lead into the strings of `v`, which must outlive the result and stay unchanged;
// execve needs the closing null.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool contains(std::string_view line, std::string_view marker) {
  return line.find(marker) != std::string_view::npos;
}

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A negative `pid` means failure, with the errno in `error`. Otherwise `out` and `err` are the
// read ends of the child's output pipes, and the receiver has to close them.
struct Started {
  pid_t pid = -1;
  int error = 0;
  int out = -1;
  int err = -1;
};

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// Runs on the fork thread. Only async-signal-safe calls after the fork.
Started fork_exec(std::vector<std::string>& args, std::vector<std::string>& env, const std::string& workdir) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  // The flag closes these descriptors at the exec. The copies dup2 makes as 1 and 2 do not carry
  // it, so the child's output stays connected.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    const int e = errno;
    close_all({out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], report[0], report[1]});
    return {.error = e};
  }
  // Both arrays are built before the fork, since the child must not allocate memory: another
  // thread may have held the allocator's lock at that moment.
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The child leads a group whose id is its own pid, and each later kill on the negative pid
  // relies on that. The parent waits on the report pipe below, so the group exists before anyone
  // signals it.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the program died before the request took hold
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Nothing else of the program's: the report pipe closes at the exec.
    platform::close_inherited_descriptors(report[1]);
    // An empty `workdir` keeps the current folder. execve returns only on failure, so the lines
    // below serve a failed chdir and a failed exec alike.
    if (workdir.empty() || ::chdir(workdir.c_str()) == 0) ::execve(argv[0], argv.data(), envp.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  const int fork_errno = errno;
  // The parent has to drop its write ends, or the read below and the output readers would never
  // see the end of their pipes.
  close_all({out_pipe[1], err_pipe[1], report[1]});
  if (pid < 0) {
    close_all({out_pipe[0], err_pipe[0], report[0]});
    return {.error = fork_errno};
  }
  // The report pipe closes at the exec (success) or carries the child's errno.
  int child_error = 0;
  ssize_t got;
  do got = ::read(report[0], &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means the exec did not happen; the child is about to exit, and waiting for it here
  // leaves no zombie. No bytes at all mean that the program was started.
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    close_all({out_pipe[0], err_pipe[0]});
    return {.error = child_error};
  }
  return {.pid = pid, .out = out_pipe[0], .err = err_pipe[0]};
}

}  // namespace

// Markers count anywhere in the line, the most severe first. A line without one, such as the later
// lines of a stack trace, is logged as info.
log::Level level_of(std::string_view line) {
  if (contains(line, "[ERR]") || contains(line, "[FTL]")) return log::Level::error;
  if (contains(line, "[WRN]")) return log::Level::warn;
  if (contains(line, "[DBG]") || contains(line, "[VRB]")) return log::Level::debug;
  return log::Level::info;
}

std::vector<std::string> arguments(const installer::Installed& rec, const JellyfinFolders& f) {
  std::vector<std::string> a = {rec.exe.string(),  "--datadir",  f.data.string(),  "--configdir",
                                f.config.string(), "--cachedir", f.cache.string(), "--logdir",
                                f.log.string(),    "--webdir",   rec.web.string()};
  if (rec.ffmpeg) {
    a.emplace_back("--ffmpeg");
    a.push_back(rec.ffmpeg->string());
  }
  return a;
}

std::vector<std::string> environment(char** env) {
  constexpr std::string_view kTelemetry = "DOTNET_CLI_TELEMETRY_OPTOUT=";
  std::vector<std::string> out;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // An inherited telemetry entry is dropped as well, so the one added at the end is the only
    // one.
    if (kv.starts_with(kOwnVariablePrefix) || kv.starts_with(kTelemetry)) continue;
    out.emplace_back(kv);
  }
  out.push_back(std::string(kTelemetry) + "1");
  return out;
}

// A normal exit with code 3 gives "exit status: 3", a kill gives "signal: 9 (SIGKILL)". Signals
// without an abbreviation, such as real-time ones, get the number alone.
std::string status_text(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(st)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status {}", st);
}

// From "a\r\nb\nc" it emits "a" and "b" and leaves "c" in `data` for the next read. The views
// given to `emit` point into `data` and hold only during the call.
void take_lines(std::string& data, const std::function<void(std::string_view)>& emit) {
  std::size_t start = 0;
  for (auto nl = data.find('\n'); nl != std::string::npos; nl = data.find('\n', start)) {
    std::string_view line(data.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    emit(line);
    start = nl + 1;
  }
  data.erase(0, start);
  // Output without a newline would otherwise grow the buffer without limit, so an overlong line is
  // emitted in pieces.
  if (data.size() > kMaxLine) {
    emit(std::string_view(data).substr(0, kMaxLine));
    data.erase(0, kMaxLine);
  }
}

void log_line(std::string_view raw) {
  std::string line = platform::is_valid_utf8(raw) ? std::string(raw) : platform::lossy_utf8(raw);
  while (!line.empty() && is_trailing_space(line.back())) line.pop_back();
  if (line.empty()) return;
  log::write(level_of(line), kServerTarget, line);
}

namespace {

// Reads one output stream to its end; a line that is not UTF-8 is logged
// with replacement characters and reading goes on.
platform::Task<void> pump_output(std::shared_ptr<asio::posix::stream_descriptor> pipe) {
  std::string pending;
  std::array<char, 8192> buf{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    pending.append(buf.data(), n);
    // Lines are taken before the error is looked at, so bytes that arrived are logged even when
    // the stream ends. The end comes once all holders of the write end have closed it, helpers
    // started by Jellyfin included.
    take_lines(pending, log_line);
    if (ec) break;
  }
  // A last line without a newline is still pending here.
  log_line(pending);
  pipe->close();
}

}  // namespace

struct Process::State {
  explicit State(asio::any_io_executor ex) : pidfd(ex) {}
  asio::posix::stream_descriptor pidfd;
  mutable std::mutex mutex;
  bool reaped = false;
  int wait_status = 0;
};

Result<std::shared_ptr<Process>> Process::spawn(const installer::Installed& rec, const JellyfinFolders& f,
                                                asio::any_io_executor ex) {
  auto args = arguments(rec, f);
  auto env = environment(environ);
  // A bare program name has no parent path; the empty text then tells fork_exec not to change
  // folders.
  const std::string workdir = rec.exe.has_parent_path() ? rec.exe.parent_path().string() : std::string();
  const Started started = ForkThread::get().run([&] { return fork_exec(args, env, workdir); });
  if (started.pid < 0) return fail(platform::fs::os_error_text(started.error));

  auto state = std::make_shared<State>(ex);
  // The child has not been waited for yet, so its pid cannot have passed to another process. If
  // the call fails, the descriptor stays closed and exit_text() polls.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
  if (pidfd >= 0) state->pidfd.assign(pidfd);
  // From here the stream descriptors own the pipe ends and close them.
  auto out = std::make_shared<asio::posix::stream_descriptor>(ex, started.out);
  auto err = std::make_shared<asio::posix::stream_descriptor>(ex, started.err);
  platform::spawn_detached(ex, pump_output(std::move(out)), kProcessTarget);
  platform::spawn_detached(ex, pump_output(std::move(err)), kProcessTarget);
  log::info(kProcessTarget, "Jellyfin started", {{"pid", static_cast<std::int64_t>(started.pid)}});
  return std::shared_ptr<Process>(new Process(std::move(state), started.pid));
}

// Kills the whole group without any grace and then blocks until the child is collected, so no
// zombie stays behind; a graceful end needs wait_or_kill() beforehand.
Process::~Process() {
  std::lock_guard lock(state_->mutex);
  ::kill(-pid_, SIGKILL);
  if (!state_->reaped) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    state_->reaped = true;
  }
}

// Tells only what was already collected: a child that has ended still counts as running until
// exit_text() or the destructor waits for it.
bool Process::exited() const {
  std::lock_guard lock(state_->mutex);
  return state_->reaped;
}

// The status is stored, so calls after the exit return the same text at once. WNOHANG keeps the
// lock from being held while the child runs.
platform::Task<std::string> Process::exit_text() {
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->reaped) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          state->reaped = true;
          state->wait_status = st;
        }
      }
      if (state->reaped) co_return status_text(state->wait_status);
    }
    // A pidfd becomes readable when its process ends; the loop then goes round once more to
    // collect the status.
    if (state->pidfd.is_open()) {
      boost::system::error_code ec;
      co_await state->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
      // A cancelled wait must leave the loop, or the next round would begin another wait and the
      // cancellation would be lost.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    } else {
      co_await platform::sleep_for(kExitPoll);
    }
  }
}

void Process::kill_leftovers() {
  std::lock_guard lock(state_->mutex);
  // Signal 0 sends nothing and only tests whether the group still has a member. A group can
  // outlive its leader, for instance through an ffmpeg run it started.
  if (::kill(-pid_, 0) == 0) {
    log::warn(kProcessTarget, "killing what Jellyfin left running",
              {{"group", static_cast<std::int64_t>(pid_)}});
    ::kill(-pid_, SIGKILL);
  }
}

platform::Task<void> Process::wait_or_kill(std::chrono::milliseconds grace, const platform::Clock& clock) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped) ::kill(-pid_, SIGTERM);
  }
  bool gone = exited();
  // A grace of zero skips the wait and goes straight to SIGKILL.
  if (!gone && grace.count() > 0) {
    auto waited = co_await (exit_text() || platform::sleep_for(clock, grace));
    // Index 0 means exit_text() finished first, index 1 that the grace ran out.
    gone = waited.index() == 0;
  }
  if (!gone) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->reaped) ::kill(-pid_, SIGKILL);
    }
    (void)co_await exit_text();
  }
  kill_leftovers();
  log::info(kProcessTarget, "Jellyfin stopped");
}

}  // namespace hostdesk::jellyfin::process

namespace hostdesk::jellyfin {

platform::Task<void> stop(process::Process& proc, JellyfinHosting& hosting, const platform::Clock& clock) {
  hosting.update([](JellyfinStatus& s) { s.phase = kPhaseStopping; });
  if (auto api = hosting.api()) {
    // This client gets its own time limit, so an unresponsive server cannot hold up the stop for
    // longer. The reply is ignored, because wait_or_kill() ends the process whatever the answer,
    // and its grace starts only after the request.
    const api::JellyfinApi bounded(api->port(), api->device_id(), api->token(), kShutdownRequestLimit);
    auto req = bounded.request("POST", "/System/Shutdown");
    std::string action = "shutdown";
    (void)co_await bounded.send(std::move(req), std::move(action));
  }
  co_await proc.wait_or_kill(kStopGrace, clock);
}

}  // namespace hostdesk::jellyfin
