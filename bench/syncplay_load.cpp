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
// (harness/client_threads.h says why).
//
// Traffic goes to 127.0.0.1 only. Both processes raise their descriptor limit.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/client_threads.h"
#include "harness/floor_server.h"
#include "harness/load_process.h"
#include "harness/loop_lag.h"
#include "logging/filter.h"
#include "logging/setup.h"
#include "platform/runtime/runtime.h"
#include "syncplay/room/room_types.h"
#include "syncplay/server/server_start.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Logins in flight at once while connecting.
constexpr int kConnectConcurrency = 256;
// A pause that has not reached everyone by then counts as lost.
constexpr auto kPauseGiveUp = 5s;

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

// ---- The clients ----

struct Room;

struct Client {
  int index = 0;
  std::string name;
  Room* room = nullptr;
  std::size_t member_index = 0;  // place in room->members
  std::unique_ptr<tcp::socket> socket;
  bool paused = true;
  double position = 0;
  std::uint64_t server_ignoring = 0;  // to acknowledge in the next State
  bool logged_in = false;
};

struct PauseEvent {
  Clock::time_point sent;
  bool paused = false;
  std::string set_by;
  std::string set_by_needle;  // "setBy":"<name>" as it appears in the line
  std::size_t waiting = 0;
  std::vector<bool> seen;
  bool active = false;
};

struct Room {
  std::string name;
  std::vector<Client*> members;
  std::mutex mutex;
  PauseEvent event;
  bool paused = true;  // as the last completed pause left it
};

struct Stats {
  std::atomic<std::uint64_t> lines_sent{0};
  std::atomic<std::uint64_t> lines_received{0};
  std::atomic<bool> measuring{false};
  std::mutex mutex;
  std::vector<double> pause_ms;
  std::uint64_t lost = 0;
};

class Load {
 public:
  Load(asio::io_context& io, std::uint16_t port, int clients, int rooms, double chat_per_client_per_sec)
      : io_(io), port_(port), chat_rate_(chat_per_client_per_sec) {
    rooms_.resize(static_cast<std::size_t>(rooms));
    for (int r = 0; r < rooms; ++r)
      rooms_[r] = std::make_unique<Room>(), rooms_[r]->name = "room" + std::to_string(r);
    clients_.resize(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i) {
      auto c = std::make_unique<Client>();
      c->index = i;
      c->name = "u" + std::to_string(i);
      c->room = rooms_[i % rooms].get();
      c->member_index = c->room->members.size();
      c->room->members.push_back(c.get());
      clients_[i] = std::move(c);
    }
  }

