// The floor under the load tools' server figures: what a server that does no
// work at all costs per line on this machine. A forked child runs a trivial
// single-thread epoll server (non-blocking sockets, read, split on '\n',
// write each line to its fanout); the clients send lines at a fixed rate
// from a few threads running one io_context, as bench_syncplay_load and
// bench_voice_load do, and drain what comes back. Prints the child's CPU per
// line received and per line sent over the measured window.
//
//   bench_loopback_floor --clients 10000 --rate 1 --seconds 10
//   bench_loopback_floor --clients 80 --rate 50 --fanout 7 --spinning-clients
//
// Traffic goes to 127.0.0.1 only. Both processes raise their descriptor limit.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/client_threads.h"
#include "harness/load_process.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kWarmUp = 2s;
constexpr auto kServerStart = 5s;
constexpr std::size_t kClientReadBytes = 4096;

const char* const kUsage =
    "usage: bench_loopback_floor [--clients N] [--rate R] [--seconds S] [--line-bytes B]\n"
    "                            [--fanout K] [--client-threads T] [--spinning-clients]\n"
    "\n"
    "Measures a server that does no work: a forked child with one thread, plain epoll and\n"
    "non-blocking sockets, which reads, splits on '\\n' and writes every complete line to\n"
    "its fanout with one write(2) per copy. The figures are the child's CPU (user+system,\n"
    "/proc/<pid>/stat) over the measured window, per line received and per line sent.\n"
    "\n"
    "  --clients N         connections to 127.0.0.1 (default 1000)\n"
    "  --rate R            lines per second per client, spread evenly over the clients\n"
    "                      and the period (default 1)\n"
    "  --seconds S         measured window, after a 2 s warm-up (default 10)\n"
    "  --line-bytes B      bytes per line, the final '\\n' included (default 120)\n"
    "  --fanout K          the connections are grouped in accept order, K to a group (the\n"
    "                      last group may be smaller); a line goes to every member of the\n"
    "                      sender's group, the sender included. 1 = echo to the sender;\n"
    "                      7 = 7 copies per line, the copies of a voice room of 8 (default 1)\n"
    "  --client-threads T  threads running the clients' io_context (default 4)\n"
    "  --spinning-clients  those threads poll instead of sleeping (see harness/client_threads.h)\n"
    "\n"
    "Exit status 1 when a connection fails or the server stops; 2 on bad options.\n";

// The child's counters, in memory shared with the tool (mapped before the
// fork). The child publishes them once per epoll_wait round.
struct ServerCounters {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> connections{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// ---- The server (child process) ----

class FloorServer {
 public:
  FloorServer(int listen_fd, std::size_t fanout, ServerCounters& counters)
      : listen_fd_(listen_fd), fanout_(fanout), counters_(counters) {}

