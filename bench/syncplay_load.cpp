// Load tool for the Syncplay server: starts the server in a child process on
// loopback, opens N clients over R rooms, logs them in, sends State once a
// second like real clients (acknowledging forced updates) plus occasional
// chat, and toggles pause in one room at a time. Prints the server's CPU time
// per 1,000 received lines, p50/p99 of the time a pause takes to reach every
// member of its room, and the server's resident memory (idle, and per
// logged-in client). In the same run, before our server, the same clients
// run against the floor (harness/floor_server.h, syncplay shape), and the
// tool prints the ratio of the two CPU figures; each block also prints the
// tool's own event-loop lag. --floor-only / --no-floor run one of the two.
//
//   bench_syncplay_load --clients 10000 --rooms 1000 [--seconds 20]
//   bench_syncplay_load --clients 500 --rooms 1
//
// --spinning-clients makes the client threads poll instead of sleeping
// (harness/client_threads.h says why). The tool and both servers run at
// nice -10 unless --nice says otherwise (0 leaves the priority alone);
// --realtime puts all three in the lowest real-time class.
//
// Traffic goes to 127.0.0.1 only. Both processes raise their descriptor limit.

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/floor_server.h"
#include "harness/load_process.h"
#include "harness/syncplay_clients.h"
#include "logging/filter.h"
#include "logging/setup.h"
#include "platform/runtime/runtime.h"
#include "syncplay/room/room_types.h"
#include "syncplay/server/server_start.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---- The server process ----

int serve(const std::string& port_file, int threads, bool isolate) {
  hostdesk::bench::raise_fd_limit();
  hostdesk::logging::init(std::string("warn"));
  hostdesk::platform::Runtime runtime(static_cast<std::size_t>(threads));
  hostdesk::syncplay::ServerStartOptions o;
  o.port = 0;
  o.config.isolate_rooms = isolate;
  auto handle =
      hostdesk::syncplay::start_server(runtime.executor(), hostdesk::platform::system_clock(), std::move(o));
  if (!handle) {
    std::fprintf(stderr, "server: %s\n", handle.error().c_str());
    return 1;
  }
  hostdesk::bench::publish_port_and_wait(port_file, handle->port());
  // The heap as the clients left it (they are still connected): what the
  // process holds in use against what it took from the system, which tells
  // the objects' size from the allocator's slack in the RSS figure.
  const struct mallinfo2 mi = ::mallinfo2();
  std::fprintf(stderr, "server heap: %.1f MiB in use, %.1f MiB taken from the system (%zu free chunks)\n",
               static_cast<double>(mi.uordblks + mi.hblkhd) / 1048576.0,
               static_cast<double>(mi.arena + mi.hblkhd) / 1048576.0, static_cast<std::size_t>(mi.ordblks));
  handle->stop();
  return 0;
}

// Resident memory of a process.
double process_rss_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string lag_summary(const std::vector<double>& sorted) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "p50 %.3f ms, p99 %.3f ms, max %.2f ms (%zu samples)",
                percentile(sorted, 0.5), percentile(sorted, 0.99), sorted.empty() ? 0.0 : sorted.back(),
                sorted.size());
  return buf;
}

struct RunOptions {
  int clients = 1000;
  int rooms = 100;
  int seconds = 20;
  int server_threads = 2;
  int client_threads = 4;
  double pauses_per_sec = 20;
  bool isolate = true;
  bool spin = false;
  bool floor_only = false;
  bool skip_floor = false;
  int nice = -10;
  bool realtime = false;
  // A server started by hand (under a heap profiler, say) instead of a child.
  int attach_pid = 0;
  int attach_port = 0;
};

struct Figures {
  bool ok = false;
  double login_s = 0;
  double wall = 0;
  std::uint64_t lines = 0;     // lines the clients sent in the window
  std::uint64_t received = 0;  // lines the clients received in the window
  double cpu = 0;
  double rss_idle_mib = 0;  // before the first connection
  double rss_mib = 0;       // with every client logged in
  std::vector<double> pause_ms;
  std::uint64_t lost = 0;
  std::string lag;
  double own_cores = 0;
  double us_per_line() const { return lines ? cpu / static_cast<double>(lines) * 1e6 : 0.0; }
};

