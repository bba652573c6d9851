// Load tool for the file relay. The program's server (an App with its relay
// on the Syncplay port) runs in a child process of its own; this process
// plays a seeder that answers the "upload" requests with PUTs and 1 or 10
// viewers that download with GET, all on 127.0.0.1. It prints, per run:
// MB/s, the server's CPU seconds per GiB, and the delay from a piece the
// seeder has sent to the viewers receiving it. It then reads the cached
// file again, and, when bench/relay_vs_nginx.sh passes an nginx serving the
// same file, reads it from nginx with the same client. Last, the time of one
// eviction pass that shrinks a cache of 100,000 chunks.
//
//   bench_relay_load [--size-mib N] [--threads N] [--scratch DIR]
//                    [--nginx-port P --nginx-pid-file F]

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/app.h"
#include "paths/app_dirs.h"
#include "platform/clock.h"
#include "platform/runtime/runtime.h"
#include "relay/relay_state.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace relay = hostdesk::relay;

// The odd 4,093 bytes shift the pattern against multiples of 4 MiB: file offset 4,194,304 maps to
// pattern position 4,194,304, offset 8,388,608 to 4,190,211. A block stored or served at the wrong
// offset therefore shows up as a mismatch.
constexpr std::size_t kPatternSize = (4u << 20) + 4093;  // not a divisor of a chunk
constexpr std::size_t kPiece = 256 * 1024;
constexpr std::uint64_t kSampleEvery = 1u << 20;  // delay samples, one per MiB
constexpr std::uint64_t kEvictionChunks = 100'000;

// In the load process this also ends the server: exit closes the write end of the child's stdin
// pipe, and the child's read loop stops at end of input.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_load: %s\n", what.c_str());
  std::exit(1);
}

// Built on first use and then shared by the upload and viewer threads; C++ runs the initialiser of
// a local static once even when threads race for it. The seed is fixed, so writer and checker
// agree on the bytes, and it is not zero because xorshift would stay at zero.
const std::string& pattern() {
  static const std::string p = [] {
    std::string s(kPatternSize, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return p;
}

// The file's bytes [off, off + n) appended to `out` by pieces of the pattern.
template <class F>
void for_pattern(std::uint64_t off, std::uint64_t n, F&& f) {
  const std::string& p = pattern();
  while (n > 0) {
    // The pattern repeats, so a range that crosses its end is split. With off = 4,198,000 and n =
    // 1,000 the first call gets 397 bytes from position 4,198,000, the second 603 bytes from
    // position 0.
    std::size_t at = off % kPatternSize;
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n, kPatternSize - at));
    f(p.data() + at, len);
    off += len;
    n -= len;
  }
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Sockets ----

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die("connect: " + std::string(std::strerror(errno)));
  // Small protocol lines and request heads go out at once instead of waiting for an
  // acknowledgement, which would distort the measured delays.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send() may take a part of the data, so the loop moves on by what it took. With MSG_NOSIGNAL
    // a closed connection is an error that ends in die() with a message, not a SIGPIPE that kills
    // the process silently.
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("send: " + std::string(std::strerror(errno)));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
void send_all(int fd, const std::string& s) { send_all(fd, s.data(), s.size()); }

// Reads a response head; what followed it stays in `rest`.
std::string read_head(int fd, std::string& rest) {
  std::string buf;
  char tmp[16384];
  for (;;) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      // recv() knows nothing of the head's end, so the first body bytes may already be here; a
      // caller that reads a body has to take `rest` before it reads the socket again.
      rest = buf.substr(end + 4);
      return buf.substr(0, end);
    }
    auto n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) die("response head cut short");
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

std::uint64_t content_length(const std::string& head) {
  auto at = head.find("Content-Length: ");
  if (at == std::string::npos) die("no Content-Length in: " + head);
  return std::strtoull(head.c_str() + at + 16, nullptr, 10);
}

// ---- A Syncplay extension client ----

