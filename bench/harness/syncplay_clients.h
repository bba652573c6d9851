#pragma once
// Syncplay load clients that behave like 1.6.9 clients (Hello with its
// features, then the file they have open; a State line a second from their
// login on, acknowledging forced updates; now and then a chat line), driven
// by a few threads of one epoll set each, with no library in between: the
// tool's own cost per line stays small, so its event-loop lag stays far
// below the latencies it reports even with 10,000 clients.
//
// Client i lives on thread i mod threads. Each thread sends its clients'
// State lines from a wheel of 1,000 one-millisecond slots and records how
// late it reaches every fifth slot: that is the tool's own lag.
//
// Pauses: during a window, pause toggles go to rooms round robin at a fixed
// rate, each from a member of the room; a toggle is complete when every
// member has seen a State line carrying the new state set by that member.
// Traffic goes to 127.0.0.1 only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace hostdesk::bench {

struct SyncplayClientOptions {
  std::uint16_t port = 0;
  int clients = 1000;
  int rooms = 100;
  int threads = 4;
  // Threads poll instead of sleeping (harness/client_threads.h says why).
  bool spin = false;
  double chat_per_client_per_sec = 1.0 / 120.0;
};

struct SyncplayWindow {
  std::uint64_t lines_sent = 0;      // by the clients, in the window
  std::uint64_t lines_received = 0;  // by the clients, in the window
  std::vector<double> pause_ms;      // time for a toggle to reach every member
  std::uint64_t lost = 0;            // toggles that did not reach everyone in time
  std::vector<double> lag_ms;        // the tool's own lag samples, sorted
  int closed = 0;                    // logged-in clients the server closed, since login
};

class SyncplayClients {
 public:
  explicit SyncplayClients(const SyncplayClientOptions& o);
  ~SyncplayClients();
  SyncplayClients(const SyncplayClients&) = delete;
  SyncplayClients& operator=(const SyncplayClients&) = delete;

  // Starts the threads, which connect and log every client in; true when all
  // made it within `limit`.
  bool connect_all(std::chrono::seconds limit);
  // Starts counting; with pauses_per_sec > 0, starts the pause toggles too.
  void begin_window(double pauses_per_sec);
  // Stops counting and toggling.
  void end_window();
  // The window's figures; toggles still unfinished after the give-up time
  // (5 s) count as lost, so call it that long after end_window.
  SyncplayWindow figures();
  static constexpr std::chrono::seconds kPauseGiveUp{5};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostdesk::bench