  [[noreturn]] void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listening socket
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) die("epoll_ctl");
    std::vector<epoll_event> events(1024);
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        if (c == nullptr) {
          accept_all();
          continue;
        }
        if (c->fd < 0) continue;  // closed earlier in this round
        if (events[i].events & EPOLLOUT) flush(*c);
        if (c->fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) read_all(*c);
      }
      counters_.received.store(received_, std::memory_order_relaxed);
      counters_.sent.store(sent_, std::memory_order_relaxed);
      counters_.connections.store(conns_.size(), std::memory_order_relaxed);
    }
  }

 private:
  struct Conn {
    int fd = -1;
    std::size_t index = 0;  // accept order
    std::string in;         // an incomplete line
    std::string out;        // what the kernel did not take yet
    bool want_out = false;
  };

  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "loopback floor server: %s: %s\n", what, std::strerror(errno));
    ::_exit(1);
  }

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
      c->index = conns_.size();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c.get();
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
      conns_.push_back(std::move(c));
    }
  }

  void read_all(Conn& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        close(c);
        return;
      }
      lines(c, buf, static_cast<std::size_t>(n));
      if (c.fd < 0 || static_cast<std::size_t>(n) < sizeof buf) return;
    }
  }

  // Sends every complete line in what was just read; keeps the rest.
  void lines(Conn& c, const char* data, std::size_t n) {
    const char* p = data;
    const char* const end = data + n;
    while (p < end) {
      const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (lf == nullptr) break;
      const std::size_t len = static_cast<std::size_t>(lf + 1 - p);
      ++received_;
      if (c.in.empty()) {
        fan_out(c, p, len);
      } else {
        c.in.append(p, len);
        const std::string line = std::move(c.in);
        c.in.clear();
        fan_out(c, line.data(), line.size());
      }
      p = lf + 1;
    }
    if (p < end) c.in.append(p, static_cast<std::size_t>(end - p));
  }

  void fan_out(const Conn& from, const char* line, std::size_t len) {
    const std::size_t first = from.index / fanout_ * fanout_;
    const std::size_t last = std::min(first + fanout_, conns_.size());
    for (std::size_t i = first; i < last; ++i) {
      Conn& to = *conns_[i];
      if (to.fd < 0) continue;
      ++sent_;
      if (!to.out.empty()) {
        to.out.append(line, len);
        continue;
      }
      const ssize_t w = ::send(to.fd, line, len, MSG_NOSIGNAL);
      if (w == static_cast<ssize_t>(len)) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close(to);
        continue;
      }
      const std::size_t done = w > 0 ? static_cast<std::size_t>(w) : 0;
      to.out.append(line + done, len - done);
      watch_out(to, true);
    }
  }

  void flush(Conn& c) {
    while (!c.out.empty()) {
      const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (w < 0) {
        close(c);
        return;
      }
      c.out.erase(0, static_cast<std::size_t>(w));
    }
    watch_out(c, false);
  }

  void watch_out(Conn& c, bool on) {
    if (c.want_out == on) return;
    c.want_out = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // The connection keeps its place (and its group); nothing goes to it.
  static void close(Conn& c) {
    ::close(c.fd);
    c.fd = -1;
    c.in.clear();
    c.out.clear();
  }

  int listen_fd_;
  std::size_t fanout_;
  ServerCounters& counters_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
};

// The child: listens on 127.0.0.1 port 0, writes the port to `port_out`
// and serves until killed. Dies with the tool, however the tool ends.
[[noreturn]] void serve(int port_out, pid_t parent, std::size_t fanout, ServerCounters& counters) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);  // the tool is already gone
  // The tool's handlers only set its flag; here the signals end the process.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t alen = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::fprintf(stderr, "loopback floor server: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    ::_exit(1);
  }
  const std::uint16_t port = ntohs(a.sin_port);
  if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(1);
  ::close(port_out);
  FloorServer(fd, fanout, counters).run();
}

// The child as the tool sees it: SIGKILLed and reaped when this goes, on
// every way out of run().
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void set(pid_t pid) { pid_ = pid; }
  pid_t pid() const { return pid_; }
  // True (and reaped) when the child has ended on its own.
  bool ended() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The shared counters' mapping.
