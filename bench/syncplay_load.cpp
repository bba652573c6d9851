// Load tool for the Syncplay server: starts the server in a child process on
// loopback, opens N clients over R rooms, logs them in, sends State once a
// second like real clients (acknowledging forced updates) plus occasional
// chat, and toggles pause in one room at a time. Prints the server's CPU time
// per 1,000 received lines, p50/p99 of the time a pause takes to reach every
// member of its room, and the server's resident memory (idle, and per
// logged-in client). Side by side with our server, over the same window, a
// second set of the same clients, in a process of the tool's own, runs
// against the floor (harness/floor_server.h, syncplay shape), and the tool
// prints the ratio of the two CPU figures; each block also prints the cost
// and event-loop lag of its own clients. --floor-only / --no-floor run one
// of the two.
//
//   bench_syncplay_load --clients 10000 --rooms 1000 [--seconds 20]
//   bench_syncplay_load --clients 500 --rooms 1 --seconds 10
//
// Pauses go to the rooms in turn, 20 a second unless --pauses-per-sec says
// otherwise. In one room that is a forced update every 50 ms, and a client's
// State line, sent once a second, often acknowledges the one before the
// last: the server ignores such a line, and drops a client it has ignored
// for 12.5 s. Keep one-room windows shorter than that; the tool says how
// many clients the server closed.
//
// --spinning-clients makes the client threads poll instead of sleeping
// (harness/client_threads.h says why). The tool and both servers run at
// nice -10 unless --nice says otherwise (0 leaves the priority alone);
// --realtime puts all three in the lowest real-time class.
//
// Traffic goes to 127.0.0.1 only. Both processes raise their descriptor limit.

#include <malloc.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
  double login_s = 0;
  double wall = 0;
  std::uint64_t lines = 0;     // lines the clients sent in the window
  std::uint64_t received = 0;  // lines the clients received in the window
  double cpu = 0;
  double rss_idle_mib = 0;  // before the first connection
  double rss_mib = 0;       // with every client logged in
  std::vector<double> pause_ms;
  std::uint64_t lost = 0;
  int closed = 0;  // logged-in clients whose connection the server ended
  std::string lag;
  double own_cores = 0;
  double us_per_line() const { return lines ? cpu / static_cast<double>(lines) * 1e6 : 0.0; }
};

// One server and its own set of clients.
struct Side {
  bool floor = false;
  std::unique_ptr<hostdesk::bench::ServerChild> server;
  pid_t pid = 0;
  std::unique_ptr<hostdesk::bench::SyncplayClients> load;
  Figures f;
};

// Starts the floor or our server and logs its clients in.
bool start_side(const RunOptions& o, Side& side, const char* self) {
  std::vector<std::string> args;
  if (side.floor)
    args = {"--floor"};
  else
    args = {"--server-threads", std::to_string(o.server_threads), o.isolate ? "--isolate" : "--no-isolate"};
  side.pid = o.attach_pid;
  auto port = static_cast<std::uint16_t>(o.attach_port);
  if (o.attach_port == 0) {
    side.server = hostdesk::bench::ServerChild::start(self, "syncplay-load", args);
    if (!side.server) return false;
    side.pid = side.server->pid();
    port = side.server->port();
  }
  side.f.rss_idle_mib = process_rss_mib(side.pid);

  hostdesk::bench::SyncplayClientOptions co;
  co.port = port;
  co.clients = o.clients;
  co.rooms = o.rooms;
  co.threads = o.client_threads;
  co.spin = o.spin;
  co.chat_per_client_per_sec = 1.0 / 120.0;  // about one chat line per client every two minutes
  side.load = std::make_unique<hostdesk::bench::SyncplayClients>(co);
  const auto t_login = Clock::now();
  const bool all_in = side.load->connect_all(120s);
  side.f.login_s = std::chrono::duration<double>(Clock::now() - t_login).count();
  return all_in;
}

// Lets the State rhythm settle, then measures one window (with pauses
// against ours; the floor keeps no room state) and stops the server.
void measure(const RunOptions& o, Side& side) {
  std::this_thread::sleep_for(3s);
  Figures& f = side.f;
  const double cpu0 = hostdesk::bench::process_cpu_secs(side.pid).total();
  const double own0 = hostdesk::bench::own_cpu_secs();
  const auto t0 = Clock::now();
  side.load->begin_window(side.floor ? 0.0 : o.pauses_per_sec);
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  side.load->end_window();
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = hostdesk::bench::process_cpu_secs(side.pid).total() - cpu0;
  f.own_cores = (hostdesk::bench::own_cpu_secs() - own0) / f.wall;
  f.rss_mib = process_rss_mib(side.pid);
  if (!side.floor) std::this_thread::sleep_for(hostdesk::bench::SyncplayClients::kPauseGiveUp);
  const auto w = side.load->figures();
  f.lines = w.lines_sent;
  f.received = w.lines_received;
  f.pause_ms = w.pause_ms;
  f.lost = w.lost;
  f.closed = w.closed;
  f.lag = lag_summary(w.lag_ms);
  side.load.reset();
  if (side.server) side.server->stop();
}

