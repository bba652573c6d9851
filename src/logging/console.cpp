#include "logging/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "logging/redaction.h"
#include "logging/utf8.h"

namespace hostdesk::logging {

namespace {
std::atomic<int> g_fd{STDERR_FILENO};
std::mutex g_write_lock;  // one line at a time on the console
}  // namespace

void set_console_fd(int fd) { g_fd.store(fd); }
int console_fd() { return g_fd.load(); }

std::size_t RedactingStderr::write(std::string_view chunk) {
  const int fd = g_fd.load(std::memory_order_relaxed);
  if (fd < 0) return chunk.size();
  const std::string text = redact(is_valid_utf8(chunk) ? std::string(chunk) : valid_utf8(chunk));
  std::lock_guard lock(g_write_lock);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // closed or broken: nothing more to do, and not the caller's problem
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return chunk.size();
}

}  // namespace hostdesk::logging
