/*
 * Swaps a new program file into place in an order that leaves the old one under its name until the
 * last step. replace_program copies the source into a temporary file while counting and hashing
 * it, has answers_help run that copy, lets keep_current save the old file if asked to, and
 * finishes with a rename. TempFile removes the copy on every return before that rename has
 * succeeded.
 */
#include "updates/program_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace hostdesk::updates {

namespace {

constexpr std::string_view kTarget = "updates";
// One read's worth, 1 MiB, so memory use does not grow with the size of the update.
constexpr std::size_t kCopyPiece = 1 << 20;
// How often a started copy is looked at while it answers "--help".
constexpr std::chrono::milliseconds kExitPoll{5};

using Fd = platform::UniqueFd;

// The temporary file, removed unless it was renamed into place.
struct TempFile {
  std::string path;
  bool kept = false;
  ~TempFile() {
    if (!path.empty() && !kept) ::unlink(path.c_str());
  }
};

// Reads errno, so it has to run before any other call that may change it.
std::string os_error() { return platform::fs::os_error_text(errno); }

// write() may take fewer bytes than offered, so the pointer and the rest move on by what it took.
// An interrupted call is repeated from the same place.
Result<void> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The current program under `kept`: a second name for the same file where
// the file system allows, else a copy.
Result<void> keep_current(const std::filesystem::path& program, const std::filesystem::path& kept) {
  // link() refuses an existing name, so a file kept earlier goes first; that there is none is no
  // error.
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return fail(os_error());
  if (::link(program.c_str(), kept.c_str()) == 0) return {};
  std::error_code ec;
  std::filesystem::copy_file(program, kept, ec);
  if (!ec) return {};
  ::unlink(kept.c_str());
  // The reason sits in ec, so the unlink before this cannot overwrite it as it could errno.
  return fail(platform::fs::error_text(ec));
}

}  // namespace

bool is_update_copy_name(std::string_view name, std::string_view program_name) {
  constexpr std::size_t kPicked = 6;  // the X's of the template
  const std::string prefix = "." + std::string(program_name) + std::string(kUpdateCopyInfix);
  // For a program named "app" the prefix ".app.update-" has 12 characters, so only names of
  // exactly 18 can match.
  if (program_name.empty() || name.size() != prefix.size() + kPicked || !name.starts_with(prefix))
    return false;
  const std::string_view picked = name.substr(prefix.size());
  return std::all_of(picked.begin(), picked.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool answers_help(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  platform::SpawnRequest request;
  request.argv = {file.string(), "--help"};
  request.in = request.out = request.err = platform::SpawnRequest::Stream::null;
  // A group of its own, so a copy that hangs goes with whatever it started.
  request.new_group = true;
  auto started = platform::spawn(request);
  if (!started) {
    log::warn(kTarget, "the new version could not be started", {{"error", started.error()}});
    return false;
  }
  const pid_t pid = *started;
  // The steady clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // With WNOHANG this returns 0 while the copy still runs, and its pid once it has ended and
    // been reaped.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return false;
    // Tested after waitpid, so a copy that has already ended is judged by its status even when the
    // limit has passed. The negative pid addresses the copy's whole group.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // Collects the killed copy so that it does not stay behind as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      log::warn(kTarget, "the new version did not answer --help in time",
                {{"limit_ms", std::to_string(limit.count())}});
      return false;
    }
    std::this_thread::sleep_for(kExitPoll);
  }
  // The exit code has a meaning only after a normal exit; death by a signal is a failure as well.
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok)
    log::warn(kTarget, "the new version failed its --help",
              {{"status", WIFEXITED(status) ? fmt::format("exit {}", WEXITSTATUS(status))
                                            : fmt::format("signal {}", WTERMSIG(status))}});
  return ok;
}

Result<void> replace_program(const ReplaceRequest& request) {
  // A bare file name has an empty parent path, which stands for the current folder.
  const auto folder = request.program.parent_path().empty() ? std::filesystem::path(".")
                                                            : request.program.parent_path();
  TempFile temp;
  // Placed in the program's own folder because rename() cannot cross file systems.
  temp.path =
      (folder / ("." + request.program.filename().string() + std::string(kUpdateCopyInfix) + "XXXXXX"))
          .string();
  // mkostemp writes the picked characters over the X's in this string, so temp.path then holds the
  // real name.
  const int raw = ::mkostemp(temp.path.data(), O_CLOEXEC);
  if (raw < 0) {
    const std::string err = os_error();
    // No file was created, so the destructor must find nothing to remove.
    temp.path.clear();
    return fail(fmt::format("cannot write in {}: {}", folder.string(), err));
  }
  Fd out(raw);
  Fd in(::open(request.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail("the downloaded update cannot be read: " + os_error());

  platform::crypto::Digest digest(platform::crypto::DigestKind::sha256);
  std::uint64_t count = 0;
  std::vector<char> buf(kCopyPiece);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("the downloaded update cannot be read: " + os_error());
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    digest.update(std::string_view(buf.data(), len));
    count += len;
    // Stops before writing the piece that exceeds the promised size, so an overlong source never
    // puts more than that size on disk. The check after the loop turns this into a failure, as it
    // does for a source that is too short.
    if (count > request.size) break;
    if (auto ok = write_all(out.get(), buf.data(), len); !ok)
      return fail(fmt::format("cannot write in {}: {}", folder.string(), ok.error()));
  }
  if (count != request.size || platform::hex_encode(digest.finish()) != request.sha256)
    return fail(std::string(kNoLongerMatches));
  // mkostemp creates the file without execute permission, hence the mode. The sync comes before
  // the rename so that the program's name does not point at unwritten data after a crash, and the
  // close comes before the trial run because Linux refuses to execute a file that is open for
  // writing.
  if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0 || out.close() != 0)
    return fail(fmt::format("cannot write in {}: {}", folder.string(), os_error()));

  if (!answers_help(temp.path, request.start_limit)) return fail(std::string(kDoesNotStart));

  if (!request.keep_previous.empty()) {
    if (auto kept = keep_current(request.program, request.keep_previous); !kept)
      return fail(fmt::format("cannot write in {}: {}", folder.string(), kept.error()));
  }
  // The name changes over in one step, and a process already running the old file keeps it open.
  if (::rename(temp.path.c_str(), request.program.c_str()) != 0) {
    const std::string err = os_error();
    if (!request.keep_previous.empty()) ::unlink(request.keep_previous.c_str());
    return fail(fmt::format("cannot replace {}: {}", request.program.string(), err));
  }
  temp.kept = true;
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the rename itself durable. The swap is already done by now, so a
  // failure here is only logged.
  if (dir.get() < 0 || ::fsync(dir.get()) != 0)
    log::warn(kTarget, "could not sync the program's folder after the update", {{"error", os_error()}});
  return {};
}

}  // namespace hostdesk::updates
