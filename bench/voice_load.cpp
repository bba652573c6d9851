// Load tool for the voice relay: starts the Syncplay server in a child
// process on loopback with voice on, fills R rooms with 8 extension clients
// each that join voice (packets inside their Syncplay connection) and send
// one sealed 100-byte audio packet every 20 ms. Prints the copies relayed
// per second and per core of server CPU, the server CPU one room costs, and
// p50/p99 of the time from a packet's send to each copy's receipt, with
// the share of the expected copies that arrived.
//
//   bench_voice_load [--rooms 10] [--seconds 10] [--server-threads 2] [--client-threads 4] [--no-floor]
//                    [--spinning-clients] [--rounds 1] [--compare-hold-us N]
//
// The send time travels in the packet's 32-bit value for receivers (offset
// 24), which the relay passes through untouched. Traffic goes to 127.0.0.1
// only; the run is bounded by --seconds. --spinning-clients makes the client
// threads poll instead of sleeping (harness/client_threads.h says why); the
// clients are harness/voice_clients.h.
// In the same run, before our server, the same clients run against the
// floor (harness/floor_server.h, voice shape) and the tool prints the ratio
// of copies per core; each block prints the tool's own event-loop lag.
// --no-floor leaves the floor out; --rounds runs floor and server again;
// --compare-hold-us also runs our server with another copy hold (0: none)
// in each round (syncplay/voice/voice_batch.h).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness/floor_server.h"
#include "harness/load_process.h"
#include "harness/voice_clients.h"
#include "logging/setup.h"
#include "orchestrator/default_server.h"
#include "platform/runtime/runtime.h"
#include "syncplay/room/room_server.h"
#include "syncplay/room/room_types.h"
#include "syncplay/voice/voice_batch.h"
#include "syncplay/voice/voice_relay.h"

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kSpeakersPerRoom = 8;

// ---- The server process ----

// hold_us < 0: the relay's own copy hold; otherwise that hold (0: none).
int serve(const std::string& port_file, int threads, long hold_us) {
  hostdesk::logging::init(std::string("warn"));
  hostdesk::platform::Runtime runtime(static_cast<std::size_t>(threads));
  auto start =
      hostdesk::orchestrator::default_start_server(runtime.executor(), hostdesk::platform::system_clock());
  auto server =
      start(0, hostdesk::syncplay::RoomConfig::placeholder(), hostdesk::orchestrator::ServerStartContext{});
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().c_str());
    return 1;
  }
  hostdesk::orchestrator::VoiceLimits limits;
  limits.seats = kSpeakersPerRoom;
  limits.diagnostics = false;
  (*server)->apply_voice(true, limits);
  if (hold_us >= 0) {
    if (const auto& relay = (*server)->room_server()->voice_relay())
      relay->set_copy_batching(std::chrono::microseconds(hold_us),
                               hostdesk::syncplay::kVoiceBatchingPacketsPerSec);
  }
  hostdesk::bench::publish_port_and_wait(port_file, (*server)->port());
  (*server)->stop();
  return 0;
}

// ---- The clients ----

std::uint32_t percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

struct VoiceFigures {
  double copies_per_core = 0;
  double delivered = 0;
  double p99_ms = 0;
};