class Member {
 public:
  Member(std::uint16_t port, std::string name) : fd_(connect_loopback(port)), name_(std::move(name)) {
    json hello = {{"username", name_},
                  {"room", {{"name", "bench"}}},
                  {"version", "1.2.255"},
                  {"realversion", "1.7.3"},
                  {"features", {{"corvanith", {{"protocol", 1}}}}}};
    line(json{{"Hello", hello}}.dump());
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Member() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes the blocked recv() return, which ends the loop. The join comes before the
    // close because otherwise the descriptor number could be reused while the thread still reads
    // from it.
    reader_.join();
    ::close(fd_);
  }

  std::string token() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 30s, [&] { return !token_.empty(); })) die(name_ + ": no session");
    return token_;
  }
  // Waits for a room list naming the file of `size` bytes; its id.
  std::string file_id(std::uint64_t size, const std::string& hash) {
    std::unique_lock lock(mutex_);
    std::string id;
    // Runs with mutex_ held, once before the first wait, so a list that came earlier counts too.
    // On a match the comma expression stores the id and then yields true.
    auto found = [&] {
      for (const auto& f : files_)
        if (f["size"] == size && f["quickHash"] == hash) return id = f["id"], true;
      return false;
    };
    if (!cv_.wait_for(lock, 30s, found)) die(name_ + ": the file was not listed");
    return id;
  }
  void ext(const std::string& kind, const json& body) { line(json{{"Corvanith", {{kind, body}}}}.dump()); }

  // Called on the reader thread and read without a lock, so it has to be set before the member
  // offers a file. A slow callback would hold up the State answers.
  std::function<void(const json&)> on_upload;

 private:
  void line(const std::string& l) {
    // ext() is called from the main thread while the reader thread answers States; the lock keeps
    // their lines from mixing on the socket.
    std::lock_guard lock(send_mutex_);
    send_all(fd_, l + "\r\n");
  }

  void read_loop() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
      // One recv() can bring several lines or half of one. If two whole lines and the start of a
      // third are in the buffer, the loop handles the two, and the erase leaves the third to be
      // completed by the next read.
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
        handle(std::string_view(buf).substr(start, nl - start));
      buf.erase(0, start);
    }
  }

  void handle(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return;
    if (j.contains("State")) {
      // Answer the server's State so that it keeps us (silent clients are dropped).
      std::string s = "{\"State\":{";
      if (auto ign = j["State"].find("ignoringOnTheFly"); ign != j["State"].end() && ign->contains("server"))
        s += "\"ignoringOnTheFly\":{\"server\":" + (*ign)["server"].dump() + "},";
      s += "\"ping\":{\"clientLatencyCalculation\":0,\"clientRtt\":0,\"latencyCalculation\":0},"
           "\"playstate\":{\"doSeek\":false,\"paused\":true,\"position\":0}}}";
      line(s);
      return;
    }
    auto c = j.find("Corvanith");
    if (c == j.end() || !c->is_object()) return;
    if (auto s = c->find("session"); s != c->end()) {
      std::lock_guard lock(mutex_);
      token_ = (*s)["token"];
      cv_.notify_all();
    }
    if (auto f = c->find("files"); f != c->end()) {
      std::lock_guard lock(mutex_);
      files_ = *f;
      cv_.notify_all();
    }
    // The locks above are released by now, so the callback may call token() on this member without
    // a deadlock.
    if (auto u = c->find("upload"); u != c->end() && on_upload) on_upload(*u);
  }

  int fd_;
  std::string name_;
  std::thread reader_;
  std::mutex send_mutex_;
  // Guards token_ and files_, which the reader thread writes and callers wait for through cv_.
  // Sending has its own mutex, so a blocked send does not keep this one locked.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string token_;
  json files_ = json::array();
};

// ---- Timing records ----

// When the seeder had sent each MiB of the file, and when a viewer had it.
struct Marks {
  // A 1 GiB file gets 1,025 slots. The last stands for the offset just past the final byte, so it
  // stays 0 and the delay figures skip it.
  explicit Marks(std::uint64_t size) : at(size / kSampleEvery + 1) {}
  std::vector<std::atomic<std::int64_t>> at;  // steady ns; 0 = not yet
  // Bytes [before, after) have gone by: every sampled offset among them is marked now.
  void mark(std::uint64_t before, std::uint64_t after) {
    const auto now = Clock::now().time_since_epoch().count();
    // Rounds up to the first sampled offset not below `before`. The piece from 768 KiB to 1 MiB
    // gives k = 1, but 1 MiB is not below its end, so nothing is marked; the next piece, which
    // starts at 1 MiB, marks slot 1.
    for (std::uint64_t k = (before + kSampleEvery - 1) / kSampleEvery;
         k * kSampleEvery < after && k < at.size(); ++k)
      at[k].store(now);
  }
};

