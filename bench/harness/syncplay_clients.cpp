/*
 * Simulates many Syncplay clients on a few threads and measures how long a pause takes to reach a
 * whole room. Each worker owns its clients' sockets and an epoll set, and in one loop connects
 * them, reads their lines, sends the State lines due in each millisecond slot and starts pause
 * toggles. A room's members can sit on different workers, so the toggle in progress lives in the
 * Room under its mutex. The caller connects first, then opens a window, ends it and collects the
 * figures.
 */
#include "harness/syncplay_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace hostdesk::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Logins in flight at once per thread while connecting.
constexpr int kConnectsInFlight = 64;
// A client sits in one slot of the wheel, and a lap of 1,000 slots takes a second, so it sends one
// State line a second.
constexpr int kSlots = 1000;  // one-millisecond slots of the State second
constexpr int kLagEvery = 5;  // a lag sample every fifth slot
constexpr std::size_t kReadBytes = 65536;
constexpr std::size_t kMaxLagSamples = 1 << 20;

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

struct Room;

// Once the workers run, a client's changing fields are touched only by the worker that owns it, so
// they need no lock. Its name, index and room are set in the constructor and stay fixed.
struct Client {
  int fd = -1;
  int index = 0;
  std::string name;
  Room* room = nullptr;
  // Position in the room's member list, and so its entry in PauseEvent::seen.
  std::size_t member_index = 0;
  std::string in;   // a partial line
  std::string out;  // what the socket did not take yet
  bool want_out = false;
  bool connecting = false;
  bool logged_in = false;
  bool paused = true;
  double position = 0;
  // The number to acknowledge in the next State line; 0 means there is none.
  std::uint64_t server_ignoring = 0;
  std::mt19937 rng;
};

// One toggle on its way through a room, guarded by the room's mutex. `waiting` is the number of
// members whose entry in `seen` is still false.
struct PauseEvent {
  Clock::time_point sent;
  bool paused = false;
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
  bool paused = true;  // as the last completed toggle left it
};

}  // namespace

struct SyncplayClients::Impl {
  struct Worker;

  SyncplayClientOptions o;
  std::vector<std::unique_ptr<Room>> rooms;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::atomic<int> logged_in{0};
  std::atomic<int> failed{0};
  std::atomic<int> closed{0};  // logged-in clients whose connection the server ended
  // Pause toggles of the window: toggle k is due at pause_t0 + k * pause_step.
  std::atomic<bool> pausing{false};
  // Plain fields: begin_window writes them before it sets `pausing`, and workers read them only
  // after finding it true.
  Clock::time_point pause_t0;
  Clock::duration pause_step{};
  // Raised for each window with pauses, so that workers start counting toggles from 0 again.
  std::atomic<std::uint64_t> pause_generation{0};

  // Where both are needed, a room's mutex is taken before this one. Keep that order, or two
  // workers can deadlock.
  std::mutex stats_mutex;
  std::vector<double> pause_ms;
  std::uint64_t lost = 0;

  struct Worker {
    Impl& impl;
    int id;
    int epoll = -1;
    std::vector<Client*> mine;
    std::size_t next_connect = 0;
    int in_flight = 0;
    std::array<std::vector<Client*>, kSlots> wheel{};
    Clock::time_point t0;
    // Counts milliseconds since t0 and keeps growing; the remainder by kSlots gives the place in
    // the wheel.
    std::int64_t done_slot = 0;  // slots up to this one were handled
    std::uint64_t seen_generation = 0;
    std::uint64_t next_pause = 0;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::mutex lag_mutex;
    std::vector<double> lag_ms;
    std::vector<char> buf = std::vector<char>(kReadBytes);
    std::thread thread;

    Worker(Impl& i, int n) : impl(i), id(n) {}

