#pragma once
// The voice load tool's clients: rooms of extension clients that log in,
// join voice (packets inside their Syncplay connection) and then each send
// one sealed audio packet every 20 ms. Like stock clients they answer each
// State line with their own (a server drops clients that stay silent).
//
// They run on a few threads of their own, each with one epoll set and no
// other framework, so that the tool stays far cheaper than the server it
// measures: a thread reads everything a socket holds per wake-up and sends
// every packet that came due since its last round. A packet carries its
// send time (microseconds) in the value for receivers, which servers pass
// through; a copy counts when that time lies inside the measuring window,
// so "delivered" compares exactly the copies of the packets sent in it.
// Each thread records how late each of its sends went out: the tool's own
// loop lag, to be read beside the latency it prints.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace hostdesk::bench {

struct VoiceClientOptions {
  std::uint16_t port = 0;  // on 127.0.0.1
  int rooms = 10;
  int speakers_per_room = 8;
  int threads = 4;
  bool spin = false;  // poll instead of sleeping (harness/client_threads.h says why)
};

struct VoiceClientFigures {
  std::uint64_t sent = 0;                // packets sent inside the window
  std::uint64_t received = 0;            // copies of those packets received
  std::vector<std::uint32_t> delays_us;  // send to receipt of each such copy
  std::vector<std::uint32_t> lag_us;     // how late each send in the window went out
  std::uint64_t late_over_5ms = 0;       // sends in the window more than 5 ms late
};

class VoiceClients {
 public:
  // Connects every client, logs it in and waits (up to 30 s) until each has
  // its seat; the reason on failure (every thread and socket is gone then).
  static std::expected<std::unique_ptr<VoiceClients>, std::string> start(const VoiceClientOptions& options);
  ~VoiceClients();
  VoiceClients(const VoiceClients&) = delete;
  VoiceClients& operator=(const VoiceClients&) = delete;

  // Starts the packets, each client at a random phase of the 20 ms period.
  void start_sending();
  // The measuring window: packets stamped between these calls count.
  void open_window();
  void close_window();
  // Waits for the copies still on their way (at most `drain_ms`), stops the
  // threads, closes the sockets and returns the figures.
  VoiceClientFigures finish(int drain_ms);

 private:
  struct Shared;
  class Worker;
  VoiceClients() = default;
  void stop_threads();
  std::unique_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace hostdesk::bench