// A seeder's answer to one "upload": the asked bytes in one PUT.
void put_run(std::uint16_t port, const std::string& token, const json& ask, Marks* marks) {
  const std::uint64_t off = ask["offset"], len = ask["length"];
  int fd = connect_loopback(port);
  send_all(fd, "PUT /corvanith/upload/" + ask["id"].get<std::string>() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                   "Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(len) +
                   "\r\n\r\n");
  std::uint64_t sent = 0;
  while (sent < len) {
    std::uint64_t n = std::min<std::uint64_t>(kPiece, len - sent);
    for_pattern(off + sent, n, [&](const char* p, std::size_t k) { send_all(fd, p, k); });
    if (marks) marks->mark(off + sent, off + sent + n);
    sent += n;
  }
  std::string rest;
  std::string head = read_head(fd, rest);
  if (head.find(" 204 ") == std::string::npos) die("upload refused: " + head);
  ::close(fd);
}

struct ViewerResult {
  Clock::time_point first_byte{};
  Clock::time_point done{};
  std::vector<std::int64_t> got_at;  // per MiB mark, steady ns
};

// One GET of the whole file, checked against the pattern.
ViewerResult read_file(std::uint16_t port, const std::string& path, std::uint64_t size, bool mark) {
  ViewerResult r;
  if (mark) r.got_at.assign(size / kSampleEvery + 1, 0);
  int fd = connect_loopback(port);
  send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string rest;
  std::string head = read_head(fd, rest);
  if (head.find(" 200 ") == std::string::npos) die("download refused: " + head);
  if (content_length(head) != size) die("wrong length: " + head);
  std::vector<char> buf(1u << 20);
  std::uint64_t pos = 0;
  auto take = [&](const char* p, std::size_t n) {
    if (pos == 0 && n > 0) r.first_byte = Clock::now();
    std::uint64_t checked = 0;
    for_pattern(pos, n, [&](const char* want, std::size_t k) {
      if (std::memcmp(p + checked, want, k) != 0)
        die("bytes differ near offset " + std::to_string(pos + checked));
      checked += k;
    });
    if (mark) {
      const auto now = Clock::now().time_since_epoch().count();
      // The same rounding as in Marks::mark, so slot k means the same file offset on both sides
      // and the two times can be subtracted.
      for (std::uint64_t k = (pos + kSampleEvery - 1) / kSampleEvery;
           k * kSampleEvery < pos + n && k < r.got_at.size(); ++k)
        r.got_at[k] = now;
    }
    pos += n;
  };
  take(rest.data(), rest.size());
  // Counts bytes instead of waiting for the connection to close, so a transfer that ends early is
  // an error and not a short, fast run.
  while (pos < size) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) die("download cut short at " + std::to_string(pos));
    take(buf.data(), static_cast<std::size_t>(n));
  }
  r.done = Clock::now();
  ::close(fd);
  return r;
}

