#pragma once
// What the load tools share. Each runs the server it measures as a child
// process (the same executable started again with --serve), so the server's
// CPU is counted apart from the clients'; the child tells the tool its port
// through a file in a scratch folder of the tool's own.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostdesk::bench {

class ServerChild {
 public:
  // Starts `self --serve <port file> args...` and waits up to 5 s for the
  // port it publishes. Nothing (after a line on stderr) when it does not
  // start; the child and the scratch folder are cleaned up then too.
  static std::unique_ptr<ServerChild> start(const char* self, const std::string& tool,
                                            const std::vector<std::string>& args);
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // Ends the child (SIGTERM, then waits for it) and removes the scratch
  // folder; later calls do nothing.
  void stop();

 private:
  ServerChild() = default;
  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The child's side: publishes the port for the tool, then blocks until told
// to stop (SIGTERM or SIGINT).
void publish_port_and_wait(const std::string& port_file, std::uint16_t port);

// CPU seconds of a process, user and system apart.
struct CpuSecs {
  double user = 0;
  double sys = 0;
  double total() const { return user + sys; }
  CpuSecs operator-(const CpuSecs& o) const { return {user - o.user, sys - o.sys}; }
};
CpuSecs process_cpu_secs(pid_t pid);
// This process's CPU seconds: the clients' own cost, which the figures leave
// out (a saturated load tool would show here before it distorts them).
double own_cpu_secs();

// Raises this process's descriptor limit to 65,536 (capped by the hard
// limit): thousands of clients, or the server's end of them. Quiet on failure.
void raise_fd_limit();
// The 1-minute load average: other work on the machine skews the figures.
double load_average();

}  // namespace hostdesk::bench