int run_one(int rooms, int seconds, int server_threads, int client_threads, bool spin, const char* self,
            bool floor, long hold_us, VoiceFigures& out) {
  const std::vector<std::string> args =
      floor ? std::vector<std::string>{"--floor"}
            : std::vector<std::string>{"--server-threads", std::to_string(server_threads), "--copy-hold-us",
                                       std::to_string(hold_us)};
  auto server = hostdesk::bench::ServerChild::start(self, "voice-load", args);
  if (!server) return 1;
  const pid_t pid = server->pid();

  hostdesk::bench::VoiceClientOptions options;
  options.port = server->port();
  options.rooms = rooms;
  options.speakers_per_room = kSpeakersPerRoom;
  options.threads = client_threads;
  options.spin = spin;
  auto clients = hostdesk::bench::VoiceClients::start(options);
  if (!clients) {
    std::fprintf(stderr, "bench_voice_load: %s\n", clients.error().c_str());
    return 1;
  }
  (*clients)->start_sending();
  std::this_thread::sleep_for(2s);  // settle

  const hostdesk::bench::CpuSecs cpu0 = hostdesk::bench::process_cpu_secs(pid);
  const double own0 = hostdesk::bench::own_cpu_secs();
  const double load0 = hostdesk::bench::load_average();
  (*clients)->open_window();
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (*clients)->close_window();
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const hostdesk::bench::CpuSecs cpu_split = hostdesk::bench::process_cpu_secs(pid) - cpu0;
  const double cpu = cpu_split.total();
  const double own = hostdesk::bench::own_cpu_secs() - own0;
  const double load1 = hostdesk::bench::load_average();
  auto figures = (*clients)->finish(1000);
  clients->reset();
  server->stop();

  const double out_per_sec = static_cast<double>(figures.received) / wall;
  const double expected = static_cast<double>(figures.sent) * (kSpeakersPerRoom - 1) / wall;
  const double cores = cpu / wall;
  const double delivered = expected > 0 ? 100.0 * out_per_sec / expected : 0.0;
  if (floor)
    std::printf("floor (one thread, fixed answers, each frame copied to the other %d of its room):\n",
                kSpeakersPerRoom - 1);
  else
    std::printf(hold_us < 0 ? "ours:\n" : "ours, copies held up to %ld us:\n", hold_us);
  std::printf("rooms: %d x %d speakers, %d s, server threads %d\n", rooms, kSpeakersPerRoom, seconds,
              floor ? 1 : server_threads);
  std::printf("packets in: %.0f/s, copies out: %.0f/s (%.2f%% of the expected %.0f/s delivered)\n",
              static_cast<double>(figures.sent) / wall, out_per_sec, delivered, expected);
  std::printf("server CPU: %.3f cores (user %.3f, system %.3f); copies out per second per core: %.0f\n",
              cores, cpu_split.user / wall, cpu_split.sys / wall, cores > 0 ? out_per_sec / cores : 0.0);
  std::printf("one room of %d costs %.2f%% of a core\n", kSpeakersPerRoom, 100.0 * cores / rooms);
  // Each figure in a statement of its own: percentile sorts, then max is the back.
  const double p50 = percentile(figures.delays_us, 0.5) / 1000.0;
  const double p99 = percentile(figures.delays_us, 0.99) / 1000.0;
  const double max = figures.delays_us.empty() ? 0.0 : figures.delays_us.back() / 1000.0;
  std::printf("send to receipt: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu copies)\n", p50, p99, max,
              figures.delays_us.size());
  std::printf("client CPU: %.3f cores on %d %s threads; machine load average %.2f -> %.2f\n", own / wall,
              client_threads, spin ? "spinning" : "blocking", load0, load1);
  const double lag50 = percentile(figures.lag_us, 0.5) / 1000.0;
  const double lag99 = percentile(figures.lag_us, 0.99) / 1000.0;
  const double lag_max = figures.lag_us.empty() ? 0.0 : figures.lag_us.back() / 1000.0;
  std::printf(
      "this load tool's event-loop lag (how late its sends went out): p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms, %llu of %zu sends over 5 ms late\n",
      lag50, lag99, lag_max, static_cast<unsigned long long>(figures.late_over_5ms), figures.lag_us.size());
  std::fflush(stdout);
  out.copies_per_core = cores > 0 ? out_per_sec / cores : 0.0;
  out.delivered = delivered;
  out.p99_ms = p99;
  return 0;
}