// One run of the clients against the floor or our server: log everyone in,
// let the State rhythm settle, then measure (with pauses against ours).
Figures measure(const RunOptions& o, bool floor, const char* self) {
  Figures f;
  std::vector<std::string> args;
  if (floor)
    args = {"--floor"};
  else
    args = {"--server-threads", std::to_string(o.server_threads), o.isolate ? "--isolate" : "--no-isolate"};
  std::unique_ptr<hostdesk::bench::ServerChild> server;
  pid_t pid = o.attach_pid;
  auto port = static_cast<std::uint16_t>(o.attach_port);
  if (o.attach_port == 0) {
    server = hostdesk::bench::ServerChild::start(self, "syncplay-load", args);
    if (!server) return f;
    pid = server->pid();
    port = server->port();
  }
  f.rss_idle_mib = process_rss_mib(pid);

  hostdesk::bench::SyncplayClientOptions co;
  co.port = port;
  co.clients = o.clients;
  co.rooms = o.rooms;
  co.threads = o.client_threads;
  co.spin = o.spin;
  co.chat_per_client_per_sec = 1.0 / 120.0;  // about one chat line per client every two minutes
  hostdesk::bench::SyncplayClients load(co);
  const auto t_login = Clock::now();
  const bool all_in = load.connect_all(120s);
  f.login_s = std::chrono::duration<double>(Clock::now() - t_login).count();
  if (!all_in) return f;
  std::this_thread::sleep_for(3s);  // let the State rhythm settle

  const double cpu0 = hostdesk::bench::process_cpu_secs(pid).total();
  const double own0 = hostdesk::bench::own_cpu_secs();
  const auto t0 = Clock::now();
  load.begin_window(floor ? 0.0 : o.pauses_per_sec);
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  load.end_window();
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = hostdesk::bench::process_cpu_secs(pid).total() - cpu0;
  f.own_cores = (hostdesk::bench::own_cpu_secs() - own0) / f.wall;
  f.rss_mib = process_rss_mib(pid);
  if (!floor) std::this_thread::sleep_for(hostdesk::bench::SyncplayClients::kPauseGiveUp);
  const auto w = load.figures();
  f.lines = w.lines_sent;
  f.received = w.lines_received;
  f.pause_ms = w.pause_ms;
  f.lost = w.lost;
  f.lag = lag_summary(w.lag_ms);
  if (server) server->stop();
  f.ok = true;
  return f;
}

void print(const char* who, const RunOptions& o, const Figures& f) {
  std::printf(
      "%s: login %.1fs, window %.1fs\n"
      "  server received %llu lines (%.0f/s), sent %llu lines to the clients\n"
      "  server CPU %.3f s = %.4f s per 1,000 received lines (%.2f us/line), %.2f cores\n"
      "  server RSS %.1f MiB idle, %.1f MiB with %d clients logged in = %.2f KiB per client\n"
      "  this load tool: %.2f cores of %d %s threads; its event-loop lag %s\n",
      who, f.login_s, f.wall, static_cast<unsigned long long>(f.lines), static_cast<double>(f.lines) / f.wall,
      static_cast<unsigned long long>(f.received), f.cpu,
      f.lines ? f.cpu / static_cast<double>(f.lines) * 1000.0 : 0.0, f.us_per_line(), f.cpu / f.wall,
      f.rss_idle_mib, f.rss_mib, o.clients, (f.rss_mib - f.rss_idle_mib) * 1024.0 / o.clients, f.own_cores,
      o.client_threads, o.spin ? "spinning" : "blocking", f.lag.c_str());
  if (!f.pause_ms.empty() || f.lost > 0)
    std::printf(
        "  pause reaching every room member: %zu events, p50 %.2f ms, p99 %.2f ms, max %.2f ms, lost %llu\n",
        f.pause_ms.size(), percentile(f.pause_ms, 0.5), percentile(f.pause_ms, 0.99),
        f.pause_ms.empty() ? 0.0 : *std::max_element(f.pause_ms.begin(), f.pause_ms.end()),
        static_cast<unsigned long long>(f.lost));
}

