#pragma once
// What descriptors a child got from the program, and a test's own
// descriptors left open across exec on purpose, so that a child that keeps
// what it inherits shows it.
//
//   test::LeakedDescriptors leak;                 // a listening socket and a file, no close-on-exec
//   script: "#!/bin/sh\n" + test::fd_report_command(box.path("fds.txt")) + "\n"
//   EXPECT_EQ(test::reported_fds(box.path("fds.txt")), test::kStandardStreamsOnly);
//
// Reports are lines "<fd> -> <target>", as `ls -l /proc/self/fd` writes them
// (with ls's own handle of that folder, which the reader leaves out) and as
// the stand-in Jellyfin records them at its start.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace hostdesk::test {

inline const std::set<int> kStandardStreamsOnly = {0, 1, 2};

// The shell command that writes the descriptors of the shell running it to `file`.
std::string fd_report_command(const std::filesystem::path& file);

// The descriptors of a report, by number with their targets; none while the
// file does not exist.
std::optional<std::map<int, std::string>> read_fd_report(const std::filesystem::path& file);
// Only their numbers (empty while the file does not exist).
std::set<int> reported_fds(const std::filesystem::path& file);

// Opens, without close-on-exec, a TCP socket listening on 127.0.0.1 and a
// file of its own (a memfd, "/memfd:hostdesk-test-leak"); closes them when
// it goes.
class LeakedDescriptors {
 public:
  LeakedDescriptors();
  ~LeakedDescriptors();
  LeakedDescriptors(const LeakedDescriptors&) = delete;
  LeakedDescriptors& operator=(const LeakedDescriptors&) = delete;
  int socket() const { return socket_; }
  int file() const { return file_; }

 private:
  int socket_ = -1;
  int file_ = -1;
};

// The targets of a process's descriptors ("socket:[123]", "/dev/null") by number.
std::map<int, std::string> open_descriptors(int pid);
// True when descriptor `fd` of process `pid` is close-on-exec (from /proc/<pid>/fdinfo).
bool close_on_exec(int pid, int fd);
// The TCP sockets (IPv4 and IPv6, any state) of the network namespace of
// process `pid`, by their descriptor target ("socket:[inode]").
struct TcpSocket {
  bool listening = false;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
};
std::map<std::string, TcpSocket> tcp_sockets(int pid);

}  // namespace hostdesk::test