// The floor's side runs in a process of its own, started before any thread
// (each process may hold only so many sockets: at 10,000 clients a side, the
// two sides together would pass a limit of 20,000). It logs its clients in,
// reports, waits for the word, measures its window and sends its figures
// back as one line of text (the floor has no pauses).
struct FloorProcess {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;

  bool start(const RunOptions& o, const char* self) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      Side side;
      side.floor = true;
      const char ready = start_side(o, side, self) ? '1' : '0';
      char go = 0;
      if (::write(up[1], &ready, 1) != 1 || ready != '1' || ::read(down[0], &go, 1) != 1) {
        side.load.reset();
        side.server.reset();  // stops the floor server
        ::_exit(1);
      }
      measure(o, side);
      const Figures& f = side.f;
      const std::string line = fmt_figures(f);
      const bool sent = ::write(up[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::_exit(sent ? 0 : 1);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child = down[1];
    from_child = up[0];
    return true;
  }

  // True once the child's clients are all logged in.
  bool ready() {
    char c = 0;
    return ::read(from_child, &c, 1) == 1 && c == '1';
  }
  void go() {
    const char c = 'g';
    if (::write(to_child, &c, 1) != 1) std::perror("bench_syncplay_load: floor process");
  }
  bool figures(Figures& f) {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(from_child, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return parse_figures(text, f);
  }
  ~FloorProcess() {
    if (to_child >= 0) ::close(to_child);
    if (from_child >= 0) ::close(from_child);
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  static std::string fmt_figures(const Figures& f) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%.17g %.17g %llu %llu %.17g %.17g %.17g %.17g %d\n", f.login_s, f.wall,
                  static_cast<unsigned long long>(f.lines), static_cast<unsigned long long>(f.received), f.cpu,
                  f.rss_idle_mib, f.rss_mib, f.own_cores, f.closed);
    return buf + f.lag;
  }
  static bool parse_figures(const std::string& text, Figures& f) {
    unsigned long long lines = 0, received = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%lg %lg %llu %llu %lg %lg %lg %lg %d\n%n", &f.login_s, &f.wall, &lines,
                    &received, &f.cpu, &f.rss_idle_mib, &f.rss_mib, &f.own_cores, &f.closed, &used) != 9)
      return false;
    f.lines = lines;
    f.received = received;
    f.lag = text.substr(static_cast<std::size_t>(used));
    return true;
  }
};

void print(const char* who, const RunOptions& o, const Figures& f) {
  std::printf(
      "%s: login %.1fs, window %.1fs\n"
      "  server received %llu lines (%.0f/s), sent %llu lines to the clients\n"
      "  server CPU %.3f s = %.4f s per 1,000 received lines (%.2f us/line), %.2f cores\n"
      "  server RSS %.1f MiB idle, %.1f MiB with %d clients logged in = %.2f KiB per client\n"
      "  its load clients: %.2f cores of %d %s threads; their event-loop lag %s\n",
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
  if (f.closed > 0)
    std::printf("  the server closed %d logged-in clients (it drops a client none of whose State lines it applied "
                "for 12.5 s)\n",
                f.closed);
}

constexpr const char* kFloorTitle = "floor (one thread, fixed answers, a State line a second)";

int run(const RunOptions& o, const char* self) {
  hostdesk::bench::raise_fd_limit();
  std::printf(
      "clients=%d rooms=%d per_room=%d isolated=%s server_threads=%d client_threads=%d nice=%d%s; machine "
      "load average %.2f\n",
      o.clients, o.rooms, o.clients / o.rooms, o.isolate ? "yes" : "no", o.server_threads, o.client_threads,
      ::getpriority(PRIO_PROCESS, 0), ::sched_getscheduler(0) == SCHED_FIFO ? " realtime" : "",
      hostdesk::bench::load_average());
  std::fflush(stdout);
  if (o.floor_only || o.skip_floor) {
    Side side;
    side.floor = o.floor_only;
    if (!start_side(o, side, self)) return 1;
    measure(o, side);
    print(side.floor ? kFloorTitle : "ours", o, side.f);
    std::fflush(stdout);
    return 0;
  }

  FloorProcess floor;
  if (!floor.start(o, self)) {
    std::perror("bench_syncplay_load: starting the floor's side");
    return 1;
  }
  Side ours;
  const bool ours_in = start_side(o, ours, self);
  if (!floor.ready() || !ours_in) {
    std::fprintf(stderr, "bench_syncplay_load: %s did not log every client in\n",
                 ours_in ? "the floor" : "our server");
    return 1;
  }
  floor.go();
  measure(o, ours);
  Figures floor_f;
  if (!floor.figures(floor_f)) {
    std::fprintf(stderr, "bench_syncplay_load: the floor's side sent no figures\n");
    return 1;
  }
  print(kFloorTitle, o, floor_f);
  print("ours", o, ours.f);
  std::printf(
      "ours against the floor, side by side: %.2f us against %.2f us per received line = %.2fx; machine load "
      "average %.2f\n",
      ours.f.us_per_line(), floor_f.us_per_line(),
      floor_f.us_per_line() > 0 ? ours.f.us_per_line() / floor_f.us_per_line() : 0.0,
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