// The floor, then our server, with the same clients; then the ratio. Each
// round runs the pair again, so a figure that does not repeat shows.
// The floor, then our server, with the same clients; then the ratio. Each
// round runs them again, so a figure that does not repeat shows. With
// `compare_hold_us` >= 0 each round also runs our server with that copy hold
// (0: none), so the two settings meet the same machine.
int run(int rooms, int seconds, int server_threads, int client_threads, bool spin, bool skip_floor,
        int rounds, long compare_hold_us, const char* self) {
  std::vector<double> ratios, compared;
  auto line = [](const char* what, const VoiceFigures& ours, const VoiceFigures& floor) {
    const double ratio = floor.copies_per_core > 0 ? ours.copies_per_core / floor.copies_per_core : 0.0;
    std::printf(
        "%s against the floor: %.0f against %.0f copies out per second per core = %.2f "
        "(delivered %.2f%% / %.2f%%, p99 %.2f / %.2f ms)\n",
        what, ours.copies_per_core, floor.copies_per_core, ratio, ours.delivered, floor.delivered,
        ours.p99_ms, floor.p99_ms);
    std::fflush(stdout);
    return ratio;
  };
  for (int round = 1; round <= rounds; ++round) {
    if (rounds > 1) std::printf("---- round %d of %d ----\n", round, rounds);
    VoiceFigures floor, ours, other;
    if (!skip_floor) {
      if (int rc = run_one(rooms, seconds, server_threads, client_threads, spin, self, true, -1, floor);
          rc != 0)
        return rc;
    }
    if (int rc = run_one(rooms, seconds, server_threads, client_threads, spin, self, false, -1, ours);
        rc != 0)
      return rc;
    if (compare_hold_us >= 0) {
      if (int rc = run_one(rooms, seconds, server_threads, client_threads, spin, self, false, compare_hold_us,
                           other);
          rc != 0)
        return rc;
    }
    if (skip_floor) continue;
    ratios.push_back(line("ours", ours, floor));
    if (compare_hold_us >= 0) compared.push_back(line("ours with the other hold", other, floor));
  }
  auto summary = [](const char* what, std::vector<double> v) {
    if (v.size() < 2) return;
    std::printf("%s:", what);
    for (double r : v) std::printf(" %.2f", r);
    std::sort(v.begin(), v.end());
    std::printf(" (median %.2f)\n", v[v.size() / 2]);
  };
  summary("ratios", ratios);
  summary("ratios with the other hold", compared);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rooms = 10, seconds = 10, server_threads = 2, client_threads = 4;
  bool spin = false;
  bool floor = false;
  bool skip_floor = false;
  int rounds = 1;
  long hold_us = -1, compare_hold_us = -1;
  std::string serve_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--rooms")
      rooms = std::stoi(val());
    else if (a == "--seconds")
      seconds = std::stoi(val());
    else if (a == "--server-threads")
      server_threads = std::stoi(val());
    else if (a == "--client-threads")
      client_threads = std::stoi(val());
    else if (a == "--spinning-clients")
      spin = true;
    else if (a == "--serve")
      serve_file = val();
    else if (a == "--floor")
      floor = true;
    else if (a == "--no-floor")
      skip_floor = true;
    else if (a == "--rounds")
      rounds = std::max(1, std::stoi(val()));
    else if (a == "--copy-hold-us")
      hold_us = std::stol(val());
    else if (a == "--compare-hold-us")
      compare_hold_us = std::stol(val());
  }
  if (!serve_file.empty()) {
    hostdesk::bench::raise_fd_limit();
    if (floor)
      hostdesk::bench::serve_floor(serve_file, hostdesk::bench::FloorShape::voice, kSpeakersPerRoom - 1);
    return serve(serve_file, server_threads, hold_us);
  }
  signal(SIGPIPE, SIG_IGN);
  return run(rooms, std::min(seconds, 120), server_threads, client_threads, spin, skip_floor,
             std::min(rounds, 10), compare_hold_us, "/proc/self/exe");
}
