/*
 * Finds out which descriptors a process holds, either from a listing that a child's shell wrote to
 * a file or from /proc directly. Both routes give maps from descriptor number to link target.
 * tcp_sockets() keys its result by the same "socket:[inode]" text, so a target from either map can
 * be looked up there. LeakedDescriptors supplies the inheritable descriptors that such a listing
 * should show or lack.
 */
#include "support/fd_report.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace hostdesk::test {

namespace fs = std::filesystem;

std::string fd_report_command(const fs::path& file) {
  const std::string f = file.string();
  // Listing to a second name and renaming it lets a polling reader find either no report or a
  // whole one. Both names share a folder, so the rename stays on one file system.
  return "ls -l /proc/self/fd > '" + f + ".tmp' && mv '" + f + ".tmp' '" + f + "'";
}

std::optional<std::map<int, std::string>> read_fd_report(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  // /proc/self resolves to the pid of ls, so its own handle shows as, say, "/proc/1234/fd".
  static const std::regex kLsOwn("^/proc/[0-9]+/fd$");
  std::map<int, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The number lies between the last space before the arrow and the arrow. In "3 -> /dev/null"
    // the arrow is at 1 with no space before it, so the number starts at 0.
    const auto start = line.rfind(' ', arrow - 1);
    const std::string number = line.substr(start == std::string::npos ? 0 : start + 1,
                                           arrow - (start == std::string::npos ? 0 : start + 1));
    const std::string target = line.substr(arrow + 4);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::regex_match(target, kLsOwn)) continue;
    out[std::stoi(number)] = target;
  }
  return out;
}

std::set<int> reported_fds(const fs::path& file) {
  std::set<int> out;
  if (auto report = read_fd_report(file))
    for (const auto& [fd, target] : *report) out.insert(fd);
  return out;
}

LeakedDescriptors::LeakedDescriptors() {
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket_ >= 0 &&
      (::bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(socket_, 4) != 0)) {
    ::close(socket_);
    socket_ = -1;
  }
  file_ = ::memfd_create("hostdesk-test-leak", 0);
}

LeakedDescriptors::~LeakedDescriptors() {
  if (socket_ >= 0) ::close(socket_);
  if (file_ >= 0) ::close(file_);
}

std::map<int, std::string> open_descriptors(int pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const auto target = fs::read_symlink(e.path(), link_ec);
    // A descriptor closed since the folder was listed has no link left to read and is skipped.
    if (!link_ec) out[std::stoi(name)] = target.string();
  }
  return out;
}

bool close_on_exec(int pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("flags:")) continue;
    // The value is octal: 02100002 contains 02000000, which is O_CLOEXEC on x86 Linux, so the
    // answer is true.
    const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
    return (flags & O_CLOEXEC) != 0;
  }
  return false;
}

std::map<std::string, TcpSocket> tcp_sockets(int pid) {
  std::map<std::string, TcpSocket> out;
  constexpr const char* kListen = "0A";
  // "0100007F:1F91": the address, then the port in hexadecimal.
  const auto port_of = [](const std::string& address) -> std::uint16_t {
    const auto colon = address.rfind(':');
    return colon == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
  };
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // Sockets no longer tied to a descriptor, such as those in TIME_WAIT, show inode 0 and would
      // otherwise share one key.
      if (inode.empty() || inode == "0") continue;
      out["socket:[" + inode + "]"] = TcpSocket{state == kListen, port_of(local), port_of(remote)};
    }
  }
  return out;
}

}  // namespace hostdesk::test
