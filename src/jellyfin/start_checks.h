#pragma once
// What the supervisor checks around a start of Jellyfin: that its HTTP port
// is free before the start, that the server answering on that port is the
// child it started (the administrator token goes only there), and why an
// installed executable would not start.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hostdesk::jellyfin {

// "Jellyfin's HTTP port N is in use by another program."
std::string port_in_use_text(std::uint16_t port);

// False when another socket holds `port` on any address: a test bind on
// all addresses (IPv6 accepting IPv4, else IPv4) with SO_REUSEADDR, so
// connections of an earlier run left in TIME_WAIT do not count.
bool http_port_free(std::uint16_t port);

// True when there is a TCP socket listening on `port` (read from
// /proc/net/tcp and tcp6) and every such socket is held by a process of
// the process group `group` (its inode among the socket:[…] links of
// /proc/<pid>/fd). Also true on a system where neither table can be read.
bool port_held_by_group(std::uint16_t port, pid_t group);

enum class ExecProblem {
  none,        // nothing this code can tell
  unrunnable,  // no execute bit, or not a program this system runs (ENOEXEC)
  noexec,      // on a file system mounted noexec: no program can run there
};

// Why starting `exe` failed with `spawn_error` (the system's text).
ExecProblem exec_problem(const std::filesystem::path& exe, std::string_view spawn_error);

}  // namespace hostdesk::jellyfin