int run(const RunOptions& o, const char* self) {
  hostdesk::bench::raise_fd_limit();
  std::printf(
      "clients=%d rooms=%d per_room=%d isolated=%s server_threads=%d client_threads=%d nice=%d%s; machine "
      "load average %.2f\n",
      o.clients, o.rooms, o.clients / o.rooms, o.isolate ? "yes" : "no", o.server_threads, o.client_threads,
      ::getpriority(PRIO_PROCESS, 0), ::sched_getscheduler(0) == SCHED_FIFO ? " realtime" : "",
      hostdesk::bench::load_average());
  Figures floor;
  if (!o.skip_floor) {
    floor = measure(o, true, self);
    if (!floor.ok) {
      std::fprintf(stderr, "bench_syncplay_load: the floor run failed\n");
      return 1;
    }
    print("floor (one thread, fixed answers, a State line a second)", o, floor);
    std::fflush(stdout);
    if (o.floor_only) return 0;
  }
  const Figures ours = measure(o, false, self);
  if (!ours.ok) return 1;
  print("ours", o, ours);
  if (!o.skip_floor)
    std::printf(
        "ours against the floor: %.2f us against %.2f us per received line = %.2fx; machine load "
        "average %.2f\n",
        ours.us_per_line(), floor.us_per_line(),
        floor.us_per_line() > 0 ? ours.us_per_line() / floor.us_per_line() : 0.0,
        hostdesk::bench::load_average());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions o;
  std::string serve_file;
  bool floor = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--clients")
      o.clients = std::stoi(next());
    else if (a == "--rooms")
      o.rooms = std::stoi(next());
    else if (a == "--seconds")
      o.seconds = std::stoi(next());
    else if (a == "--server-threads")
      o.server_threads = std::stoi(next());
    else if (a == "--client-threads")
      o.client_threads = std::stoi(next());
    else if (a == "--pauses-per-sec")
      o.pauses_per_sec = std::stod(next());
    else if (a == "--serve")
      serve_file = next();
    else if (a == "--floor")
      floor = true;
    else if (a == "--floor-only")
      o.floor_only = true;
    else if (a == "--no-floor")
      o.skip_floor = true;
    else if (a == "--isolate")
      o.isolate = true;
    else if (a == "--no-isolate")
      o.isolate = false;
    else if (a == "--spinning-clients")
      o.spin = true;
    else if (a == "--nice")
      o.nice = std::stoi(next());
    else if (a == "--realtime")
      o.realtime = true;
    else if (a == "--attach")  // PID:PORT of a server started with --serve by hand; implies --no-floor
    {
      const std::string v = next();
      o.attach_pid = std::stoi(v);
      o.attach_port = std::stoi(v.substr(v.find(':') + 1));
      o.skip_floor = true;
    }
    else {
      std::fprintf(
          stderr,
          "usage: %s [--clients N] [--rooms R] [--seconds S] [--server-threads T] [--client-threads T] "
          "[--pauses-per-sec P] [--isolate|--no-isolate] [--spinning-clients] [--nice N] [--realtime] "
          "[--floor-only|--no-floor]\n",
          argv[0]);
      return 2;
    }
  }
  // The machine is shared: at a raised priority the clients' and the
  // server's wake-ups are not held up behind other people's builds, so the
  // tool's own lag stays small (threads and children inherit it; quiet
  // when not allowed).
  if (serve_file.empty() && o.nice != 0) ::setpriority(PRIO_PROCESS, 0, o.nice);
  // On a machine whose every core is busy even that is not enough: the
  // lowest real-time class puts every wake-up of the tool and of both
  // servers ahead of other work (the kernel still keeps 5 % of each second
  // for everything else).
  if (serve_file.empty() && o.realtime) {
    sched_param sp{};
    sp.sched_priority = 1;
    if (::sched_setscheduler(0, SCHED_FIFO, &sp) != 0) std::perror("bench_syncplay_load: --realtime");
  }
  if (!serve_file.empty()) {
    hostdesk::bench::raise_fd_limit();
    if (floor) hostdesk::bench::serve_floor(serve_file, hostdesk::bench::FloorShape::syncplay, 1);
    return serve(serve_file, o.server_threads, o.isolate);
  }
  if (o.clients < 1 || o.rooms < 1 || o.rooms > o.clients) return 2;
  return run(o, "/proc/self/exe");
}
