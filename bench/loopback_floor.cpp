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
#include "harness/floor_server.h"
#include "harness/load_process.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Traffic already flows during this time but is not measured: run_shape takes its starting figures
// after it. At the default rate of 1 line per second, each client comes due at least once within
// it.
constexpr auto kWarmUp = 2s;
// Bounds the poll in read_port, so a child that hangs before it reports its port cannot block the
// tool forever.
constexpr auto kServerStart = 5s;
// Each client holds its own buffer of this size, so 10,000 clients take about 41 MB.
constexpr std::size_t kClientReadBytes = 4096;

// Goes to stdout for --help and to stderr after a bad option. The defaults named here are plain
// text, so a change in Options has to be repeated here.
const char* const kUsage =
    "usage: bench_loopback_floor [--clients N] [--rate R] [--seconds S] [--line-bytes B]\n"
    "                            [--fanout K] [--client-threads T] [--spinning-clients]\n"
    "                            [--shape echo|syncplay|voice] [--with-echo]\n"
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
    "  --shape S           echo (above), or the floor of a Syncplay server (syncplay: fixed\n"
    "                      answers to the TLS probe and the Hello, one fixed State line a\n"
    "                      second per logged-in client in 100 slices; what clients send is\n"
    "                      only split into lines) or of the voice relay (voice: the same,\n"
    "                      and each voice frame copied to the other --fanout members of its\n"
    "                      group); see harness/floor_server.h. Clients log in with a Hello\n"
    "                      (and a voiceJoin) first; in the voice shape they send frames\n"
    "  --with-echo         then the echo shape with the same clients, and the ratio\n"
    "\n"
    "Exit status 1 when a connection fails or the server stops; 2 on bad options.\n";

// The child: listens on 127.0.0.1 port 0, writes the port to `port_out`
// and serves until killed. Dies with the tool, however the tool ends.
[[noreturn]] void serve(int port_out, pid_t parent, hostdesk::bench::FloorShape shape, std::size_t fanout,
                        hostdesk::bench::FloorCounters& counters) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl. One that died between fork and
  // prctl has already been replaced as parent, which this comparison detects; without it the child
  // would serve on with nobody to kill it.
  if (::getppid() != parent) ::_exit(1);  // the tool is already gone
  // The tool's handlers only set its flag; here the signals end the process.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  a.sin_port = 0;
  socklen_t alen = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    // The child leaves with _exit, so the exit handlers and stdio buffers it inherited from the
    // tool are not run or flushed a second time.
    std::fprintf(stderr, "loopback floor server: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    ::_exit(1);
  }
  const std::uint16_t port = ntohs(a.sin_port);
  // Sent only once listen has succeeded, so a client that connects right after reading the port is
  // queued by the kernel even if the server loop has not begun. The two raw bytes are in host
  // order, as read_port expects.
  if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(1);
  ::close(port_out);
  hostdesk::bench::run_floor(fd, shape, fanout, counters);
}

// The child as the tool sees it: SIGKILLed and reaped when this goes, on
// every way out of run().
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  // A copy would hold the same pid and kill and reap it a second time, when the number may already
  // belong to another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void set(pid_t pid) { pid_ = pid; }
  pid_t pid() const { return pid_; }
  // True (and reaped) when the child has ended on its own.
  bool ended() {
    // No pid means the child was never set or has been reaped, and both count as ended.
    if (pid_ <= 0) return true;
    int st = 0;
    // With WNOHANG waitpid returns 0 while the child still runs, so this is a check that does not
    // block.
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    // Forgetting the reaped pid keeps a later stop() from sending SIGKILL to a process that has
    // since been given the same number.
    pid_ = -1;
    return true;
  }
  // May be called more than once: the first call clears pid_, and later ones return at the top.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    // A signal to the tool can interrupt the wait; without the retry the killed child could stay
    // behind as a zombie.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The shared counters' mapping.
