#include "jellyfin/start_checks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/fs.h"

namespace hostdesk::jellyfin {

namespace fs = std::filesystem;

namespace {

// /proc/net/tcp's state number for LISTEN.
constexpr std::string_view kListenState = "0A";

// The error of a bind to all addresses of `family` on `port`, 0 when it
// worked (the socket is closed again at once).
int bind_error(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int one = 1;
  const int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = 0;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The inodes of the sockets listening on `port`, from one /proc/net table;
// false when the table cannot be read.
bool listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& out) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (state != kListenState) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned value = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    auto [end, ec] = std::from_chars(first, last, value, 16);
    if (ec != std::errc{} || end != last || value != port) continue;
    out.insert(inode);
  }
  return true;
}

// The process group of process `pid` (from /proc/<pid>/stat), or -1.
pid_t group_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  std::getline(in, text);
  // "pid (name) state ppid pgrp ...": the name may hold spaces and brackets.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = -1;
  if (!(rest >> state >> ppid >> pgrp)) return -1;
  return static_cast<pid_t>(pgrp);
}

// Removes from `inodes` the sockets process `pid` holds.
void drop_held(const std::string& pid, std::set<std::string>& inodes) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + pid + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    const std::string link = fs::read_symlink(it->path(), lec).string();
    constexpr std::string_view kSocket = "socket:[";
    if (lec || !link.starts_with(kSocket) || !link.ends_with(']')) continue;
    inodes.erase(link.substr(kSocket.size(), link.size() - kSocket.size() - 1));
  }
}

bool is_number(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string port_in_use_text(std::uint16_t port) {
  return fmt::format("Jellyfin's HTTP port {} is in use by another program.", port);
}

bool http_port_free(std::uint16_t port) {
  int err = bind_error(AF_INET6, port);
  // Without IPv6 the IPv4 bind decides. Other failures (no permission) are
  // left to Jellyfin's own start to report.
  if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL) err = bind_error(AF_INET, port);
  return err != EADDRINUSE;
}

bool port_held_by_group(std::uint16_t port, pid_t group) {
  std::set<std::string> foreign;
  const bool v4 = listening_inodes("/proc/net/tcp", port, foreign);
  const bool v6 = listening_inodes("/proc/net/tcp6", port, foreign);
  if (!v4 && !v6) return true;  // a system that hides them: the bind before the start has to do
  if (foreign.empty()) return false;
  // The leader first: it is nearly always the one listening.
  const std::string leader = std::to_string(group);
  drop_held(leader, foreign);
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec);
       !foreign.empty() && !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (!is_number(pid) || pid == leader || group_of(pid) != group) continue;
    drop_held(pid, foreign);
  }
  return foreign.empty();
}

ExecProblem exec_problem(const fs::path& exe, std::string_view spawn_error) {
  struct statvfs vfs {};
  if (::statvfs(exe.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0) return ExecProblem::noexec;
  struct stat st {};
  if (::stat(exe.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return ExecProblem::unrunnable;
  if (spawn_error == platform::fs::os_error_text(ENOEXEC)) return ExecProblem::unrunnable;
  return ExecProblem::none;
}

}  // namespace hostdesk::jellyfin