    void run() {
      epoll = ::epoll_create1(EPOLL_CLOEXEC);
      t0 = Clock::now();
      std::array<epoll_event, 256> events{};
      while (!impl.stop.load(std::memory_order_relaxed)) {
        connect_more();
        const auto now = Clock::now();
        // Sleeps no longer than until the next slot: with slot 41 done, the wake-up is due at t0 +
        // 42 ms.
        auto due = t0 + std::chrono::milliseconds(done_slot + 1);
        if (auto p = next_pause_due()) due = std::min(due, *p);
        // Left at zero when spinning or already late, so the wait below only polls.
        timespec ts{};
        if (!impl.o.spin && due > now) {
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
          ts.tv_sec = ns / 1'000'000'000;
          ts.tv_nsec = ns % 1'000'000'000;
        }
        // Takes its timeout in nanoseconds; epoll_wait rounds to whole milliseconds, which is as
        // long as a slot.
        const int n = ::epoll_pwait2(epoll, events.data(), static_cast<int>(events.size()), &ts, nullptr);
        for (int k = 0; k < n; ++k) {
          auto* c = static_cast<Client*>(events[k].data.ptr);
          if (c->fd < 0) continue;
          // The first event on such a socket reports the end of the connect, good or bad, and
          // connected() finds out which.
          if (c->connecting) {
            connected(*c);
            continue;
          }
          if (events[k].events & EPOLLOUT) flush(*c);
          if (c->fd >= 0 && (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) read_all(*c);
        }
        slots();
        pauses();
      }
      for (Client* c : mine)
        if (c->fd >= 0) ::close(c->fd), c->fd = -1;
      ::close(epoll);
    }

    // ---- connecting and logging in ----

    void connect_more() {
      // A place is taken from the connect until the server's Hello, and on_login frees it for the
      // next client. This keeps a large run from hitting the server with all its logins at once.
      while (in_flight < kConnectsInFlight && next_connect < mine.size()) {
        Client& c = *mine[next_connect++];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(impl.o.port);
        const int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
          // `connecting` is still false, so fail() leaves in_flight alone, which was not raised
          // for this client yet.
          fail(c);
          continue;
        }
        c.connecting = true;
        ++in_flight;
        watch(c, EPOLLOUT, EPOLL_CTL_ADD);
      }
    }

    void connected(Client& c) {
      // Writability alone does not mean success: the result of a non-blocking connect is read from
      // SO_ERROR.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        fail(c);
        return;
      }
      c.connecting = false;
      watch(c, EPOLLIN, EPOLL_CTL_MOD);
      // What a 1.6.9 client sends on connecting: its Hello with its
      // features, then the file it has open.
      const std::string hello =
          "{\"Hello\": {\"username\": \"" + c.name + "\", \"room\": {\"name\": \"" + c.room->name +
          "\"}, \"version\": \"1.2.255\", \"realversion\": \"1.6.9\", \"features\": {\"sharedPlaylists\": "
          "true, \"chat\": true, \"featureList\": true, \"readiness\": true, \"managedRooms\": true}}}\r\n"
          "{\"Set\": {\"file\": {\"duration\": 1440.04, \"name\": \"Episode " +
          std::to_string(c.index % 100) + ".mkv\", \"size\": 367001600}}}\r\n";
      // Not counted as a sent line, since logging in is not part of the measured traffic.
      send(c, hello, false);
    }