struct SharedCounters {
  SharedCounters() {
    void* p =
        ::mmap(nullptr, sizeof(ServerCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) counters = new (p) ServerCounters();
  }
  ~SharedCounters() {
    if (counters != nullptr) ::munmap(counters, sizeof(ServerCounters));
  }
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;
  ServerCounters* counters = nullptr;
};

// ---- The clients (the tool) ----

volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

struct Options {
  int clients = 1000;
  double rate = 1;
  int seconds = 10;
  std::size_t line_bytes = 120;
  std::size_t fanout = 1;
  int client_threads = 4;
  bool spin = false;
};

class Clients {
 public:
  Clients(asio::io_context& io, const Options& o)
      : io_(io),
        line_(o.line_bytes - 1, 'x'),
        period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate))) {
    line_ += '\n';
  }

  // Connects client after client; the reason when one does not.
  std::string connect_all(int n, std::uint16_t port) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    clients_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Client>(asio::make_strand(io_));
      boost::system::error_code ec;
      c->socket.connect(ep, ec);
      if (!ec) c->socket.set_option(tcp::no_delay(true), ec);
      if (ec) {
        std::string why = "client " + std::to_string(i + 1) + " of " + std::to_string(n) +
                          " could not connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        if (ec == asio::error::no_descriptors) why += " (raise the open-file limit: ulimit -n)";
        return why;
      }
      clients_.push_back(std::move(c));
    }
    return {};
  }

  // Every client starts reading, and sending at its own phase of the period
  // (client i at i/N of it), so the lines arrive evenly rather than in bursts.
  void start() {
    const auto t0 = Clock::now() + 10ms;
    const auto n = static_cast<double>(clients_.size());
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client& c = *clients_[i];
      c.next = t0 + std::chrono::duration_cast<Clock::duration>(period_ * (static_cast<double>(i) / n));
      asio::post(c.socket.get_executor(), [this, &c] {
        read(c);
        tick(c);
      });
    }
  }

  // Handlers stop doing anything; errors from here on are the shutdown's.
  void stop() { stopping_ = true; }

  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> skipped{0};  // a send due while the previous one was still being written

 private:
  struct Client {
    explicit Client(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point next;
    bool writing = false;
    std::array<char, kClientReadBytes> buf{};
  };

  void fail(const std::string& why) {
    if (stopping_) return;
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
  }

  void read(Client& c) {
    c.socket.async_read_some(
        asio::buffer(c.buf), [this, &c](const boost::system::error_code& ec, std::size_t n) {
          if (stopping_) return;
          if (ec) {
            fail(ec == asio::error::eof ? std::string("the server closed a connection")
                                        : "a connection failed: " + ec.message());
            return;
          }
          received.fetch_add(static_cast<std::uint64_t>(std::count(c.buf.data(), c.buf.data() + n, '\n')),
                             std::memory_order_relaxed);
          read(c);
        });
  }

  void tick(Client& c) {
    c.timer.expires_at(c.next);
    c.timer.async_wait([this, &c](const boost::system::error_code& ec) {
      if (ec || stopping_) return;
      c.next += period_;
      if (c.writing) {
        skipped.fetch_add(1, std::memory_order_relaxed);
      } else {
        c.writing = true;
        asio::async_write(c.socket, asio::buffer(line_),
                          [this, &c](const boost::system::error_code& wec, std::size_t) {
                            c.writing = false;
                            if (wec) {
                              fail("a connection failed: " + wec.message());
                              return;
                            }
                            sent.fetch_add(1, std::memory_order_relaxed);
                          });
      }
      tick(c);
    });
  }

  asio::io_context& io_;
  std::string line_;
  Clock::duration period_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string failure_;
};

// Waits for `d` unless something goes wrong first; the reason when it does.
std::string wait_watching(Clock::duration d, Child& child, Clients& clients) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(20ms, end - Clock::now()));
    if (g_interrupted) return "interrupted";
    if (child.ended()) return "the server process ended";
    if (auto f = clients.failure(); !f.empty()) return f;
  }
  return {};
}

// Reads the port the child writes to `fd`, waiting up to kServerStart.
std::uint16_t read_port(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kServerStart).count())) != 1) return 0;
  std::uint16_t port = 0;
  if (::read(fd, &port, sizeof port) != sizeof port) return 0;
  return port;
}

