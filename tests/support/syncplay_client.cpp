/*
 * Runs the stock Syncplay client with mpv as a child process for tests. The constructor writes a
 * private configuration and starts the client; tests then type commands through its stdin, read
 * its output from a log file and query mpv over a JSON socket. That socket is opened on first use
 * and reopened after a failure. stop() ends the whole process group and reaps the child, and the
 * destructor calls it as well.
 */
#include "support/syncplay_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "support/wait_for.h"

extern char** environ;

namespace hostdesk::test {
namespace fs = std::filesystem;

namespace {

// Runs a command to completion with output discarded; returns its exit code.
int run_quiet(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // exec needs an array of pointers ending in null; the strings themselves stay owned by argv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, as a failed fork does; 127 means the command could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool make_test_media(const fs::path& out, int seconds) {
  // mpv generates the picture itself, so no sample file is needed. At 5 frames a second, 10
  // seconds make 50 small frames.
  const std::string src = "av://lavfi:testsrc=duration=" + std::to_string(seconds) + ":size=160x120:rate=5";
  return run_quiet({"mpv", "--no-config", src, "--o=" + out.string(), "--of=matroska", "--ovc=mpeg4",
                    "--no-audio"}) == 0 &&
         fs::exists(out);
}

SyncplayClient::SyncplayClient(SyncplayClientOptions opts) : opts_(std::move(opts)) {
  fs::create_directories(opts_.dir / ".config");
  log_path_ = opts_.dir / "client.log";
  sock_path_ = opts_.dir / "mpv.sock";
  {
    // Start ready and unpause at once, so the readiness gate never holds a
    // client back; look for the media next to the given file. Shared
    // playlists stay off: two clients joining an empty room at once both
    // publish their file and both reload it on the other's switch, and a
    // toggle sent while mpv reloads is lost in the stock client.
    std::ofstream ini(opts_.dir / ".config" / "syncplay.ini");
    ini << "[client_settings]\n"
        << "unpauseAction = Always\n"
        << "readyAtStart = True\n"
        << "sharedPlaylistEnabled = False\n"
        << "mediaSearchDirectories = [\"" << opts_.media.parent_path().string() << "\"]\n"
        << "[general]\n"
        << "checkForUpdatesAutomatically = False\n";
  }
  std::string pythonpath;
  if (opts_.ca_pem) {
    // The client trusts only certifi.where(); a stand-in module first on
    // PYTHONPATH points it at the test CA.
    fs::create_directories(opts_.dir / "py" / "certifi");
    // The temporary stream is closed at the end of the statement, so the module is on disk before
    // the client starts.
    std::ofstream(opts_.dir / "py" / "certifi" / "__init__.py")
        << "def where():\n    return \"" << opts_.ca_pem->string() << "\"\n";
    pythonpath = (opts_.dir / "py").string();
  }

  int pipe_fds[2];
  // Close-on-exec keeps the client from inheriting the pipe's write end, which would stop it from
  // seeing end of input once the test closes its own. The copy that dup2 puts on descriptor 0 does
  // not carry the flag and survives.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // Taken before the fork so that the child can tell whether its parent is still the same.
  const pid_t parent = ::getpid();
  const std::string home = opts_.dir.string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // Without the display variables the client cannot open a window on the developer's desktop.
    // The home, configuration and Python path entries are removed so that the values added below
    // are not duplicates.
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("HOME=") ||
        v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("PYTHONPATH=") || v.starts_with("SSL_CERT_FILE="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env.push_back("PYTHONUNBUFFERED=1");
  if (!pythonpath.empty()) env.push_back("PYTHONPATH=" + pythonpath);
  const std::vector<std::string> argv = {"syncplay",
                                         "--no-gui",
                                         "--no-store",
                                         "-a",
                                         "127.0.0.1:" + std::to_string(opts_.port),
                                         "-n",
                                         opts_.name,
                                         "-r",
                                         opts_.room,
                                         "--player-path",
                                         "/usr/bin/mpv",
                                         opts_.media.string(),
                                         "--",
                                         "--input-ipc-server=" + sock_path_.string(),
                                         "--vo=null",
                                         "--ao=null",
                                         "--force-window=no"};

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is sent only for a parent that dies after prctl. If the parent was already
    // gone, its pid no longer matches and the child leaves by itself.
    if (::getppid() != parent) ::_exit(1);
    // Both output streams go to one file, emptied at each start, which the log methods read.
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(pipe_fds[0], 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execvpe("syncplay", args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  if (pid < 0) {
    ::close(pipe_fds[1]);
    return;
  }
  ::setpgid(pid, pid);
  // Parent and child both set the process group, so it exists whichever runs first, and stop() can
  // signal the client and mpv together.
  pid_ = pid;
  stdin_fd_ = pipe_fds[1];
}

SyncplayClient::~SyncplayClient() { stop(); }

bool SyncplayClient::command(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  const std::string l = line + "\n";
  // A partial write counts as failure, although part of the line may have reached the client.
  return ::write(stdin_fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

std::string SyncplayClient::log() const { return Sandbox::read(log_path_); }

bool SyncplayClient::wait_log(const std::string& text, std::chrono::milliseconds timeout) const {
  // Reads the whole log again on each try, so text that was written before the call also matches.
  return wait_for([&] { return log().find(text) != std::string::npos; }, timeout,
                  std::chrono::milliseconds(50));
}

std::size_t SyncplayClient::log_count(const std::string& text) const {
  const std::string l = log();
  std::size_t n = 0;
  // Continues after each match, so overlaps are not counted: "aa" occurs twice in "aaaa".
  for (auto pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + text.size())) ++n;
  return n;
}

bool SyncplayClient::connect_ipc() {
  if (ipc_fd_ >= 0) return true;
  // mpv creates the socket some time after the client starts, so early calls fail and the caller
  // has to try again.
  if (!fs::exists(sock_path_)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is left over, so the path stays terminated.
  std::strncpy(a.sun_path, sock_path_.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  ipc_fd_ = fd;
  return true;
}

std::optional<nlohmann::json> SyncplayClient::ipc_request(nlohmann::json command) {
  if (!connect_ipc()) return std::nullopt;
  // Each request has a new id, so a late reply to an earlier one is not taken for this answer.
  const int id = next_request_++;
  const std::string msg = nlohmann::json{{"command", std::move(command)}, {"request_id", id}}.dump() + "\n";
  if (::send(ipc_fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
    ::close(ipc_fd_);
    ipc_fd_ = -1;
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Handles every complete line already received before waiting for more; an unfinished line
    // stays in the buffer. Events and replies with other ids are discarded, so they cannot be read
    // later.
    for (auto pos = ipc_buf_.find('\n'); pos != std::string::npos; pos = ipc_buf_.find('\n')) {
      const std::string line = ipc_buf_.substr(0, pos);
      ipc_buf_.erase(0, pos + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("request_id", -1) == id) return j;
    }
    pollfd p{ipc_fd_, POLLIN, 0};
    // Waits at most 200 ms at a time so that the five-second deadline is checked even when mpv is
    // silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(ipc_fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(ipc_fd_);
      // Marks the connection as closed so that the next request opens a new one.
      ipc_fd_ = -1;
      return std::nullopt;
    }
    ipc_buf_.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<nlohmann::json> SyncplayClient::mpv_property(const std::string& name) {
  auto reply = ipc_request(nlohmann::json::array({"get_property", name}));
  // mpv reports "success" in the error field when a request worked; an unavailable property gives
  // none here.
  if (!reply || reply->value("error", "") != "success" || !reply->contains("data")) return std::nullopt;
  return (*reply)["data"];
}

bool SyncplayClient::wait_property(const std::string& name,
                                   const std::function<bool(const nlohmann::json&)>& pred,
                                   std::chrono::milliseconds timeout) {
  return wait_for(
      [&] {
        // No answer counts as not yet, so this may be called before mpv is up. One try can itself
        // take up to five seconds if mpv does not reply.
        auto v = mpv_property(name);
        return v && pred(*v);
      },
      timeout, std::chrono::milliseconds(100));
}

// True means that mpv replied, even if the reply reports an error.
bool SyncplayClient::mpv_command(const nlohmann::json& command) { return ipc_request(command).has_value(); }

void SyncplayClient::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (pid_ <= 0) return;
  // mpv's quit makes the client exit (with 134, which is harmless).
  ipc_request(nlohmann::json::array({"quit"}));
  if (ipc_fd_ >= 0) ::close(ipc_fd_);
  ipc_fd_ = -1;
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  int status = 0;
  // A successful waitpid also reaps the client. The group is killed afterwards in either case,
  // because mpv may outlive it.
  const bool exited = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                               std::chrono::seconds(5), std::chrono::milliseconds(20));
  ::kill(-pid_, SIGKILL);
  // Needed only if the client had not ended in time; after the kill this wait collects it, so no
  // zombie remains.
  if (!exited) ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace hostdesk::test
