/*
 * Answers load traffic with very little work, on one thread around one epoll set. Floor tells the
 * listener, the timer and the connections apart by the pointer stored with each event, splits what
 * it reads into lines and frames, and echoes them to a group, answers with a fixed line or just
 * counts them. Writes go through PendingOut, so a slow reader does not block the loop. Connections
 * are not freed while it runs, so epoll, groups and slices can refer to them by plain pointer or
 * index. Tallies stay in plain members and reach the shared atomics once per round.
 */
#include "harness/floor_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "harness/pending_out.h"

namespace hostdesk::bench {

const char* const kFloorTlsAnswer = "{\"TLS\":{\"startTLS\":\"false\"}}\r\n";
// The syncplay clients recognise their login by the exact text {"Hello" and split at the line
// feed, so the compact spacing and the line ending must stay.
const char* const kFloorHelloAnswer =
    "{\"Hello\":{\"features\":{\"chat\":true,\"featureList\":true,\"managedRooms\":true,"
    "\"maxChatMessageLength\":"
    "150,\"maxFilenameLength\":250,\"maxRoomNameLength\":35,\"maxUsernameLength\":150,\"readiness\":true},"
    "\"motd\":\"\",\"realversion\":\"1.7.3\",\"room\":{\"name\":\"room\"},\"username\":\"user\",\"version\":"
    "\"1.6.9\"}}\r\n";
// Clients match "paused":true without a space and take the state over, so under this line they
// stay paused and their position stands still.
const char* const kFloorStateLine =
    "{\"State\":{\"ping\":{\"clientLatencyCalculation\":1765900000.123456,\"latencyCalculation\":"
    "1765900000.654321,\"serverRtt\":0.000212},\"playstate\":{\"doSeek\":false,\"paused\":true,\"position\":"
    "0.0,"
    "\"setBy\":null}}}\r\n";
// A 32-byte key of zeros and a fixed token.
const char* const kFloorVoiceJoined =
    "{\"Corvanith\":{\"voiceJoined\":{\"key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"token\":"
    "\"0000000000000001\"}}}\r\n";

namespace {

constexpr std::size_t kEvents = 1024;
constexpr std::size_t kReadBytes = 65536;
constexpr int kSlices = 100;
constexpr long kSliceNanos = 10'000'000;  // 100 slices a second
// A control character cannot begin a JSON line, so the first byte is enough to tell a frame from a
// line.
constexpr unsigned char kVoiceMarker = 0x1E;

// Reads errno, so call it straight after the failing call. _exit ends the process without running
// atexit handlers or static destructors.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "floor server: %s: %s\n", what, std::strerror(errno));
  ::_exit(1);
}

class Floor {
 public:
  // A fanout of 0 is raised to 1, because copy_to_group divides by the group size.
  Floor(int listen_fd, FloorShape shape, std::size_t fanout, FloorCounters& counters)
      : listen_fd_(listen_fd),
        shape_(shape),
        fanout_(std::max<std::size_t>(fanout, 1)),
        counters_(counters) {}

