#pragma once
// Starting other programs, and the one rule for what they inherit: a child
// keeps its standard streams (0-2) and nothing else of this process. The
// program holds listening sockets, connections, database and log files;
// none of them may live on in a child that outlasts it (a restarted copy
// holding the old panel socket, a Jellyfin keeping a Syncplay connection).
// The rule does not rely on close-on-exec flags, which libraries do not
// always set: every other descriptor is closed in the child before it runs.
//
//   platform::SpawnRequest r;
//   r.argv = {"/usr/bin/thing", "--flag"};
//   r.out = platform::SpawnRequest::Stream::null;
//   auto pid = platform::spawn(r);     // pid, or the system's reason
//
// A child made by fork() (one that needs more than posix_spawn offers) calls
// close_inherited_descriptors() between its dup2()s and its exec.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace hostdesk::platform {

struct SpawnRequest {
  enum class Stream { inherit, null };
  // The file run; empty: argv[0].
  std::filesystem::path program;
  // The arguments, the program's name first.
  std::vector<std::string> argv;
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  Stream in = Stream::inherit;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  // A session of its own (it outlives this process, detached from its
  // terminal), or only a process group of its own (killed with its group).
  bool new_session = false;
  bool new_group = false;
};

// Starts the child and returns its process id; the caller reaps it. Fails
// with the system's text (os_error_text) when it cannot be started.
Result<pid_t> spawn(const SpawnRequest& request);

// In a forked child: closes every descriptor from 3 up except `keep` (-1:
// none). Only async-signal-safe calls.
void close_inherited_descriptors(int keep = -1) noexcept;

// At the start of the process, before anything else opens a file: marks
// every descriptor from 3 up that the program was started with close-on-exec.
// Whoever started the program may have left some open; they are of no use
// here, and children started by libraries that pass on all they can (the
// web view's processes) must not get them.
void set_inherited_close_on_exec() noexcept;

// Marks a descriptor the program opened itself close-on-exec, for libraries
// that open without the flag (Asio's sockets, libcurl's connections). A
// child started by any other library then does not get it either.
void set_close_on_exec(int fd) noexcept;

}  // namespace hostdesk::platform