    void fail(Client& c) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
      if (c.connecting) --in_flight;
      c.connecting = false;
      ++impl.failed;
    }

    void on_login(Client& c) {
      c.logged_in = true;
      --in_flight;
      ++impl.logged_in;
      // State from the login on, as a real client does (a server drops
      // clients that stay silent), spread over the second.
      const auto now_slot = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      // Picks a slot 1 to 1,000 ms ahead: at slot 2300 with a draw of 450 it is 2751, so place
      // 751. The generator is seeded with the client's index, so the draw is the same in each run.
      wheel[static_cast<std::size_t>((now_slot + 1 + c.rng() % kSlots) % kSlots)].push_back(&c);
    }

    // ---- the socket ----

    void watch(Client& c, std::uint32_t events, int op) {
      epoll_event ev{};
      ev.events = events;
      ev.data.ptr = &c;
      ::epoll_ctl(epoll, op, c.fd, &ev);
    }

    void close_client(Client& c) {
      ::close(c.fd);
      c.fd = -1;
      c.in.clear();
      c.out.clear();
    }

    void send(Client& c, std::string_view line, bool count) {
      if (c.fd < 0) return;
      // Counts the line even when it is only queued below.
      if (count && impl.measuring.load(std::memory_order_relaxed))
        sent.fetch_add(1, std::memory_order_relaxed);
      // Earlier bytes still wait, so this line must go behind them or the server would read the
      // stream out of order.
      if (!c.out.empty()) {
        c.out.append(line);
        return;
      }
      const ssize_t w = ::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w == static_cast<ssize_t>(line.size())) return;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_client(c);
        return;
      }
      c.out.append(line.substr(w > 0 ? static_cast<std::size_t>(w) : 0));
      c.want_out = true;
      watch(c, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    }

    void flush(Client& c) {
      while (!c.out.empty()) {
        const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        // The rest stays queued and EPOLLOUT stays on, so the next writable event continues here.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (w < 0) {
          close_client(c);
          return;
        }
        c.out.erase(0, static_cast<std::size_t>(w));
      }
      if (c.want_out) {
        c.want_out = false;
        watch(c, EPOLLIN, EPOLL_CTL_MOD);
      }
    }

    void read_all(Client& c) {
      for (;;) {
        const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
          // An end before the login counts as a failure, so connect_all stops waiting for this
          // client; a later one goes into the separate count of closed connections.
          if (c.connecting || !c.logged_in) {
            fail(c);
          } else {
            ++impl.closed;
            close_client(c);
          }
          return;
        }
        take(c, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (c.fd < 0 || static_cast<std::size_t>(n) < buf.size()) return;
      }
    }

    void take(Client& c, std::string_view data) {
      // Declared outside the block because `data` may point into it for the rest of the method.
      std::string joined;
      if (!c.in.empty()) {
        joined = std::move(c.in);
        c.in.clear();
        joined.append(data);
        data = joined;
      }
      while (!data.empty() && c.fd >= 0) {
        const auto lf = data.find('\n');
        if (lf == std::string_view::npos) break;
        on_line(c, data.substr(0, lf + 1));
        data.remove_prefix(lf + 1);
      }
      if (!data.empty() && c.fd >= 0) c.in.assign(data);
    }

    // ---- what the clients do ----

    void on_line(Client& c, std::string_view line) {
      // Until the server's Hello arrives, other lines are dropped and not counted.
      if (!c.logged_in) {
        if (contains(line, "{\"Hello\"")) on_login(c);
        return;
      }
      if (impl.measuring.load(std::memory_order_relaxed)) received.fetch_add(1, std::memory_order_relaxed);
      if (!line.starts_with("{\"State\"")) return;
      // Forced updates carry "server":N, which the next State acknowledges.
      if (auto pos = line.find("\"server\":"); pos != std::string_view::npos)
        c.server_ignoring = std::strtoull(line.data() + pos + 9, nullptr, 10);
      const bool paused = contains(line, "\"paused\":true");
      // The client adopts the server's state, so its next regular State line repeats it and does
      // not undo a toggle made by another member.
      c.paused = paused;
      Room& room = *c.room;
      std::lock_guard lock(room.mutex);
      PauseEvent& e = room.event;
      // A regular State line may show the same pause state for another reason, so the line must
      // also name the member who made this toggle.
      if (!e.active || paused != e.paused) return;
      if (!contains(line, e.set_by_needle)) return;
      const std::size_t idx = c.member_index;
      // State lines repeat, so a member that has already seen the toggle must not lower `waiting`
      // twice.
      if (idx >= e.seen.size() || e.seen[idx]) return;
      e.seen[idx] = true;
      // The last member to see it ends the toggle, so the time recorded is that of the slowest
      // member.
      if (--e.waiting == 0) {
        e.active = false;
        room.paused = e.paused;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - e.sent).count();
        if (impl.measuring.load()) {
          std::lock_guard s(impl.stats_mutex);
          impl.pause_ms.push_back(ms);
        }
      }
    }

    // The pause state is passed in because a toggle asks for one that c.paused does not have yet;
    // that field changes only when the server's line comes back.
    void send_state(Client& c, bool paused) {
      char buf_line[384];
      int at = 0;
      at += std::snprintf(buf_line, sizeof buf_line, "{\"State\":{");
      if (c.server_ignoring != 0) {
        at += std::snprintf(buf_line + at, sizeof buf_line - static_cast<std::size_t>(at),
                            "\"ignoringOnTheFly\":{\"server\":%llu},",
                            static_cast<unsigned long long>(c.server_ignoring));
        // Acknowledged once; later State lines leave the block out until the server sends a new
        // number.
        c.server_ignoring = 0;
      }
      at += std::snprintf(
          buf_line + at, sizeof buf_line - static_cast<std::size_t>(at),
          "\"ping\":{\"clientLatencyCalculation\":%.6f,\"clientRtt\":0.0,\"latencyCalculation\":0},"
          "\"playstate\":{\"doSeek\":false,\"paused\":%s,\"position\":%.3f}}}\r\n",
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
          paused ? "true" : "false", c.position);
      send(c, std::string_view(buf_line, static_cast<std::size_t>(at)), true);
    }

    // Every slot that came due: State lines (and now and then a chat line)
    // of the clients in it; every fifth records how late it was reached.
    void slots() {
      const auto now = Clock::now();
      const auto now_slot = std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count();
      // After a long stall older slots are skipped: with slot 1000 done and 3500 reached, it goes
      // on from 2501, so each client sends one State line and not several.
      if (now_slot - done_slot > kSlots) done_slot = now_slot - kSlots;  // at most one lap behind
      std::uniform_real_distribution<double> u(0, 1);
      while (done_slot < now_slot) {
        ++done_slot;
        if (done_slot % kLagEvery == 0 && impl.measuring.load(std::memory_order_relaxed)) {
          // Measured against the time this call began: slot 40 reached at 43.2 ms records 3.2 ms.
          const double late =
              std::chrono::duration<double, std::milli>(now - (t0 + std::chrono::milliseconds(done_slot)))
                  .count();
          std::lock_guard lock(lag_mutex);
          if (lag_ms.size() < kMaxLagSamples) lag_ms.push_back(std::max(late, 0.0));
        }
        for (Client* c : wheel[static_cast<std::size_t>(done_slot % kSlots)]) {
          if (c->fd < 0) continue;
          // A lap is one second, so a playing client moves on by one second.
          if (!c->paused) c->position += 1.0;
          send_state(*c, c->paused);
          // Drawn once a second per client, so the rate serves as a probability: 0.01 gives a chat
          // line about every 100 seconds.
          if (u(c->rng) < impl.o.chat_per_client_per_sec)
            send(*c, "{\"Chat\":\"hello from " + c->name + "\"}\r\n", true);
        }
      }
    }

    // ---- pause toggles ----

    std::optional<Clock::time_point> next_pause_due() {
      if (!impl.pausing.load()) return std::nullopt;
      sync_generation();
      return impl.pause_t0 + next_pause * impl.pause_step;
    }

    void sync_generation() {
      const auto g = impl.pause_generation.load();
      // A new window has begun, so the toggle count restarts with its new start time.
      if (g != seen_generation) seen_generation = g, next_pause = 0;
    }

    void pauses() {
      if (!impl.pausing.load()) return;
      sync_generation();
      const auto now = Clock::now();
      // Every worker walks through the same toggles and derives the same room and member from k,
      // so they need no coordination. With 3 rooms of 4 members, k = 7 picks room 1 and member 3,
      // which is client 10; of two workers, only worker 0 starts it.
      while (impl.pause_t0 + next_pause * impl.pause_step <= now) {
        const std::uint64_t k = next_pause++;
        Room& room = *impl.rooms[k % impl.rooms.size()];
        Client* who = room.members[(k * 2654435761u) % room.members.size()];
        if (who->index % static_cast<int>(impl.workers.size()) == id) start_pause(*who);
      }
    }

    void start_pause(Client& who) {
      if (who.fd < 0) return;
      Room& room = *who.room;
      bool target = false;
      {
        std::lock_guard lock(room.mutex);
        if (room.event.active) {
          // A toggle that falls due while a recent one is still spreading is skipped. One older
          // than kPauseGiveUp is counted as lost and replaced.
          if (Clock::now() - room.event.sent < kPauseGiveUp) return;  // one at a time per room
          std::lock_guard s(impl.stats_mutex);
          ++impl.lost;
        }
        // The opposite of the last completed toggle, so that the server has a change to pass on.
        target = !room.paused;
        room.event.active = true;
        room.event.paused = target;
        room.event.set_by_needle = "\"setBy\":\"" + who.name + "\"";
        room.event.sent = Clock::now();
        room.event.seen.assign(room.members.size(), false);
        // The member who toggles is waited for as well.
        room.event.waiting = room.members.size();
      }
      // Sent after the event is set up, so that even the fastest answer finds it active, and after
      // the lock is released, so no other worker waits on this socket call.
      send_state(who, target);
    }
  };
};

