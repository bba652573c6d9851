#pragma once
// The least possible server for a load tool's traffic: one thread, one epoll
// set, non-blocking sockets, nothing parsed beyond splitting lines (and voice
// frames). The load tools run it beside the server they measure, in the same
// run, so every figure has its floor next to it.
//
// Shapes:
//   echo      every complete line goes to the sender's group of `fanout`
//             connections (accept order), the sender included.
//   syncplay  a line with "TLS" before login gets one fixed answer, a line with
//             "Hello" one fixed Hello; every logged-in client gets one fixed
//             State line a second, sent in 100 slices of 10 ms (the i-th
//             client to log in in slice i mod 100). Other lines are only split.
//   voice     the syncplay shape, plus one fixed voiceJoined answer to a line
//             with "voiceJoin", and each voice frame (0x1E, 16-bit length,
//             packet) copied to the other members of the sender's group of
//             `fanout` + 1 (accept order).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hostdesk::bench {

enum class FloorShape { echo, syncplay, voice };

// Parses "echo", "syncplay" or "voice".
bool parse_floor_shape(const std::string& text, FloorShape& out);
const char* floor_shape_name(FloorShape shape);

// What the floor counts, published once per epoll_wait round (in memory a
// forked tool shares, or the floor's own).
struct FloorCounters {
  std::atomic<std::uint64_t> received{0};  // lines and voice frames
  std::atomic<std::uint64_t> sent{0};      // lines and frame copies
  std::atomic<std::uint64_t> connections{0};
};

// Serves `listen_fd` (non-blocking, listening) until the process is killed.
// `fanout` as above. Exits the process (status 1) on a failure of its own.
[[noreturn]] void run_floor(int listen_fd, FloorShape shape, std::size_t fanout, FloorCounters& counters);

// The child side of ServerChild for the floor: listens on 127.0.0.1 port 0,
// publishes the port to `port_file` and serves until killed.
[[noreturn]] void serve_floor(const std::string& port_file, FloorShape shape, std::size_t fanout);

// The fixed lines the syncplay and voice shapes answer with.
extern const char* const kFloorTlsAnswer;
extern const char* const kFloorHelloAnswer;
extern const char* const kFloorStateLine;
extern const char* const kFloorVoiceJoined;

}  // namespace hostdesk::bench
