/*
 * Drives many voice clients over loopback TCP and measures how long their packets take to come
 * back to the other members of the room. start connects and logs in each client with blocking
 * calls, deals the clients out to Workers, starts one thread per Worker and waits until every
 * client has joined. Each Worker then loops over sending what is due, waiting in epoll and reading
 * what arrived, and keeps its own counters and samples. The threads share only the flags and
 * window bounds in Shared. The expected order is start, start_sending, open_window, close_window,
 * finish; finish joins the threads before it merges their samples.
 */
#include "harness/voice_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include "harness/pending_out.h"
#include "platform/crypto/aes_gcm_key.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"

namespace hostdesk::bench {

namespace {

using SteadyClock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::int64_t kFrameIntervalNs = 20'000'000;
constexpr std::int64_t kIdleWaitNs = 50'000'000;  // bounds how long a stop goes unseen
constexpr std::size_t kPlaintextBytes = 100;
// Header, payload and 16 bytes added by sealing: 40 + 100 + 16 = 156. The frame puts a marker and
// a two-byte length in front, so 159 bytes go out per packet.
constexpr std::size_t kPacketBytes = 40 + kPlaintextBytes + 16;
constexpr std::size_t kFrameBytes = 3 + kPacketBytes;
constexpr std::size_t kReadBytes = 65536;
constexpr unsigned char kVoiceMarker = 0x1E;
constexpr std::uint32_t kLate = 5000;  // µs
// One constant text answers every State line, so an answer costs no parsing or formatting.
constexpr std::string_view kStateAnswer =
    "{\"State\":{\"ping\":{\"clientLatencyCalculation\":1765900000.123456,\"clientRtt\":0.0,"
    "\"latencyCalculation\":0},\"playstate\":{\"doSeek\":false,\"paused\":true,\"position\":0.0}}}\r\n";

// All threads measure from this one point, so a stamp written by one Worker can be subtracted from
// the clock read by another.
const SteadyClock::time_point kEpoch = SteadyClock::now();

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - kEpoch).count();
}
// Microseconds since kEpoch in 32 bits, which hold about 71 minutes; stamps compare correctly only
// within that span.
std::uint32_t us_of(std::int64_t ns) { return static_cast<std::uint32_t>(ns / 1000); }

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_be32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void put_be64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

// Once its Worker runs, a Speaker belongs to that thread; start polls nothing but joined from
// outside. It lives on the heap because epoll holds its address.
struct Speaker {
  int fd = -1;
  std::uint32_t id = 0;
  std::string in;  // an incomplete line or frame
  PendingOut out;
  std::atomic<bool> joined{false};
  std::uint64_t token = 0;
  std::unique_ptr<platform::crypto::AesGcmKey> key;
  std::uint32_t seq = 0;
  std::uint64_t nonces = 0;
  std::int64_t phase_ns = 0;
};

}  // namespace

// State that the controlling thread sets and every Worker reads. Both window bounds begin at the
// maximum, which makes an empty range, so nothing counts before open_window.
struct VoiceClients::Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> sending{false};
  // Send stamps t with from <= t < to count.
  std::atomic<std::uint32_t> window_from{std::numeric_limits<std::uint32_t>::max()};
  std::atomic<std::uint32_t> window_to{std::numeric_limits<std::uint32_t>::max()};
  int copies_per_packet = 7;

  bool in_window(std::uint32_t t) const {
    return t >= window_from.load(std::memory_order_relaxed) && t < window_to.load(std::memory_order_relaxed);
  }
};

class VoiceClients::Worker {
 public:
  explicit Worker(Shared& shared) : shared_(shared), ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  // Waits for run to return, so stop must be set before a Worker with a running thread is
  // destroyed. The sockets close only after the thread can no longer use them.
  ~Worker() {
    if (thread_.joinable()) thread_.join();
    for (auto& s : speakers_)
      if (s->fd >= 0) ::close(s->fd);
    if (ep_ >= 0) ::close(ep_);
  }

  void add(std::unique_ptr<Speaker> s) { speakers_.push_back(std::move(s)); }
  const std::vector<std::unique_ptr<Speaker>>& speakers() const { return speakers_; }

  // Registers every socket before the thread exists; on failure no thread has been launched.
  // Registration is level-triggered, so unread data is reported again.
  bool start() {
    if (ep_ < 0) return false;
    for (auto& s : speakers_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = s.get();
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, s->fd, &ev) != 0) return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  // The vectors and late are written by the Worker's thread without a lock, so they may be read
  // only after join.
  std::vector<std::uint32_t> delays_us;
  std::vector<std::uint32_t> lag_us;
  std::uint64_t late = 0;

