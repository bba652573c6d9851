/*
 * Sets up a fake Jellyfin program for tests, as an installed tree, as archive entries or as a
 * running process. Tests steer it through a JSON file in its config folder or, once it runs, by a
 * POST to /fake/script. Its starts, requests and child pid are read back from files in its log
 * folder. FakeJellyfinServer ties these together: it writes the folders and settings, forks the
 * program, waits for its port, and kills it at the end.
 */
#include "support/fake_jellyfin.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>

#include "support/sandbox.h"
#include "support/wait_for.h"

namespace hostdesk::test {

namespace fs = std::filesystem;

namespace {

std::vector<nlohmann::json> read_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Lines that don't parse are skipped, so a last line still being written does no harm. A
    // missing file gives an empty list.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

fs::path fake_jellyfin_program() { return HOSTDESK_FAKE_JELLYFIN_PATH; }

jellyfin::installer::Installed install_fake_jellyfin(const fs::path& version_dir, bool with_ffmpeg) {
  jellyfin::installer::Installed rec;
  rec.version = "12.1";
  rec.ffmpeg_version = "8.1.3-1";
  rec.exe = version_dir / "server/jellyfin/jellyfin";
  rec.web = version_dir / "server/jellyfin/jellyfin-web";
  fs::create_directories(rec.exe.parent_path());
  fs::create_directories(rec.web);
  // Overwriting lets a test install into the same folder again.
  fs::copy_file(fake_jellyfin_program(), rec.exe, fs::copy_options::overwrite_existing);
  fs::permissions(rec.exe, fs::perms(0755));
  std::ofstream(rec.web / "index.html") << "<html></html>";
  // Without ffmpeg, rec.ffmpeg stays unset although ffmpeg_version is filled in. The script
  // written here only exits with success.
  if (with_ffmpeg) {
    rec.ffmpeg = version_dir / "ffmpeg/jellyfin-ffmpeg/ffmpeg";
    fs::create_directories(rec.ffmpeg->parent_path());
    std::ofstream(*rec.ffmpeg) << "#!/bin/sh\nexit 0\n";
    fs::permissions(*rec.ffmpeg, fs::perms(0755));
  }
  return rec;
}

std::vector<ArchiveEntry> fake_jellyfin_server_entries() {
  // The paths match those install_fake_jellyfin() creates below "server".
  return {
      {.name = "jellyfin/jellyfin", .data = Sandbox::read(fake_jellyfin_program()), .mode = 0755},
      {.name = "jellyfin/jellyfin-web/index.html", .data = "<html></html>"},
  };
}

void configure_fake_jellyfin(const fs::path& config_dir, const nlohmann::json& modes) {
  fs::create_directories(config_dir);
  std::ofstream(config_dir / "fake-jellyfin.json") << modes.dump();
}

std::vector<nlohmann::json> fake_jellyfin_starts(const fs::path& log_dir) {
  return read_lines(log_dir / "fake-jellyfin-starts.jsonl");
}

std::vector<nlohmann::json> fake_jellyfin_requests(const fs::path& log_dir) {
  return read_lines(log_dir / "fake-jellyfin-requests.jsonl");
}

std::optional<pid_t> fake_jellyfin_child(const fs::path& log_dir) {
  std::ifstream in(log_dir / "fake-jellyfin-child.pid");
  pid_t pid = 0;
  // Zero and negative numbers are refused because kill() would take them as process groups, not as
  // one process.
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

namespace {

// Tests only that something accepts a connection on the port; no request is sent, so none has to
// be answered.
bool answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

FakeJellyfinServer::FakeJellyfinServer(const fs::path& jellyfin_folder, std::uint16_t port,
                                       const nlohmann::json& modes)
    : folder_(jellyfin_folder), port_(port) {
  for (const char* sub : {"data", "config", "cache", "log", "web"}) fs::create_directories(folder_ / sub);
  // The port reaches the program through this file and not through an argument, so it has to be
  // written before the fork.
  std::ofstream(folder_ / "config" / "network.xml")
      << "<NetworkConfiguration><InternalHttpPort>" << port << "</InternalHttpPort></NetworkConfiguration>\n";
  configure_fake_jellyfin(folder_ / "config", modes);
  const std::string program = fake_jellyfin_program().string();
  std::vector<std::string> args = {program,
                                   "--datadir", (folder_ / "data").string(),
                                   "--configdir", (folder_ / "config").string(),
                                   "--cachedir", (folder_ / "cache").string(),
                                   "--logdir", (folder_ / "log").string(),
                                   "--webdir", (folder_ / "web").string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Everything that allocates is done before the fork. The child of a process with several
    // threads may make only async-signal-safe calls until execv.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // A failed fork or a port that stays silent leaves ready_ false and doesn't throw, so the test
  // has to check it.
  ready_ = pid_ > 0 && wait_for([&] { return answers(port_); });
}

FakeJellyfinServer::~FakeJellyfinServer() {
  // After a failed fork pid_ is -1, and kill() with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // The wait reaps the child, which would otherwise stay as a zombie until the test program
    // ends.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::vector<nlohmann::json> FakeJellyfinServer::requests(const std::string& path_prefix) const {
  std::vector<nlohmann::json> out;
  for (auto& r : fake_jellyfin_requests(folder_ / "log")) {
    // rfind from position 0 matches only at the start: "/Users" finds "/Users/1" but not
    // "/x/Users". An empty prefix finds all requests.
    if (r.value("path", "").rfind(path_prefix, 0) == 0) out.push_back(std::move(r));
  }
  return out;
}

bool FakeJellyfinServer::script(const nlohmann::json& more) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // Limits each receive to five seconds, so a silent server can't hang the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string body = more.dump();
    const std::string out = "POST /fake/script HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
      char buf[512];
      // Reads until the server closes, as the request asks with "Connection: close"; a time-out
      // ends the loop too.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Failures to connect or send leave answer empty, so they end here as false like any status but
  // 204.
  return answer.rfind("HTTP/1.1 204", 0) == 0;
}

bool process_gone(pid_t pid) {
  // Signal 0 is not delivered; it only checks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the program name in brackets, which may itself contain ")", so the
  // last one counts. In "42 (a b) Z 1" it is at 7 and the state at 9. A zombie counts as gone, and
  // so does a file that vanished since the kill check, whose text is empty.
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

}  // namespace hostdesk::test