SyncplayClients::SyncplayClients(const SyncplayClientOptions& o) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.o = o;
  // At least one worker, since clients are dealt out by the remainder of this number.
  m.o.threads = std::max(1, o.threads);
  m.rooms.resize(static_cast<std::size_t>(o.rooms));
  for (int r = 0; r < o.rooms; ++r) {
    m.rooms[r] = std::make_unique<Room>();
    m.rooms[r]->name = "room" + std::to_string(r);
  }
  for (int t = 0; t < m.o.threads; ++t) m.workers.push_back(std::make_unique<Impl::Worker>(m, t));
  m.clients.resize(static_cast<std::size_t>(o.clients));
  for (int i = 0; i < o.clients; ++i) {
    auto c = std::make_unique<Client>();
    c->index = i;
    c->name = "u" + std::to_string(i);
    // Needs at least one room if there are clients. Client 7 with 3 rooms and 2 threads goes to
    // room 1 as member 2, after clients 1 and 4, and to worker 1.
    c->room = m.rooms[i % o.rooms].get();
    c->member_index = c->room->members.size();
    c->room->members.push_back(c.get());
    c->rng.seed(static_cast<unsigned>(i));
    m.workers[i % m.o.threads]->mine.push_back(c.get());
    m.clients[i] = std::move(c);
  }
}