struct SharedCounters {
  // The mapping is shared and made before the fork, so what the child counts is visible to the
  // tool. In ordinary memory each process would count in its own copy. On failure counters stays
  // null, which run_shape checks.
  SharedCounters() {
    void* p =
        ::mmap(nullptr, sizeof(hostdesk::bench::FloorCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) counters = new (p) hostdesk::bench::FloorCounters();
  }
  ~SharedCounters() {
    if (counters != nullptr) ::munmap(counters, sizeof(hostdesk::bench::FloorCounters));
  }
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;
  hostdesk::bench::FloorCounters* counters = nullptr;
};

// ---- The clients (the tool) ----

volatile sig_atomic_t g_interrupted = 0;
// Does no more than set the flag, since little else is allowed in a signal handler. wait_watching
// polls it, so an interrupt while clients are still connecting takes effect in the warm-up wait
// that follows.
void on_interrupt(int) { g_interrupted = 1; }

// main rejects counts below 1 and a rate of 0 or less before these reach Clients, which divides by
// rate and subtracts 1 from line_bytes.
struct Options {
  int clients = 1000;
  double rate = 1;
  int seconds = 10;
  std::size_t line_bytes = 120;
  std::size_t fanout = 1;
  int client_threads = 4;
  bool spin = false;
  hostdesk::bench::FloorShape shape = hostdesk::bench::FloorShape::echo;
  bool with_echo = false;
};

// The load side of one run. The order is connect_all, start, then stop; the handlers keep plain
// references to this object and its clients, so it must outlive the threads that run the
// io_context.
class Clients {
 public:
  Clients(asio::io_context& io, const Options& o, hostdesk::bench::FloorShape shape)
      : io_(io),
        line_(o.line_bytes - 1, 'x'),
        period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate))) {
    // Makes up the byte left out in the initialiser: for 120 bytes, 119 times 'x' and the newline.
    // The period is the inverse of the rate, so 50 lines per second give 20 ms.
    line_ += '\n';
    // The echo shape leaves login_ empty, and that is what start() tests to decide whether to log
    // in.
    if (shape != hostdesk::bench::FloorShape::echo)
      login_ = "{\"Hello\":{\"room\":{\"name\":\"room\"},\"username\":\"user\",\"version\":\"1.6.9\"}}\r\n";
    if (shape == hostdesk::bench::FloorShape::voice) {
      // Appended to the Hello, so both lines leave in one write and in this order.
      login_ += "{\"Corvanith\":{\"voiceJoin\":{\"mux\":true,\"version\":1}}}\r\n";
      // A voice frame of the same size: marker, 16-bit length, packet.
      const std::size_t len = std::max<std::size_t>(o.line_bytes, 4) - 3;
      // Replaces the text line altogether, final newline included. For 120 bytes len is 117 and
      // the frame is 3 + 117 = 120 bytes; sizes below 4 are raised to 4, which leaves a packet of
      // one byte.
      line_.assign(3 + len, 'v');
      line_[0] = static_cast<char>(0x1E);
      // High byte first: a len of 297 is 0x0129 and is sent as 0x01, 0x29.
      line_[1] = static_cast<char>(len >> 8);
      line_[2] = static_cast<char>(len & 0xff);
    }
  }

  // Connects client after client; the reason when one does not.
  std::string connect_all(int n, std::uint16_t port) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    clients_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // The socket and the timer share one strand per client, so that client's handlers never run
      // at the same time, however many client threads there are. Its writing, next and buf
      // therefore need no lock.
      auto c = std::make_unique<Client>(asio::make_strand(io_));
      boost::system::error_code ec;
      c->socket.connect(ep, ec);
      // Without no_delay the kernel may hold back a small line until earlier data is acknowledged,
      // which would bunch up the evenly spaced sends. The option's error lands in the same ec as a
      // connect error and is reported alike.
      if (!ec) c->socket.set_option(tcp::no_delay(true), ec);
      if (ec) {
        std::string why = "client " + std::to_string(i + 1) + " of " + std::to_string(n) +
                          " could not connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        if (ec == asio::error::no_descriptors) why += " (raise the open-file limit: ulimit -n)";
        return why;
      }
      // Held by pointer so that a client's address stays fixed, as the handlers capture references
      // to it.
      clients_.push_back(std::move(c));
    }
    return {};
  }

  // Every client starts reading, and sending at its own phase of the period
  // (client i at i/N of it), so the lines arrive evenly rather than in bursts.
  void start() {
    // The short lead gives the loop time to post the clients before the first of them is due.
    const auto t0 = Clock::now() + 10ms;
    const auto n = static_cast<double>(clients_.size());
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client& c = *clients_[i];
      // With 10,000 clients and a period of 1 s, client 2,500 first sends 0.25 s after t0. The
      // offset stays below one period because i is below n.
      c.next = t0 + std::chrono::duration_cast<Clock::duration>(period_ * (static_cast<double>(i) / n));
      // The client threads are already running, so the first read and the timer are started on the
      // client's strand rather than from the calling thread.
      asio::post(c.socket.get_executor(), [this, &c] {
        read(c);
        if (!login_.empty()) {
          boost::system::error_code ec;
          // A blocking write, finished before tick() arms the timer: the login comes first on the
          // connection and no line can be mixed into it.
          asio::write(c.socket, asio::buffer(login_), ec);
          if (ec) fail("a connection failed: " + ec.message());
        }
        tick(c);
      });
    }
  }

  // Handlers stop doing anything; errors from here on are the shutdown's.
  void stop() { stopping_ = true; }

  // Returns a copy taken under the lock, because a handler on a client thread may be storing the
  // reason at that moment. Empty means nothing has failed.
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Raised when a write completes, not when it starts. The three counters run from start()
  // onwards, and run_shape subtracts their values at the start of the window.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> skipped{0};  // a send due while the previous one was still being written

 private:
  struct Client {
    explicit Client(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    tcp::socket socket;
    asio::steady_timer timer;
    // The absolute time the next line is due, not a delay from now.
    Clock::time_point next;
    // Asio does not allow a second async_write on a socket before the first has completed; tick()
    // checks this flag to keep to that.
    bool writing = false;
    std::array<char, kClientReadBytes> buf{};
  };

  void fail(const std::string& why) {
    if (stopping_) return;
    std::lock_guard lock(mutex_);
    // Keeps the first reason, since one broken connection is often followed by others that say
    // less about the cause.
    if (failure_.empty()) failure_ = why;
  }

  // Keeps one read outstanding per client by starting the next from the handler of the last. After
  // an error the chain ends and the reason is left for wait_watching to find.
  void read(Client& c) {
    c.socket.async_read_some(
        asio::buffer(c.buf), [this, &c](const boost::system::error_code& ec, std::size_t n) {
          if (stopping_) return;
          if (ec) {
            fail(ec == asio::error::eof ? std::string("the server closed a connection")
                                        : "a connection failed: " + ec.message());
            return;
          }
          // Counts newline bytes, so a line split over two reads is counted once, with the read
          // that brings its end.
          received.fetch_add(static_cast<std::uint64_t>(std::count(c.buf.data(), c.buf.data() + n, '\n')),
                             std::memory_order_relaxed);
          read(c);
        });
  }

  // One step of a client's schedule: wait until next, send or skip, then arm the timer again
  // without waiting for the write. A slow write thus costs lines but does not shift the schedule.
  void tick(Client& c) {
    c.timer.expires_at(c.next);
    c.timer.async_wait([this, &c](const boost::system::error_code& ec) {
      if (ec || stopping_) return;
      // Steps from the due time and not from the current time, so a late wake-up does not slow the
      // rate. After a delay the overdue steps fire at once until the client has caught up.
      c.next += period_;
      if (c.writing) {
        // The line is dropped, not queued. At a 20 ms period a write begun at 0 ms and done at 50
        // ms loses the sends due at 20 and 40 ms, and the one at 60 ms goes out.
        skipped.fetch_add(1, std::memory_order_relaxed);
      } else {
        c.writing = true;
        // All clients send from the same line_, which must stay unchanged after the constructor
        // because writes may be reading it on several threads.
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
  std::string login_;  // the lines a client logs in with (none for the echo shape)
  Clock::duration period_;
  std::vector<std::unique_ptr<Client>> clients_;
  // Set by the thread that ends the run and read by handlers on the client threads, hence atomic.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string failure_;
};

// Waits for `d` unless something goes wrong first; the reason when it does.
std::string wait_watching(Clock::duration d, Child& child, Clients& clients) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    // Sleeps in steps of at most 20 ms, so trouble is noticed quickly, and the last step is cut to
    // what remains of d.
    std::this_thread::sleep_for(std::min<Clock::duration>(20ms, end - Clock::now()));
    if (g_interrupted) return "interrupted";
    // Looked at before the clients' failure: when the server dies its connections close too, and
    // the dead process is the more useful reason.
    if (child.ended()) return "the server process ended";
    if (auto f = clients.failure(); !f.empty()) return f;
  }
  return {};
}

// Reads the port the child writes to `fd`, waiting up to kServerStart.
std::uint16_t read_port(int fd) {
  pollfd p{fd, POLLIN, 0};
  // If the child exits without reporting, its end of the pipe closes and poll returns early; the
  // read then gets no bytes. That, a timeout and a short read all yield 0, which is never the
  // number of a listening port.
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kServerStart).count())) != 1) return 0;
  std::uint16_t port = 0;
  if (::read(fd, &port, sizeof port) != sizeof port) return 0;
  return port;
}

