#pragma once
// The console output: one line per event on standard error, redacted.

#include <string_view>

namespace hostdesk::logging {

class RedactingStderr {
 public:
  // Writes one formatted chunk: invalid UTF-8 becomes U+FFFD, registered
  // secrets become "<redacted>", and the whole result goes out in one locked
  // write (retried when interrupted). A closed standard error counts as
  // written. Returns the chunk's full length.
  static std::size_t write(std::string_view chunk);
};

// Where console lines go: standard error by default; -1 turns the console
// off (benchmarks, tests that check only the ring).
void set_console_fd(int fd);
int console_fd();

}  // namespace hostdesk::logging