SyncplayClients::~SyncplayClients() {
  // The workers use the rooms and clients through plain pointers, so they are joined before impl_
  // is freed. A worker has no thread if connect_all was not called.
  impl_->stop = true;
  for (auto& w : impl_->workers)
    if (w->thread.joinable()) w->thread.join();
}

bool SyncplayClients::connect_all(std::chrono::seconds limit) {
  Impl& m = *impl_;
  // Call this once only: assigning to a std::thread that is still running ends the program.
  for (auto& w : m.workers) w->thread = std::thread([w = w.get()] { w->run(); });
  const auto deadline = Clock::now() + limit;
  const int all = static_cast<int>(m.clients.size());
  while (m.logged_in.load() + m.failed.load() < all && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  if (m.failed.load() > 0) std::fprintf(stderr, "%d clients failed to log in\n", m.failed.load());
  // False also when the time ran out with some clients neither logged in nor failed. The workers
  // keep running in either case.
  return m.logged_in.load() == all;
}

void SyncplayClients::begin_window(double pauses_per_sec) {
  Impl& m = *impl_;
  for (auto& w : m.workers) {
    w->sent = 0;
    w->received = 0;
    std::lock_guard lock(w->lag_mutex);
    w->lag_ms.clear();
  }
  {
    std::lock_guard s(m.stats_mutex);
    m.pause_ms.clear();
    m.lost = 0;
  }
  // Set after the clearing, so that the new window does not begin with old samples.
  m.measuring = true;
  if (pauses_per_sec > 0) {
    // Workers must not start toggles while the start time and step change. The generation rises
    // before `pausing` is set again, so a worker that sees it true also sees the new generation.
    m.pausing = false;
    m.pause_step =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / pauses_per_sec));
    m.pause_t0 = Clock::now();
    ++m.pause_generation;
    m.pausing = true;
  }
}

void SyncplayClients::end_window() {
  // Stops new toggles first. One still spreading after `measuring` turns false is not recorded,
  // while the clients go on sending State lines and stay connected.
  impl_->pausing = false;
  impl_->measuring = false;
}

SyncplayWindow SyncplayClients::figures() {
  Impl& m = *impl_;
  SyncplayWindow f;
  for (auto& w : m.workers) {
    f.lines_sent += w->sent.load();
    f.lines_received += w->received.load();
    std::lock_guard lock(w->lag_mutex);
    f.lag_ms.insert(f.lag_ms.end(), w->lag_ms.begin(), w->lag_ms.end());
  }
  std::sort(f.lag_ms.begin(), f.lag_ms.end());
  std::uint64_t lost_now = 0;
  for (auto& r : m.rooms) {
    std::lock_guard lock(r->mutex);
    // A toggle open for at least kPauseGiveUp counts as lost here; a younger one is left active
    // and counted neither way.
    if (r->event.active && Clock::now() - r->event.sent >= kPauseGiveUp) {
      r->event.active = false;
      ++lost_now;
    }
  }
  std::lock_guard s(m.stats_mutex);
  f.pause_ms = m.pause_ms;
  f.lost = m.lost + lost_now;
  // Covers the time since the start, not just the window: begin_window does not reset it.
  f.closed = m.closed.load();
  return f;
}

}  // namespace hostdesk::bench