  // Connects and logs everyone in; false when some did not make it.
  bool connect_all() {
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    for (int k = 0; k < kConnectConcurrency; ++k) {
      asio::co_spawn(io_, connect_worker(next, done, failed), asio::detached);
    }
    const auto deadline = Clock::now() + 120s;
    while (done.load() < static_cast<int>(clients_.size()) && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    if (failed.load() > 0) std::fprintf(stderr, "%d clients failed to log in\n", failed.load());
    return failed.load() == 0 && done.load() == static_cast<int>(clients_.size());
  }


  // Toggles pause in rooms round robin, `per_sec` times a second, for `d`.
  void pauses(double per_sec, Clock::duration d) {
    const auto end = Clock::now() + d;
    std::mt19937 rng(7);
    std::size_t r = 0;
    const auto step =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_sec));
    auto due = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_until(due);
      due += step;
      Room& room = *rooms_[r++ % rooms_.size()];
      Client* who = room.members[rng() % room.members.size()];
      asio::post(who->socket->get_executor(), [this, who] { start_pause(who); });
    }
  }

  void sweep_lost() {
    for (auto& r : rooms_) {
      std::lock_guard lock(r->mutex);
      if (r->event.active && Clock::now() - r->event.sent > kPauseGiveUp) {
        r->event.active = false;
        std::lock_guard s(stats.mutex);
        ++stats.lost;
      }
    }
  }

  Stats stats;

 private:
  asio::awaitable<void> connect_worker(std::atomic<int>& next, std::atomic<int>& done,
                                       std::atomic<int>& failed) {
    while (true) {
      const int i = next.fetch_add(1);
      if (i >= static_cast<int>(clients_.size())) co_return;
      Client& c = *clients_[i];
      c.socket = std::make_unique<tcp::socket>(asio::make_strand(io_));
      auto [ec] = co_await c.socket->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ++failed;
        ++done;
        continue;
      }
      c.socket->set_option(tcp::no_delay(true));
      // What a 1.6.9 client sends on connecting: its Hello with its
      // features, then the file it has open.
      const std::string hello =
          "{\"Hello\": {\"username\": \"" + c.name + "\", \"room\": {\"name\": \"" + c.room->name +
          "\"}, \"version\": \"1.2.255\", \"realversion\": \"1.6.9\", \"features\": {\"sharedPlaylists\": "
          "true, \"chat\": true, \"featureList\": true, \"readiness\": true, \"managedRooms\": true}}}\r\n"
          "{\"Set\": {\"file\": {\"duration\": 1440.04, \"name\": \"Episode " +
          std::to_string(c.index % 100) + ".mkv\", \"size\": 367001600}}}\r\n";
      co_await asio::async_write(*c.socket, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
      // The reader runs for the client's life; it reports the login.
      auto in = std::make_shared<std::atomic<bool>>(false);
      asio::co_spawn(c.socket->get_executor(), reader(&c, in), asio::detached);
      const auto deadline = Clock::now() + 30s;
      asio::steady_timer t(c.socket->get_executor());
      while (!in->load() && Clock::now() < deadline) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (!in->load()) {
        ++failed;
      } else {
        // Each client sends its State from its login on, as a real one
        // does: a server drops clients that stay silent, and logging 10,000
        // in on a busy machine can take longer than it waits.
        asio::co_spawn(c.socket->get_executor(), state_loop(&c), asio::detached);
      }
      ++done;
    }
  }

  asio::awaitable<void> reader(Client* c, std::shared_ptr<std::atomic<bool>> logged_in) {
    asio::streambuf buf(1 << 20);
    while (true) {
      auto [ec, n] =
          co_await asio::async_read_until(*c->socket, buf, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string_view line(static_cast<const char*>(buf.data().data()), n);
      on_line(*c, line, logged_in);
      buf.consume(n);
    }
  }

  static bool contains(std::string_view s, std::string_view what) {
    return s.find(what) != std::string_view::npos;
  }

  void on_line(Client& c, std::string_view line, const std::shared_ptr<std::atomic<bool>>& logged_in) {
    if (!c.logged_in) {
      if (contains(line, "{\"Hello\"")) {
        c.logged_in = true;
        logged_in->store(true);
      }
      return;
    }
    if (stats.measuring) ++stats.lines_received;
    if (!line.starts_with("{\"State\"")) return;
    // Forced updates carry "server":N, which the next State acknowledges.
    if (auto pos = line.find("\"server\":"); pos != std::string_view::npos)
      c.server_ignoring = std::strtoull(line.data() + pos + 9, nullptr, 10);
    const bool paused = contains(line, "\"paused\":true");
    c.paused = paused;
    Room& room = *c.room;
    std::lock_guard lock(room.mutex);
    PauseEvent& e = room.event;
    if (!e.active || paused != e.paused) return;
    if (!contains(line, e.set_by_needle)) return;
    const std::size_t idx = c.member_index;
    if (idx >= e.seen.size() || e.seen[idx]) return;
    e.seen[idx] = true;
    if (--e.waiting == 0) {
      e.active = false;
      room.paused = e.paused;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - e.sent).count();
      if (stats.measuring) {
        std::lock_guard s(stats.mutex);
        stats.pause_ms.push_back(ms);
      }
    }
  }

  void send(Client& c, const std::string& line) {
    boost::system::error_code ec;
    asio::write(*c.socket, asio::buffer(line), ec);
    if (!ec && stats.measuring) ++stats.lines_sent;
  }

  std::string state_line(Client& c, bool paused, bool seek) {
    std::string s = "{\"State\":{";
    if (c.server_ignoring != 0) {
      s += "\"ignoringOnTheFly\":{\"server\":" + std::to_string(c.server_ignoring) + "},";
      c.server_ignoring = 0;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "\"ping\":{\"clientLatencyCalculation\":%.6f,\"clientRtt\":0.0,\"latencyCalculation\":0},"
                  "\"playstate\":{\"doSeek\":%s,\"paused\":%s,\"position\":%.3f}}}\r\n",
                  std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                  seek ? "true" : "false", paused ? "true" : "false", c.position);
    return s + buf;
  }

  void start_pause(Client* who) {
    Room& room = *who->room;
    bool target = false;
    {
      std::lock_guard lock(room.mutex);
      if (room.event.active) {
        if (Clock::now() - room.event.sent < kPauseGiveUp) return;  // one at a time per room
        std::lock_guard s(stats.mutex);
        ++stats.lost;
      }
      target = !room.paused;
      room.event.active = true;
      room.event.paused = target;
      room.event.set_by = who->name;
      room.event.set_by_needle = "\"setBy\":\"";
      room.event.set_by_needle += who->name;
      room.event.set_by_needle += '"';
      room.event.sent = Clock::now();
      room.event.seen.assign(room.members.size(), false);
      room.event.waiting = room.members.size();
    }
    send(*who, state_line(*who, target, false));
  }

  asio::awaitable<void> state_loop(Client* c) {
    asio::steady_timer t(c->socket->get_executor());
    std::mt19937 rng(static_cast<unsigned>(c->index));
    // Spread the clients over the second, as real clients are.
    t.expires_after(std::chrono::milliseconds(rng() % 1000));
    std::uniform_real_distribution<double> u(0, 1);
    while (true) {
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!c->socket->is_open()) co_return;
      t.expires_after(1s);
      if (!c->paused) c->position += 1.0;
      send(*c, state_line(*c, c->paused, false));
      if (u(rng) < chat_rate_) send(*c, "{\"Chat\":\"hello from " + c->name + "\"}\r\n");
    }
  }

  asio::io_context& io_;
  std::uint16_t port_;
  double chat_rate_;
  std::vector<std::unique_ptr<Room>> rooms_;
  std::vector<std::unique_ptr<Client>> clients_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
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
  auto server = hostdesk::bench::ServerChild::start(self, "syncplay-load", args);
  if (!server) return f;
  const pid_t pid = server->pid();
  const std::uint16_t port = server->port();
  f.rss_idle_mib = process_rss_mib(pid);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // About one chat line per client every two minutes.
  Load load(io, port, o.clients, o.rooms, 1.0 / 120.0);
  hostdesk::bench::LoopLag lag(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.client_threads; ++i)
    threads.emplace_back([&] { hostdesk::bench::run_client_thread(io, o.spin); });
  // The client threads stop before the clients go.
  struct Joiner {
    decltype(work)& w;
    asio::io_context& io;
    std::vector<std::thread>& t;
    ~Joiner() {
      w.reset();
      io.stop();
      for (auto& th : t) th.join();
    }
  } joiner{work, io, threads};
  const auto t_login = Clock::now();
  const bool all_in = load.connect_all();
  f.login_s = std::chrono::duration<double>(Clock::now() - t_login).count();
  if (!all_in) return f;
  std::this_thread::sleep_for(3s);  // let the State rhythm settle

  const double cpu0 = hostdesk::bench::process_cpu_secs(pid).total();
  const double own0 = hostdesk::bench::own_cpu_secs();
  lag.reset();
  load.stats.measuring = true;
  const auto t0 = Clock::now();
  if (floor)
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  else
    load.pauses(o.pauses_per_sec, std::chrono::seconds(o.seconds));
  load.stats.measuring = false;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = hostdesk::bench::process_cpu_secs(pid).total() - cpu0;
  f.own_cores = (hostdesk::bench::own_cpu_secs() - own0) / f.wall;
  f.lag = lag.summary();
  f.rss_mib = process_rss_mib(pid);
  if (!floor) {
    std::this_thread::sleep_for(kPauseGiveUp);
    load.sweep_lost();
  }
  f.lines = load.stats.lines_sent.load();
  f.received = load.stats.lines_received.load();
  {
    std::lock_guard lock(load.stats.mutex);
    f.pause_ms = load.stats.pause_ms;
    f.lost = load.stats.lost;
  }
  server->stop();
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
      who, f.login_s, f.wall, static_cast<unsigned long long>(f.lines),
      static_cast<double>(f.lines) / f.wall, static_cast<unsigned long long>(f.received), f.cpu,
      f.lines ? f.cpu / static_cast<double>(f.lines) * 1000.0 : 0.0, f.us_per_line(), f.cpu / f.wall,
      f.rss_idle_mib, f.rss_mib, o.clients, (f.rss_mib - f.rss_idle_mib) * 1024.0 / o.clients, f.own_cores,
      o.client_threads, o.spin ? "spinning" : "blocking", f.lag.c_str());
  if (!f.pause_ms.empty() || f.lost > 0)
    std::printf("  pause reaching every room member: %zu events, p50 %.2f ms, p99 %.2f ms, max %.2f ms, lost %llu\n",
                f.pause_ms.size(), percentile(f.pause_ms, 0.5), percentile(f.pause_ms, 0.99),
                f.pause_ms.empty() ? 0.0 : *std::max_element(f.pause_ms.begin(), f.pause_ms.end()),
                static_cast<unsigned long long>(f.lost));
}

int run(const RunOptions& o, const char* self) {
  hostdesk::bench::raise_fd_limit();
  std::printf("clients=%d rooms=%d per_room=%d isolated=%s server_threads=%d; machine load average %.2f\n",
              o.clients, o.rooms, o.clients / o.rooms, o.isolate ? "yes" : "no", o.server_threads,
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
    std::printf("ours against the floor: %.2f us against %.2f us per received line = %.2fx; machine load "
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
    else {
      std::fprintf(
          stderr,
          "usage: %s [--clients N] [--rooms R] [--seconds S] [--server-threads T] [--client-threads T] "
          "[--pauses-per-sec P] [--isolate|--no-isolate] [--spinning-clients] [--floor-only|--no-floor]\n",
          argv[0]);
      return 2;
    }
  }
  if (!serve_file.empty()) {
    hostdesk::bench::raise_fd_limit();
    if (floor) hostdesk::bench::serve_floor(serve_file, hostdesk::bench::FloorShape::syncplay, 1);
    return serve(serve_file, o.server_threads, o.isolate);
  }
  if (o.clients < 1 || o.rooms < 1 || o.rooms > o.clients) return 2;
  return run(o, "/proc/self/exe");
}