// ---- CPU time of other processes ----

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses, so counting starts after the last one.
  auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> f;
  std::size_t at = close_paren + 2;
  while (at < s.size()) {
    auto sp = s.find(' ', at);
    f.push_back(s.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (f.size() < 13) return 0;
  // The kernel counts in clock ticks: 250 user and 50 system ticks at 100 per second make 3.0
  // seconds.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process and its children (nginx's master and workers).
double cpu_seconds_tree(pid_t pid) {
  double sum = cpu_seconds(pid);
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t child = std::atoi(e->d_name);
      if (child <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string s((std::istreambuf_iterator<char>(in)), {});
      auto cp = s.rfind(')');
      if (cp == std::string::npos) continue;
      int ppid = 0;
      char state;
      // Direct children are added; their own children are not.
      if (std::sscanf(s.c_str() + cp + 2, "%c %d", &state, &ppid) == 2 && ppid == pid)
        sum += cpu_seconds(child);
    }
    ::closedir(d);
  }
  return sum;
}

// ---- The server child ----

int serve(std::uint16_t port, std::size_t threads) {
  hostdesk::platform::Runtime runtime(threads);
  hostdesk::orchestrator::AppOptions o;
  o.executor = runtime.executor();
  o.managed_by = std::optional<std::string>();
  auto dirs = hostdesk::paths::app_dirs();
  if (!dirs) die(dirs.error());
  auto app = hostdesk::orchestrator::App::create(
      *dirs, [] {}, std::move(o));
  auto s = app->settings();
  s.syncplay.enabled = true;
  s.syncplay.port = port;
  s.syncplay.file_relay = true;
  s.syncplay.relay_cache_gb = 4;
  if (auto saved = app->save_settings(s); !saved) die(saved.error());
  // apply() is a coroutine on the runtime; get() blocks until it has finished, so the port can be
  // checked right after.
  boost::asio::co_spawn(runtime.executor(), app->apply(), boost::asio::use_future).get();
  if (app->syncplay_port() != port) die("the Syncplay server did not start");
  // spawn_server() waits for this exact line, so it comes after the port check. stdout is a pipe
  // here and fully buffered, hence the flush.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char c;
  // Keeps the server alive until the parent closes its end of the pipe, which also happens when
  // the parent dies.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  std::_Exit(0);
}

struct Child {
  pid_t pid = -1;
  int in = -1;
};

Child spawn_server(const std::string& self, std::uint16_t port, std::size_t threads) {
  int in[2], out[2];
  // dup2() clears close-on-exec on the child's stdin and stdout, and the other pipe ends vanish at
  // execv. Had the server kept the write end of its own stdin, it would never see end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  std::string port_s = std::to_string(port), threads_s = std::to_string(threads);
  std::vector<std::string> args = {self, "--serve", port_s, "--threads", threads_s};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string seen;
  char buf[256];
  pollfd p{out[0], POLLIN, 0};
  // The line may come in parts or after other output, so the text is collected; each wait for more
  // has a limit of 60 seconds.
  while (seen.find("ready\n") == std::string::npos) {
    if (::poll(&p, 1, 60'000) <= 0) die("the server did not start in time");
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) die("the server ended at start");
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  return {pid, in[1]};
}

void stop_server(Child& c) {
  ::close(c.in);
  int status = 0;
  // Closing the pipe asks the server to end by itself. It gets 100 waits of 50 ms, about 5
  // seconds, before it is killed; either way waitpid() collects it so that no zombie stays.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, &status, 0);
}

std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  // Port 0 lets the kernel choose. The acceptor closes on return, which frees the number for the
  // server to bind.
  return a.local_endpoint().port();
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The vector is a copy, so sorting leaves the caller's order alone. With 200 values, q = 0.5
  // picks index 100; q = 1.0 would give 200 and is capped to 199, the maximum.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// ---- Runs ----

struct Figures {
  double mb_s = 0;                            // bytes received by all viewers / wall time
  double cpu_gib = 0;                         // server CPU seconds per GiB received by viewers
  double first_ms = 0;                        // upload start to the slowest viewer's first byte
  double p50_ms = 0, p99_ms = 0, max_ms = 0;  // piece sent -> viewer has it
};

void print_row(const char* what, int viewers, const Figures& f, bool delays) {
  std::printf("%-22s %7d %10.1f %12.3f", what, viewers, f.mb_s, f.cpu_gib);
  if (delays) std::printf(" %10.2f %9.2f %9.2f %9.2f", f.first_ms, f.p50_ms, f.p99_ms, f.max_ms);
  std::printf("\n");
  std::fflush(stdout);
}

// Downloads of a cached file by `viewers` clients at once; `cpu` reads the
// serving process's CPU time.
Figures run_downloads(std::uint16_t port, const std::string& path, std::uint64_t size, int viewers,
                      double (*cpu)(pid_t), pid_t server) {
  const double cpu0 = cpu(server);
  const auto t0 = Clock::now();
  std::vector<std::future<ViewerResult>> reads;
  for (int v = 0; v < viewers; ++v)
    reads.push_back(std::async(std::launch::async, [=] { return read_file(port, path, size, false); }));
  for (auto& r : reads) r.get();
  const auto t1 = Clock::now();
  Figures f;
  // MB is decimal, GiB binary. 1 GiB read by 10 viewers in 5 seconds is 2,147.5 MB/s, and the CPU
  // time is divided by 10 GiB.
  f.mb_s = static_cast<double>(size) * viewers / 1e6 / secs(t1 - t0);
  f.cpu_gib = (cpu(server) - cpu0) / (static_cast<double>(size) * viewers / (1ull << 30));
  return f;
}

// ---- Eviction on a large cache ----

void eviction_pass() {
  hostdesk::platform::ManualClock clock;
  const fs::path dir = fs::temp_directory_path() / ("relay-evict-" + std::to_string(::getpid()));
  auto state = std::make_shared<relay::RelayState>(
      relay::RelayConfig{dir, 2000, true,
                         [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 52); }},
      clock);
  // 100 files of 1,000 chunks, each offered by enough seeders that one pass
  // asks for every chunk a downloading reader at the start wants.
  constexpr std::uint64_t kFiles = 100, kChunksPerFile = kEvictionChunks / kFiles;
  std::vector<std::pair<std::string, std::uint64_t>> readers;
  hostdesk::syncplay::ConnId conn = 1;
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    std::string hash(64, '0');
    // Writes i + 1 as 64 hex digits, so no two files share a hash. The 65th byte is the closing
    // zero, which lands on the string's terminator.
    std::snprintf(hash.data(), 65, "%064llx", static_cast<unsigned long long>(i + 1));
    for (int s = 0; s < 64; ++s, ++conn)
      state->offer_files(conn, "room",
                         {hostdesk::syncplay::FileOffer{"f" + std::to_string(i),
                                                        kChunksPerFile * relay::kChunkSize, hash, 0.0}});
    std::string id = relay::entry_id("room", kChunksPerFile * relay::kChunkSize, hash);
    auto t = state->add_reader(id, 0, true);
    readers.emplace_back(id, t->id);
  }
  state->take_notices();
  std::uint64_t done = 0;
  for (int pass = 0; pass < 4 && done < kEvictionChunks; ++pass) {
    state->run_pass(clock.now_mono());
    for (auto& n : state->take_notices()) {
      auto* c = std::get_if<relay::ClientNotice>(&n);
      if (!c || c->name != "upload") continue;
      const std::string file = c->value["file"], uid = c->value["id"];
      const std::uint64_t off = c->value["offset"], len = c->value["length"];
      // No file data is sent: each chunk of the asked range is reported as received from 0 to its
      // full size, with p >> kChunkShift as its index.
      for (std::uint64_t p = off; p < off + len; p += relay::kChunkSize, ++done) {
        clock.advance(1us);  // distinct touch times, as real traffic gives
        state->record_progress(uid, file, p >> relay::kChunkShift, 0, relay::kChunkSize);
      }
      state->finish_upload(uid, true);
    }
  }
  // Readers go first, so the timed eviction runs on a cache nobody is reading.
  for (auto& [id, r] : readers) state->remove_reader(id, r);
  const std::uint64_t before = state->cache_bytes();
  const auto t0 = Clock::now();
  state->set_cache_limit(1);  // down to 256 chunks
  const auto t1 = Clock::now();
  std::printf("eviction: %llu cached chunks down to %llu in one pass: %.1f ms\n",
              static_cast<unsigned long long>(before / relay::kChunkSize),
              static_cast<unsigned long long>(state->cache_bytes() / relay::kChunkSize), secs(t1 - t0) * 1e3);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 1ull << 30;
  std::size_t threads = 4;
  std::uint16_t nginx_port = 0;
  std::string nginx_pid_file, scratch;
  std::optional<std::uint16_t> serve_port;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--serve")
      serve_port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--threads")
      threads = std::stoul(next());
    else if (a == "--size-mib")
      size = std::stoull(next()) << 20;
    else if (a == "--nginx-port")
      nginx_port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--nginx-pid-file")
      nginx_pid_file = next();
    else if (a == "--scratch")
      scratch = next();
    else
      die("unknown argument " + a);
  }
  // spawn_server() starts this same program with --serve; that process stays in serve() and never
  // reaches the load code.
  if (serve_port) return serve(*serve_port, threads);

  const bool own_scratch = scratch.empty();
  if (own_scratch)
    scratch = (fs::temp_directory_path() / ("relay-load-" + std::to_string(::getpid()))).string();
  // Two cached files, nginx's copy and the 2 GiB the relay leaves free:
  // with less, the relay caches nothing and the downloads wait in vain.
  const std::uint64_t needed = 3 * size + relay::kFreeSpaceReserve;
  // The parent directory is asked because the scratch directory may not exist yet; if the free
  // space cannot be found out, the run goes on.
  if (auto free = relay::free_disk_space(fs::path(scratch).parent_path()); free && *free < needed)
    die("needs " + std::to_string(needed >> 20) + " MiB free for " + scratch + ", has " +
        std::to_string(*free >> 20));
  fs::create_directories(scratch);
  ::setenv("CORVANITHHOSTDESK_HOME", (fs::path(scratch) / "home").c_str(), 1);

  const std::uint16_t port = unused_port();
  Child server = spawn_server("/proc/self/exe", port, threads);
  std::printf("file %llu MiB, server runtime threads %zu, one seeder, viewers in download mode\n",
              static_cast<unsigned long long>(size >> 20), threads);
  std::printf("%-22s %7s %10s %12s %10s %9s %9s %9s\n", "run", "viewers", "MB/s", "CPU s/GiB", "first ms",
              "p50 ms", "p99 ms", "max ms");

  // Declared before the seeder, whose reader thread uses them until it ends.
  std::mutex marks_mutex;
  Marks* marks = nullptr;
  Clock::time_point upload_start{};
  std::vector<std::thread> uploads;
  std::mutex uploads_mutex;
  Member seed(port, "seed");
  const std::string seed_token = seed.token();
  // Runs on the seeder's reader thread. Each PUT gets its own thread so that State answers go on
  // during an upload, and that thread's lambda copies `ask`, which does not outlive the handling
  // of its message.
  seed.on_upload = [&](const json& ask) {
    std::lock_guard lock(uploads_mutex);
    Marks* m;
    {
      std::lock_guard ml(marks_mutex);
      m = marks;
      // The first request of a round starts the clock; a default time point means not started yet.
      if (upload_start == Clock::time_point{}) upload_start = Clock::now();
    }
    uploads.emplace_back([=] { put_run(port, seed_token, ask, m); });
  };

  std::map<int, Figures> relay_cached;  // by viewers
  int round = 0;
  for (int viewers : {1, 10}) {
    std::vector<std::unique_ptr<Member>> members;
    for (int v = 0; v < viewers; ++v)
      members.push_back(
          std::make_unique<Member>(port, "view" + std::to_string(round) + "_" + std::to_string(v)));
    // Round 0 gives 64 times a, round 1 64 times b. A different hash makes it a new file, so the
    // second round cannot be served from the first one's cache.
    std::string hash(64, 'a' + round);
    auto run_marks = std::make_unique<Marks>(size);
    {
      std::lock_guard ml(marks_mutex);
      // Set before the offer, because the first upload request can arrive as soon as the server
      // knows the file.
      marks = run_marks.get();
      upload_start = {};
    }
    seed.ext("offer", {{"files", json::array({{{"name", "film" + std::to_string(round) + ".mkv"},
                                               {"size", size},
                                               {"quickHash", hash}}})}});
    const std::string id = members[0]->file_id(size, hash);
    // One token per viewer; all of them read the file in download mode.
    const double cpu0 = cpu_seconds(server.pid);
    const auto t0 = Clock::now();
    std::vector<std::future<ViewerResult>> reads;
    for (auto& m : members) {
      std::string path = "/corvanith/files/" + id + "?mode=download&t=" + m->token();
      reads.push_back(std::async(std::launch::async, [=] { return read_file(port, path, size, true); }));
    }
    std::vector<ViewerResult> res;
    for (auto& r : reads) res.push_back(r.get());
    const auto t1 = Clock::now();
    {
      std::lock_guard lock(uploads_mutex);
      // put_run() does not take uploads_mutex, so joining with it held cannot deadlock. After the
      // joins these threads no longer write to run_marks.
      for (auto& t : uploads) t.join();
      uploads.clear();
    }
    Figures f;
    f.mb_s = static_cast<double>(size) * viewers / 1e6 / secs(t1 - t0);
    f.cpu_gib = (cpu_seconds(server.pid) - cpu0) / (static_cast<double>(size) * viewers / (1ull << 30));
    Clock::time_point first{};
    for (auto& r : res) first = std::max(first, r.first_byte);
    f.first_ms = secs(first - upload_start) * 1e3;
    // A delay is taken where both sides have a time, over all viewers together: 10 viewers and the
    // 1,024 sampled offsets of a 1 GiB file give up to 10,240 values.
    std::vector<double> d;
    for (auto& r : res)
      for (std::size_t k = 0; k < r.got_at.size(); ++k)
        if (auto s = run_marks->at[k].load(); s != 0 && r.got_at[k] != 0)
          d.push_back(static_cast<double>(r.got_at[k] - s) / 1e6);
    f.p50_ms = percentile(d, 0.5);
    f.p99_ms = percentile(d, 0.99);
    f.max_ms = percentile(d, 1.0);
    print_row("relay, while uploaded", viewers, f, true);
    {
      std::lock_guard ml(marks_mutex);
      marks = nullptr;
    }
    // The same file again, now all in the cache.
    std::string path = "/corvanith/files/" + id + "?t=" + members[0]->token();
    const Figures c = run_downloads(port, path, size, viewers, cpu_seconds, server.pid);
    print_row("relay, cached", viewers, c, false);
    relay_cached[viewers] = c;
    ++round;
  }

  if (nginx_port != 0) {
    // The same bytes as a file nginx serves from the page cache.
    const fs::path file = fs::path(scratch) / "www" / "film.bin";
    fs::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary);
      for_pattern(0, size,
                  [&](const char* p, std::size_t n) { out.write(p, static_cast<std::streamsize>(n)); });
    }
    std::ifstream pid_in(nginx_pid_file);
    pid_t nginx = 0;
    pid_in >> nginx;
    // A missing or unreadable pid file leaves the value at 0 and stops here, before CPU time of a
    // wrong process is measured.
    if (nginx <= 0) die("no nginx pid in " + nginx_pid_file);
    run_downloads(nginx_port, "/film.bin", size, 1, cpu_seconds_tree, nginx);  // warm-up
    std::map<int, Figures> anchor;
    for (int viewers : {1, 10}) {
      anchor[viewers] = run_downloads(nginx_port, "/film.bin", size, viewers, cpu_seconds_tree, nginx);
      print_row("nginx, page cache", viewers, anchor[viewers], false);
    }
    // The anchor's ratio: the cached relay's rate over nginx's, and nginx's
    // CPU per GiB over the relay's (above 1 is better for both).
    for (int viewers : {1, 10}) {
      // Relay 900 MB/s against nginx 1,200 gives 0.75; nginx 0.3 s/GiB against the relay's 0.4
      // also gives 0.75. A zero divisor prints 0.00.
      const Figures& ours = relay_cached[viewers];
      const Figures& theirs = anchor[viewers];
      std::printf(
          "ratio ours/nginx, cached, %2d viewers: MB/s %.2f (%.1f / %.1f), CPU nginx/ours %.2f (%.3f / %.3f "
          "s/GiB)\n",
          viewers, theirs.mb_s > 0 ? ours.mb_s / theirs.mb_s : 0.0, ours.mb_s, theirs.mb_s,
          ours.cpu_gib > 0 ? theirs.cpu_gib / ours.cpu_gib : 0.0, theirs.cpu_gib, ours.cpu_gib);
    }
  }

  // The server ends before the eviction timing, so the two do not compete for the CPU, and before
  // its home directory is removed below.
  stop_server(server);
  eviction_pass();
  // A directory given with --scratch is kept.
  if (own_scratch) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  return 0;
}