 private:
  void run() {
    std::array<epoll_event, 256> events{};
    bool phased = false;
    std::int64_t base = 0;
    std::size_t next = 0;
    std::int64_t cycle = 0;
    // The due time of the next speaker in this cycle. With base 0 and phases of 3 and 11 ms, the
    // sends fall due at 3, 11, 23 and 31 ms.
    auto due = [&] { return base + cycle * kFrameIntervalNs + speakers_[next]->phase_ns; };
    while (!shared_.stop.load(std::memory_order_relaxed)) {
      std::int64_t wait = kIdleWaitNs;
      if (shared_.sending.load(std::memory_order_relaxed) && !speakers_.empty()) {
        if (!phased) {
          for (auto& s : speakers_)
            s->phase_ns = static_cast<std::int64_t>(platform::crypto::random_below(kFrameIntervalNs));
          // Order by phase makes due() rise steadily, so looking at one speaker is enough to know
          // whether anything is due. Sorting moves only the owning pointers; the addresses epoll
          // holds stay valid.
          std::sort(speakers_.begin(), speakers_.end(),
                    [](const auto& a, const auto& b) { return a->phase_ns < b->phase_ns; });
          base = now_ns();
          phased = true;
        }
        // Every send that came due, each stamped when it goes out.
        for (std::int64_t now = now_ns(); due() <= now; now = now_ns()) {
          send_packet(*speakers_[next], due(), now);
          if (++next == speakers_.size()) {
            next = 0;
            ++cycle;
          }
        }
        // May be negative if the next send fell due meanwhile; the clamp to zero below then makes
        // the wait return at once.
        wait = std::min(wait, due() - now_ns());
      }
      if (spin_) wait = 0;
      const timespec ts{static_cast<time_t>(std::max<std::int64_t>(wait, 0) / 1'000'000'000),
                        static_cast<long>(std::max<std::int64_t>(wait, 0) % 1'000'000'000)};
      // The nanosecond timeout lets the thread wake close to the next due time, where whole
      // milliseconds would round it. An error gives -1, and the event loop below is simply not
      // entered.
      const int n = ::epoll_pwait2(ep_, events.data(), static_cast<int>(events.size()), &ts, nullptr);
      for (int i = 0; i < n; ++i) {
        auto* s = static_cast<Speaker*>(events[i].data.ptr);
        if (s->fd < 0) continue;
        if (events[i].events & EPOLLOUT) flush(*s);
        // flush may just have dropped the client, hence the second look at fd. Hang-ups and errors
        // also go to read_all, whose read reports them and closes the socket.
        if (s->fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) read_all(*s);
      }
    }
  }

  // Lag is judged by the due time, but the packet by its actual stamp. With a window from 1000 µs,
  // a send due at 999 and made at 1005 counts as sent yet leaves no lag sample. Lag is recorded
  // before the check for a usable client, because it measures the loop and not the connection.
  void send_packet(Speaker& s, std::int64_t due_ns, std::int64_t now) {
    const std::uint32_t stamp = us_of(now);
    if (shared_.in_window(us_of(due_ns))) {
      const std::uint32_t late_us = us_of(now) - us_of(due_ns);
      lag_us.push_back(late_us);
      if (late_us > kLate) ++late;
    }
    if (s.fd < 0 || !s.joined.load(std::memory_order_acquire)) return;
    std::array<unsigned char, kFrameBytes> f{};
    f[0] = kVoiceMarker;
    f[1] = static_cast<unsigned char>(kPacketBytes >> 8);
    f[2] = static_cast<unsigned char>(kPacketBytes & 0xff);
    unsigned char* p = f.data() + 3;
    p[0] = 0x59, p[1] = 0x56, p[2] = 1, p[3] = 1;
    put_be64(p + 4, s.token);
    put_be32(p + 20, ++s.seq);
    put_be32(p + 24, stamp);
    // A nonce never repeats under one key: the client's number and a count.
    put_be32(p + 28, s.id);
    put_be64(p + 32, ++s.nonces);
    static const std::array<std::uint8_t, kPlaintextBytes> plaintext = [] {
      std::array<std::uint8_t, kPlaintextBytes> a{};
      a.fill('a');
      return a;
    }();
    // The whole 40-byte header goes into the seal, so every field, the nonce at offset 28
    // included, must be written before this call. The output fills the rest of the packet.
    if (!s.key->seal_into(platform::ByteView(p + 28, 12), platform::ByteView(p, 40),
                          platform::ByteView(plaintext.data(), plaintext.size()),
                          std::span(p + 40, kPlaintextBytes + 16)))
      return;
    if (shared_.in_window(stamp)) sent.fetch_add(1, std::memory_order_relaxed);
    write(s, std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
  }

  // A failed send ends the client, so fd may be -1 once this returns.
  void write(Speaker& s, std::string_view bytes) {
    if (!send_or_hold(ep_, s.fd, &s, s.out, bytes)) drop(s);
  }

  void flush(Speaker& s) {
    if (!send_held(ep_, s.fd, &s, s.out)) drop(s);
  }

  // The speaker stays in the list with fd at -1, so its turns in the schedule still come round and
  // still yield lag samples.
  void drop(Speaker& s) {
    ::close(s.fd);
    s.fd = -1;
  }

  void read_all(Speaker& s) {
    for (;;) {
      const ssize_t n = ::read(s.fd, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        drop(s);
        return;
      }
      take(s, buf_.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < buf_.size()) return;  // took all the socket held
    }
  }

  // With nothing held over, the read buffer is parsed in place and only an incomplete tail is
  // copied. For 400 bytes of 159-byte frames, 318 are used and 82 wait in s.in for the next read.
  void take(Speaker& s, const char* data, std::size_t n) {
    if (!s.in.empty()) {
      s.in.append(data, n);
      const std::size_t used = frames(s, s.in);
      s.in.erase(0, used);
      return;
    }
    const std::string_view view(data, n);
    const std::size_t used = frames(s, view);
    if (used < n) s.in.assign(view.substr(used));
  }

  // Handles every complete frame and line at the front; returns the bytes used.
  std::size_t frames(Speaker& s, std::string_view b) {
    std::size_t pos = 0;
    // One clock reading serves all frames of this buffer, so copies that arrived together share a
    // receipt time.
    const std::uint32_t now = us_of(now_ns());
    while (pos < b.size()) {
      // The marker is tested only where a frame or line begins, and a frame is skipped by its
      // length, so a line feed inside sealed bytes can't be taken for the end of a line.
      if (static_cast<unsigned char>(b[pos]) == kVoiceMarker) {
        if (b.size() - pos < 3) break;
        const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(b[pos + 1])) << 8) |
                                static_cast<unsigned char>(b[pos + 2]);
        if (b.size() - pos < 3 + len) break;
        // The stamp occupies bytes 24 to 27 of the packet, so anything shorter than 28 bytes has
        // none and is passed over uncounted.
        if (len >= 28) {
          const std::uint32_t stamp = be32(reinterpret_cast<const unsigned char*>(b.data() + pos + 3 + 24));
          if (shared_.in_window(stamp)) {
            delays_us.push_back(now - stamp);
            received.fetch_add(1, std::memory_order_relaxed);
          }
        }
        pos += 3 + len;
        continue;
      }
      const auto lf = b.find('\n', pos);
      if (lf == std::string_view::npos) break;
      const std::string_view line = b.substr(pos, lf - pos);
      // A stock client answers each State with its own; a server drops
      // clients that stay silent, and voice frames are not Syncplay lines.
      if (s.fd >= 0 && line.starts_with("{\"State\"")) write(s, kStateAnswer);
      if (!s.joined.load(std::memory_order_relaxed)) join_line(s, line);
      pos = lf + 1;
    }
    return pos;
  }

  static void join_line(Speaker& s, std::string_view line) {
    // A cheap search spares the JSON parser all the other lines that arrive before the join is
    // answered.
    if (line.find("voiceJoined") == std::string_view::npos) return;
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return;
    const auto& joined = j["Corvanith"]["voiceJoined"];
    if (!joined.is_object() || !joined["token"].is_string() || !joined["key"].is_string()) return;
    const auto key = platform::base64_decode(joined["key"].get<std::string>());
    if (!key || key->size() != 32) return;
    s.token = std::stoull(joined["token"].get<std::string>(), nullptr, 16);
    s.key = std::make_unique<platform::crypto::AesGcmKey>(platform::ByteView(key->data(), key->size()));
    // Set last, because send_packet uses token and key as soon as it sees joined. If a check above
    // fails, joined stays false and start gives up at its deadline.
    s.joined.store(true, std::memory_order_release);
  }

  Shared& shared_;
  int ep_ = -1;
  bool spin_ = false;
  std::vector<std::unique_ptr<Speaker>> speakers_;
  // One buffer serves all speakers of the thread, since take copies any remainder before the next
  // read.
  std::vector<char> buf_ = std::vector<char>(kReadBytes);
  std::thread thread_;

  friend class VoiceClients;
};

std::expected<std::unique_ptr<VoiceClients>, std::string> VoiceClients::start(const VoiceClientOptions& o) {
  std::unique_ptr<VoiceClients> c(new VoiceClients());
  c->shared_ = std::make_unique<Shared>();
  // Each packet should reach everyone in the room but its sender: 8 speakers give 7 copies.
  c->shared_->copies_per_packet = o.speakers_per_room - 1;
  const int threads = std::max(o.threads, 1);
  for (int i = 0; i < threads; ++i) {
    c->workers_.push_back(std::make_unique<Worker>(*c->shared_));
    c->workers_.back()->spin_ = o.spin;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(o.port);
  const int total = o.rooms * o.speakers_per_room;
  for (int n = 0; n < total; ++n) {
    auto s = std::make_unique<Speaker>();
    s->id = static_cast<std::uint32_t>(n);
    s->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (s->fd < 0 || ::connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::string why = "client " + std::to_string(n + 1) + " of " + std::to_string(total) +
                        " could not connect to 127.0.0.1:" + std::to_string(o.port) + ": " +
                        std::strerror(errno);
      if (errno == EMFILE || errno == ENFILE) why += " (raise the open-file limit: ulimit -n)";
      if (s->fd >= 0) ::close(s->fd);
      return std::unexpected(why);
    }
    ::setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int room = n / o.speakers_per_room;
    const json hello = {{"Hello",
                         {{"username", "u" + std::to_string(n)},
                          {"room", {{"name", "room" + std::to_string(room)}}},
                          {"version", "1.2.255"},
                          {"realversion", "1.7.3"},
                          {"features", {{"corvanith", {{"protocol", 1}}}}}}}};
    const json join = {{"Corvanith", {{"voiceJoin", {{"version", 1}, {"mux", true}}}}}};
    const std::string lines = hello.dump() + "\r\n" + join.dump() + "\r\n";
    // The socket is still blocking here, so both login lines normally go out whole, and a short
    // count is treated as failure. It becomes non-blocking afterwards, because read_all relies on
    // EAGAIN to stop.
    if (::send(s->fd, lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size())) {
      const std::string why =
          "client " + std::to_string(n + 1) + " could not send its login: " + std::strerror(errno);
      ::close(s->fd);
      return std::unexpected(why);
    }
    ::fcntl(s->fd, F_SETFL, ::fcntl(s->fd, F_GETFL) | O_NONBLOCK);
    // A room's clients spread over the threads, as independent clients would be.
    c->workers_[static_cast<std::size_t>(n % threads)]->add(std::move(s));
  }
  for (auto& w : c->workers_)
    if (!w->start()) {
      c->stop_threads();
      return std::unexpected(std::string("could not start a client thread: ") + std::strerror(errno));
    }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  auto all_joined = [&] {
    for (auto& w : c->workers_)
      for (auto& s : w->speakers())
        if (!s->joined.load(std::memory_order_acquire)) return false;
    return true;
  };
  while (!all_joined()) {
    if (SteadyClock::now() >= deadline) {
      c->stop_threads();
      return std::unexpected(std::string("not every client joined voice in time"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return c;
}

VoiceClients::~VoiceClients() { stop_threads(); }

// Sets stop for all threads before joining the first, so they wind down together. It may run
// again, as the destructor does after finish, since join skips threads already joined.
void VoiceClients::stop_threads() {
  if (!shared_) return;
  shared_->stop = true;
  for (auto& w : workers_) w->join();
}

void VoiceClients::start_sending() { shared_->sending = true; }

void VoiceClients::open_window() {
  shared_->window_to = std::numeric_limits<std::uint32_t>::max();
  shared_->window_from = us_of(now_ns());
}

// Copies that arrive later still count, because the window is compared with their send stamp and
// not with their arrival.
void VoiceClients::close_window() { shared_->window_to = us_of(now_ns()); }

// Call it after close_window, or sent keeps growing while it waits. The wait ends early once all
// copies are in: 10 packets in rooms of 8 need 70.
VoiceClientFigures VoiceClients::finish(int drain_ms) {
  auto totals = [&] {
    std::pair<std::uint64_t, std::uint64_t> t{0, 0};
    for (auto& w : workers_) {
      t.first += w->sent.load(std::memory_order_relaxed);
      t.second += w->received.load(std::memory_order_relaxed);
    }
    return t;
  };
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(drain_ms);
  while (SteadyClock::now() < deadline) {
    const auto [sent, received] = totals();
    if (received >= sent * static_cast<std::uint64_t>(shared_->copies_per_packet)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop_threads();
  VoiceClientFigures f;
  for (auto& w : workers_) {
    f.sent += w->sent.load();
    f.received += w->received.load();
    f.delays_us.insert(f.delays_us.end(), w->delays_us.begin(), w->delays_us.end());
    f.lag_us.insert(f.lag_us.end(), w->lag_us.begin(), w->lag_us.end());
    f.late_over_5ms += w->late;
  }
  // Destroying the Workers closes their sockets and discards their counts, so the figures can be
  // taken only once.
  workers_.clear();
  return f;
}

}  // namespace hostdesk::bench