// One complete measurement with its own child, counters and clients. Returns the exit status, and
// sets cpu_per_line only on success. The locals are undone in reverse order: client threads,
// clients, child, then the shared mapping.
int run_shape(const Options& o, hostdesk::bench::FloorShape shape, double& cpu_per_line) {
  // Done before the fork because a child inherits the open-file limit, and the server needs a
  // descriptor per client as well.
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
    // Does not return, so the child never goes on into the client code or runs the destructors of
    // this function's locals.
    serve(pipe_fds[1], parent, shape, o.fanout, *shared.counters);
  }
  // From here on every return kills and reaps the child. The tool's copy of the write end is
  // closed next, as read_port would otherwise not notice a child that exits early.
  child.set(pid);
  ::close(pipe_fds[1]);
  const std::uint16_t port = read_port(pipe_fds[0]);
  ::close(pipe_fds[0]);
  if (port == 0) {
    std::fprintf(stderr, "bench_loopback_floor: the server did not start\n");
    return 1;
  }

  asio::io_context io;
  // The threads start before there is any asynchronous work; without the guard io.run() would
  // return at once and they would end.
  auto work = asio::make_work_guard(io);
  Clients clients(io, o, shape);
  std::vector<std::thread> threads;
  // Stops the client threads on every way out below; the child goes after.
  struct Joiner {
    // Declared after everything it refers to, so it is destroyed first. The threads have to be
    // joined before their vector goes, since destroying a joinable std::thread ends the program.
    decltype(work)& w;
    asio::io_context& io;
    Clients& c;
    std::vector<std::thread>& t;
    ~Joiner() {
      // First of the steps, so that handlers still running during the shutdown do not record its
      // errors as failures.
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
  // A successful connect only shows that the kernel queued the connection. The server's own count
  // shows that it accepted them all, without which the figures would describe a smaller load.
  const auto connected = shared.counters->connections.load();
  if (connected != static_cast<std::uint64_t>(o.clients))
    return give_up("the server accepted " + std::to_string(connected) + " of " + std::to_string(o.clients) +
                   " connections");

  hostdesk::bench::FloorCounters& sc = *shared.counters;
  // The counters include the warm-up, so their values here are subtracted from those at the end of
  // the window.
  const std::uint64_t srv_in0 = sc.received.load(), srv_out0 = sc.sent.load();
  const std::uint64_t cl_out0 = clients.sent.load(), cl_in0 = clients.received.load();
  const std::uint64_t skipped0 = clients.skipped.load();
  const hostdesk::bench::CpuSecs cpu0 = hostdesk::bench::process_cpu_secs(pid);
  const double own0 = hostdesk::bench::own_cpu_secs();
  const double load0 = hostdesk::bench::load_average();
  const auto t0 = Clock::now();
  if (auto why = wait_watching(std::chrono::seconds(o.seconds), child, clients); !why.empty())
    return give_up(why);
  // The child is still alive and unreaped here, since wait_watching would have given up otherwise,
  // so pid still names the server.
  const hostdesk::bench::CpuSecs cpu_split = hostdesk::bench::process_cpu_secs(pid) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double own = hostdesk::bench::own_cpu_secs() - own0;
  const std::uint64_t srv_in = sc.received.load() - srv_in0, srv_out = sc.sent.load() - srv_out0;
  const std::uint64_t cl_out = clients.sent.load() - cl_out0, cl_in = clients.received.load() - cl_in0;
  const std::uint64_t skipped = clients.skipped.load() - skipped0;
  const double load1 = hostdesk::bench::load_average();

  const double cpu = cpu_split.total();
  // The lines due in the window that really passed: 1000 clients at 1 line per second over 10 s
  // make 10,000, and 9,900 sent are shown as 99.0%.
  const double target = o.rate * o.clients * wall;
  // Gives 0 instead of dividing by zero when no line was counted.
  auto per = [](double a, std::uint64_t b) { return b ? a / static_cast<double>(b) : 0.0; };
  std::printf(
      "loopback floor (%s shape): %d clients, %g lines/s each, %zu-byte lines, fanout %zu, window %.1f s; "
      "client threads %d %s\n",
      hostdesk::bench::floor_shape_name(shape), o.clients, o.rate, o.line_bytes, o.fanout, wall, o.client_threads,
      o.spin ? "spinning" : "blocking");
  std::printf("  server received %llu lines (%.0f/s), sent %llu lines (%.0f/s, %.2f per received line)\n",
              static_cast<unsigned long long>(srv_in), static_cast<double>(srv_in) / wall,
              static_cast<unsigned long long>(srv_out), static_cast<double>(srv_out) / wall,
              per(static_cast<double>(srv_out), srv_in));
  std::printf("  server CPU %.3f s (user %.3f, system %.3f) = %.3f cores\n", cpu, cpu_split.user,
              cpu_split.sys, cpu / wall);
  // CPU seconds become microseconds per line: 0.5 s over 10,000 lines is 50 us.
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
  // Shows this shape's figures before a second run, which takes as long again.
  std::fflush(stdout);
  // Per received line, so that run() can compare two shapes that send different numbers of lines.
  cpu_per_line = per(cpu * 1e6, srv_in);
  return 0;
}

// The shape asked for, then (--with-echo) the echo shape with the same
// clients, and the ratio of the two.
int run(const Options& o) {
  double shaped = 0;
  if (int rc = run_shape(o, o.shape, shaped); rc != 0) return rc;
  if (!o.with_echo || o.shape == hostdesk::bench::FloorShape::echo) return 0;
  double echo = 0;
  // Starts a new child and new clients. The first run has joined its threads by now, so this fork
  // too happens in a process with a single thread.
  if (int rc = run_shape(o, hostdesk::bench::FloorShape::echo, echo); rc != 0) return rc;
  std::printf("%s shape against the echo shape: %.2f us against %.2f us per received line = %.2fx\n",
              hostdesk::bench::floor_shape_name(o.shape), shaped, echo, echo > 0 ? shaped / echo : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Takes the next argument and moves i past it, so the loop does not read a value as an
      // option.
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
      else if (a == "--shape") {
        if (!hostdesk::bench::parse_floor_shape(val(), o.shape))
          throw std::invalid_argument("--shape is echo, syncplay or voice");
      } else if (a == "--with-echo")
        o.with_echo = true;
      else if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else
        throw std::invalid_argument("unknown option " + a);
    }
    // Numbers that cannot be parsed throw from std::stoi and its relatives, so they end in the
    // same handler as these range errors, with status 2.
    if (o.clients < 1 || o.rate <= 0 || o.seconds < 1 || o.line_bytes < 1 || o.fanout < 1 ||
        o.client_threads < 1)
      throw std::invalid_argument("every count must be at least 1 and the rate above 0");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_loopback_floor: %s\n%s", e.what(), kUsage);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  // Lets calls that support it resume after a signal rather than fail with EINTR; the flag is what
  // ends the run.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // An exception that nobody catches may end the program without unwinding, and then the
  // destructors that join the threads and kill the child would not run.
  try {
    return run(o);
  } catch (const std::exception& e) {
    // run() has unwound: client threads joined, the child killed and reaped.
    std::fprintf(stderr, "bench_loopback_floor: %s\n", e.what());
    return 1;
  }
}