int run(const Options& o) {
  hostdesk::bench::raise_fd_limit();
  SharedCounters shared;
  if (shared.counters == nullptr) {
    std::perror("bench_loopback_floor: mmap");
    return 1;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::perror("bench_loopback_floor: pipe");
    return 1;
  }
  // Forked before any thread of the tool exists.
  const pid_t parent = ::getpid();
  Child child;
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("bench_loopback_floor: fork");
    return 1;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    serve(pipe_fds[1], parent, o.fanout, *shared.counters);
  }
  child.set(pid);
  ::close(pipe_fds[1]);
  const std::uint16_t port = read_port(pipe_fds[0]);
  ::close(pipe_fds[0]);
  if (port == 0) {
    std::fprintf(stderr, "bench_loopback_floor: the server did not start\n");
    return 1;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Clients clients(io, o);
  std::vector<std::thread> threads;
  // Stops the client threads on every way out below; the child goes after.
  struct Joiner {
    decltype(work)& w;
    asio::io_context& io;
    Clients& c;
    std::vector<std::thread>& t;
    ~Joiner() {
      c.stop();
      w.reset();
      io.stop();
      for (auto& th : t) th.join();
    }
  } joiner{work, io, clients, threads};
  for (int i = 0; i < o.client_threads; ++i)
    threads.emplace_back([&io, spin = o.spin] { hostdesk::bench::run_client_thread(io, spin); });

  auto give_up = [](const std::string& why) {
    std::fprintf(stderr, "bench_loopback_floor: %s\n", why.c_str());
    return 1;
  };
  if (auto why = clients.connect_all(o.clients, port); !why.empty()) return give_up(why);
  clients.start();
  if (auto why = wait_watching(kWarmUp, child, clients); !why.empty()) return give_up(why);
  const auto connected = shared.counters->connections.load();
  if (connected != static_cast<std::uint64_t>(o.clients))
    return give_up("the server accepted " + std::to_string(connected) + " of " + std::to_string(o.clients) +
                   " connections");

  ServerCounters& sc = *shared.counters;
  const std::uint64_t srv_in0 = sc.received.load(), srv_out0 = sc.sent.load();
  const std::uint64_t cl_out0 = clients.sent.load(), cl_in0 = clients.received.load();
  const std::uint64_t skipped0 = clients.skipped.load();
  const hostdesk::bench::CpuSecs cpu0 = hostdesk::bench::process_cpu_secs(pid);
  const double own0 = hostdesk::bench::own_cpu_secs();
  const double load0 = hostdesk::bench::load_average();
  const auto t0 = Clock::now();
  if (auto why = wait_watching(std::chrono::seconds(o.seconds), child, clients); !why.empty())
    return give_up(why);
  const hostdesk::bench::CpuSecs cpu_split = hostdesk::bench::process_cpu_secs(pid) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double own = hostdesk::bench::own_cpu_secs() - own0;
  const std::uint64_t srv_in = sc.received.load() - srv_in0, srv_out = sc.sent.load() - srv_out0;
  const std::uint64_t cl_out = clients.sent.load() - cl_out0, cl_in = clients.received.load() - cl_in0;
  const std::uint64_t skipped = clients.skipped.load() - skipped0;
  const double load1 = hostdesk::bench::load_average();

  const double cpu = cpu_split.total();
  const double target = o.rate * o.clients * wall;
  auto per = [](double a, std::uint64_t b) { return b ? a / static_cast<double>(b) : 0.0; };
  std::printf(
      "loopback floor: %d clients, %g lines/s each, %zu-byte lines, fanout %zu, window %.1f s; client "
      "threads %d "
      "%s\n",
      o.clients, o.rate, o.line_bytes, o.fanout, wall, o.client_threads, o.spin ? "spinning" : "blocking");
  std::printf("  server received %llu lines (%.0f/s), sent %llu lines (%.0f/s, %.2f per received line)\n",
              static_cast<unsigned long long>(srv_in), static_cast<double>(srv_in) / wall,
              static_cast<unsigned long long>(srv_out), static_cast<double>(srv_out) / wall,
              per(static_cast<double>(srv_out), srv_in));
  std::printf("  server CPU %.3f s (user %.3f, system %.3f) = %.3f cores\n", cpu, cpu_split.user,
              cpu_split.sys, cpu / wall);
  std::printf(
      "  server CPU per received line %.2f us, per line sent %.2f us; lines sent per second per core %.0f\n",
      per(cpu * 1e6, srv_in), per(cpu * 1e6, srv_out), cpu > 0 ? static_cast<double>(srv_out) / cpu : 0.0);
  std::printf(
      "  clients sent %llu lines (%.1f%% of the rate; %llu sends skipped), received %llu; client CPU %.3f "
      "cores on "
      "%d %s threads; machine load average %.2f -> %.2f\n",
      static_cast<unsigned long long>(cl_out),
      target > 0 ? 100.0 * static_cast<double>(cl_out) / target : 0.0,
      static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(cl_in), own / wall,
      o.client_threads, o.spin ? "spinning" : "blocking", load0, load1);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto val = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--clients")
        o.clients = std::stoi(val());
      else if (a == "--rate")
        o.rate = std::stod(val());
      else if (a == "--seconds")
        o.seconds = std::stoi(val());
      else if (a == "--line-bytes")
        o.line_bytes = static_cast<std::size_t>(std::stoul(val()));
      else if (a == "--fanout")
        o.fanout = static_cast<std::size_t>(std::stoul(val()));
      else if (a == "--client-threads")
        o.client_threads = std::stoi(val());
      else if (a == "--spinning-clients")
        o.spin = true;
      else if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else
        throw std::invalid_argument("unknown option " + a);
    }
    if (o.clients < 1 || o.rate <= 0 || o.seconds < 1 || o.line_bytes < 1 || o.fanout < 1 ||
        o.client_threads < 1)
      throw std::invalid_argument("every count must be at least 1 and the rate above 0");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_loopback_floor: %s\n%s", e.what(), kUsage);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(o);
  } catch (const std::exception& e) {
    // run() has unwound: client threads joined, the child killed and reaped.
    std::fprintf(stderr, "bench_loopback_floor: %s\n", e.what());
    return 1;
  }
}