  [[noreturn]] void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die("epoll_create1");
    // The address of a tag member marks the listener and the timer; neither can equal the address
    // of a Conn.
    add(listen_fd_, &listen_tag_);
    // Echo sends nothing on its own, so it needs no timer.
    if (shape_ != FloorShape::echo) {
      timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      if (timer_fd_ < 0) die("timerfd_create");
      itimerspec its{};
      its.it_interval.tv_nsec = kSliceNanos;
      // The first expiry must be set too: a zero it_value would leave the timer disarmed, whatever
      // the interval.
      its.it_value.tv_nsec = kSliceNanos;
      if (::timerfd_settime(timer_fd_, 0, &its, nullptr) != 0) die("timerfd_settime");
      add(timer_fd_, &timer_tag_);
    }
    std::array<epoll_event, kEvents> events{};
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &listen_tag_) {
          accept_all();
          continue;
        }
        if (tag == &timer_tag_) {
          slice();
          continue;
        }
        auto* c = static_cast<Conn*>(tag);
        // The object is still there because conns_ keeps it; a copy sent to this connection for
        // another event may have failed and closed it.
        if (c->fd < 0) continue;  // closed earlier in this round
        // Flushing can close the connection, which is why the descriptor is checked again before
        // reading.
        if (events[i].events & EPOLLOUT) flush(*c);
        if (c->fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) read_all(*c);
      }
      counters_.received.store(received_, std::memory_order_relaxed);
      counters_.sent.store(sent_, std::memory_order_relaxed);
      // Counts the connections accepted so far, since closed ones keep their place in conns_.
      counters_.connections.store(conns_.size(), std::memory_order_relaxed);
    }
  }

 private:
  struct Conn {
    int fd = -1;
    std::size_t index = 0;  // accept order
    bool logged_in = false;
    std::string in;  // an incomplete line or frame
    PendingOut out;
  };

  void add(int fd, void* tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }

  // Accepts until the queue is empty, which relies on the listening socket being non-blocking:
  // otherwise the last accept4 would stall the whole loop.
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        die("accept4");  // out of descriptors, say
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      // Taken before the push, so it equals the position in conns_; copy_to_group depends on that.
      c->index = conns_.size();
      // epoll keeps the raw pointer. The Conn lives on the heap, so its address holds when conns_
      // grows.
      add(fd, c.get());
      conns_.push_back(std::move(c));
    }
  }

  void read_all(Conn& c) {
    for (;;) {
      const ssize_t n = ::read(c.fd, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        close(c);
        return;
      }
      // Handling the input can close this very connection, for example when an echo to the sender
      // fails, so its descriptor is checked before the next read.
      take(c, buf_.data(), static_cast<std::size_t>(n));
      // A short read took all the socket held.
      if (c.fd < 0 || static_cast<std::size_t>(n) < buf_.size()) return;
    }
  }

  // Handles every complete line and frame of what was just read; keeps the rest.
  void take(Conn& c, const char* data, std::size_t n) {
    std::string joined;
    // Without a leftover the data is handled in place in buf_; only a line or frame cut by a read
    // is copied together with its remainder.
    if (!c.in.empty()) {
      joined = std::move(c.in);
      c.in.clear();
      joined.append(data, n);
      data = joined.data();
      n = joined.size();
    }
    std::size_t pos = 0;
    while (pos < n && c.fd >= 0) {
      const std::size_t used = one(c, std::string_view(data + pos, n - pos));
      if (used == 0) break;
      pos += used;
    }
    if (pos < n && c.fd >= 0) c.in.assign(data + pos, n - pos);
  }

  // One line or voice frame at the front of `s`: its length, or 0 when incomplete.
  std::size_t one(Conn& c, std::string_view s) {
    // take calls this only with at least one byte left, so s[0] exists. The marker is tested
    // before the search for a line feed because a packet may contain that byte.
    if (shape_ == FloorShape::voice && static_cast<unsigned char>(s[0]) == kVoiceMarker) {
      if (s.size() < 3) return 0;
      // The length is big-endian and leaves out the 3 header bytes: 1E 01 02 announces 258 bytes,
      // so the frame is 3 + 258 = 261 long.
      const std::size_t len =
          3 + ((static_cast<unsigned char>(s[1]) << 8) | static_cast<unsigned char>(s[2]));
      if (s.size() < len) return 0;
      ++received_;
      copy_to_group(c, s.substr(0, len), false);
      return len;
    }
    const auto lf = s.find('\n');
    if (lf == std::string_view::npos) return 0;
    const std::string_view line = s.substr(0, lf + 1);
    ++received_;
    switch (shape_) {
      case FloorShape::echo:
        copy_to_group(c, line, true);
        break;
      case FloorShape::syncplay:
      case FloorShape::voice:
        answer(c, line);
        break;
    }
    return lf + 1;
  }

  void answer(Conn& c, std::string_view line) {
    if (!c.logged_in) {
      if (line.find("\"Hello\"") != std::string_view::npos) {
        c.logged_in = true;
        // Logins are dealt out in turn: with 250 clients, slices 0 to 49 hold three each and the
        // others two. The pointer stays in its slice after a close; slice() skips it by its
        // descriptor.
        slices_[logged_in_++ % kSlices].push_back(&c);
        send(c, kFloorHelloAnswer);
      } else if (line.find("\"TLS\"") != std::string_view::npos) {
        send(c, kFloorTlsAnswer);
      }
    }
    // Stands outside the login check, so a join is answered whether or not a Hello came first.
    if (shape_ == FloorShape::voice && line.find("\"voiceJoin\"") != std::string_view::npos)
      send(c, kFloorVoiceJoined);
  }

  // Every slice that came due since the last one: a late wake-up catches up
  // instead of skipping slices.
  void slice() {
    // The read yields the expiries since the previous read: a wake-up 35 ms after the last one
    // finds 3. If nothing is due the read fails, the count stays 0 and no slice is sent.
    std::uint64_t expirations = 0;
    while (::read(timer_fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    // Capped at one lap, so a long stall sends a client at most one State line per call.
    for (std::uint64_t k = 0; k < std::min<std::uint64_t>(expirations, kSlices); ++k) {
      for (Conn* c : slices_[next_slice_])
        if (c->fd >= 0) send(*c, kFloorStateLine);
      next_slice_ = (next_slice_ + 1) % kSlices;
    }
  }

  // Echo: the sender's group of fanout, the sender included. Voice: the
  // group of fanout + 1, the sender left out.
  void copy_to_group(const Conn& from, std::string_view bytes, bool include_sender) {
    // Integer division finds the group. With fanout 4, sender 6 echoes to 4 to 7 (size 4, first
    // 4); as voice the size is 5, the group is 5 to 9 and 6 is left out. The newest group may be
    // short, hence the min with conns_.size().
    const std::size_t size = include_sender ? fanout_ : fanout_ + 1;
    const std::size_t first = from.index / size * size;
    const std::size_t last = std::min(first + size, conns_.size());
    for (std::size_t i = first; i < last; ++i) {
      if (!include_sender && i == from.index) continue;
      Conn& to = *conns_[i];
      if (to.fd >= 0) send(to, bytes);
    }
  }

  // Counted when handed over, even if the bytes are then held back or the socket fails.
  void send(Conn& to, std::string_view bytes) {
    ++sent_;
    if (!send_or_hold(epoll_, to.fd, &to, to.out, bytes)) close(to);
  }

  void flush(Conn& c) {
    if (!send_held(epoll_, c.fd, &c, c.out)) close(c);
  }

  // The connection keeps its place (and its group); nothing goes to it.
  static void close(Conn& c) {
    ::close(c.fd);
    // Marks the place as dead for later checks. The kernel may give the old number to the next
    // accepted connection, so keeping it would send these bytes to another client.
    c.fd = -1;
    c.in.clear();
    c.out = {};
  }

  int listen_fd_;
  FloorShape shape_;
  std::size_t fanout_;
  FloorCounters& counters_;
  int epoll_ = -1;
  int timer_fd_ = -1;
  // Only the addresses of these two are used, not their values.
  char listen_tag_ = 0;
  char timer_tag_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::array<std::vector<Conn*>, kSlices> slices_{};
  std::size_t logged_in_ = 0;
  std::size_t next_slice_ = 0;
  // Shared by all connections: its content lasts until the next read, so take copies an unfinished
  // rest into the connection.
  std::vector<char> buf_ = std::vector<char>(kReadBytes);
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace

// Matches the exact lower-case names; on false `out` is left unchanged.
bool parse_floor_shape(const std::string& text, FloorShape& out) {
  if (text == "echo")
    out = FloorShape::echo;
  else if (text == "syncplay")
    out = FloorShape::syncplay;
  else if (text == "voice")
    out = FloorShape::voice;
  else
    return false;
  return true;
}

const char* floor_shape_name(FloorShape shape) {
  switch (shape) {
    case FloorShape::echo:
      return "echo";
    case FloorShape::syncplay:
      return "syncplay";
    case FloorShape::voice:
      return "voice";
  }
  return "?";
}

void run_floor(int listen_fd, FloorShape shape, std::size_t fanout, FloorCounters& counters) {
  Floor(listen_fd, shape, fanout, counters).run();
}

void serve_floor(const std::string& port_file, FloorShape shape, std::size_t fanout) {
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back into
  // the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::fprintf(stderr, "floor server: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    ::_exit(1);
  }
  // Written aside and renamed, so the tool never reads half a number.
  { std::ofstream(port_file + ".tmp") << ntohs(a.sin_port) << "\n"; }
  // The socket is already listening here, so a tool that reads the port can connect at once.
  std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  static FloorCounters counters;  // nobody reads them in this process
  run_floor(fd, shape, fanout, counters);
}

}  // namespace hostdesk::bench
