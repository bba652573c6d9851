// Load tool for the voice relay: starts the Syncplay server in a child
// process on loopback with voice on, fills R rooms with 8 extension clients
// each that join voice (packets inside their Syncplay connection) and send
// one sealed 100-byte audio packet every 20 ms. Prints the copies relayed
// per second and per core of server CPU, the server CPU one room costs, and
// p50/p99 of the time from a packet's send to each copy's receipt.
//
//   bench_voice_load [--rooms 10] [--seconds 10] [--server-threads 2] [--client-threads 4] [--no-floor]
//                    [--spinning-clients]
//
// The send time travels in the packet's 32-bit value for receivers (offset
// 24), which the relay passes through untouched. Traffic goes to 127.0.0.1
// only; the run is bounded by --seconds. --spinning-clients makes the client
// threads poll instead of sleeping (harness/client_threads.h says why).
// In the same run, before our server, the same clients run against the
// floor (harness/floor_server.h, voice shape) and the tool prints the ratio
// of copies per core; each block prints the tool's own event-loop lag.
// --no-floor leaves the floor out.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness/client_threads.h"
#include "harness/floor_server.h"
#include "harness/load_process.h"
#include "harness/loop_lag.h"
#include "logging/setup.h"
#include "orchestrator/default_server.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"
#include "platform/runtime/runtime.h"
#include "syncplay/room/room_types.h"
#include "syncplay/voice/voice_packet.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kSpeakersPerRoom = 8;
constexpr auto kFrameInterval = 20ms;
constexpr std::size_t kPlaintextBytes = 100;
const SteadyClock::time_point kEpoch = SteadyClock::now();

std::uint32_t now_us() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - kEpoch).count());
}

// ---- The server process ----

int serve(const std::string& port_file, int threads) {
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
  hostdesk::bench::publish_port_and_wait(port_file, (*server)->port());
  (*server)->stop();
  return 0;
}

// ---- The clients ----

struct Stats {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::mutex mutex;
  std::vector<std::uint32_t> delays_us;
};

struct Speaker {
  explicit Speaker(asio::any_io_executor ex) : socket(ex) {}
  tcp::socket socket;
  std::string buf;
  std::uint64_t token = 0;
  std::array<std::uint8_t, 32> key{};
  bool joined = false;
  std::vector<std::uint32_t> delays;
};

// Reads frames; lines until voiceJoined fills the seat, then voice copies.
asio::awaitable<void> reader(Speaker& s, Stats& stats) {
  std::array<char, 16384> chunk;
  for (;;) {
    auto [ec, n] =
        co_await s.socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    s.buf.append(chunk.data(), n);
    std::size_t pos = 0;
    while (pos < s.buf.size()) {
      if (static_cast<unsigned char>(s.buf[pos]) == 0x1E) {
        if (s.buf.size() - pos < 3) break;
        const std::size_t len =
            (static_cast<unsigned char>(s.buf[pos + 1]) << 8) | static_cast<unsigned char>(s.buf[pos + 2]);
        if (s.buf.size() - pos < 3 + len) break;
        const auto* p = reinterpret_cast<const unsigned char*>(s.buf.data() + pos + 3);
        if (stats.measuring.load(std::memory_order_relaxed)) {
          s.delays.push_back(now_us() - hostdesk::syncplay::read_be32(p + 24));
          stats.received.fetch_add(1, std::memory_order_relaxed);
        }
        pos += 3 + len;
        continue;
      }
      const auto lf = s.buf.find('\n', pos);
      if (lf == std::string::npos) break;
      const std::string_view line(s.buf.data() + pos, lf - pos);
      if (!s.joined && line.find("voiceJoined") != std::string_view::npos) {
        const json j = json::parse(line)["Corvanith"]["voiceJoined"];
        s.token = std::stoull(j["token"].get<std::string>(), nullptr, 16);
        auto key = hostdesk::platform::base64_decode(j["key"].get<std::string>());
        std::copy(key->begin(), key->end(), s.key.begin());
        s.joined = true;
      }
      pos = lf + 1;
    }
    s.buf.erase(0, pos);
  }
}

asio::awaitable<void> sender(Speaker& s, Stats& stats) {
  asio::steady_timer timer(s.socket.get_executor());
  auto next = SteadyClock::now() + std::chrono::milliseconds(hostdesk::platform::crypto::random_below(20));
  std::uint32_t seq = 0;
  std::string frame(3 + 40 + kPlaintextBytes + 16, '\0');
  const std::string plaintext(kPlaintextBytes, 'a');
  while (!stats.stop.load(std::memory_order_relaxed)) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += kFrameInterval;
    auto* f = reinterpret_cast<unsigned char*>(frame.data());
    const std::size_t len = frame.size() - 3;
    f[0] = 0x1E;
    f[1] = static_cast<unsigned char>(len >> 8);
    f[2] = static_cast<unsigned char>(len & 0xff);
    unsigned char* p = f + 3;
    p[0] = 0x59, p[1] = 0x56, p[2] = 1, p[3] = 1;
    hostdesk::syncplay::write_be64(p + 4, s.token);
    ++seq;
    const std::uint32_t t = now_us();
    for (int i = 0; i < 4; ++i) {
      p[20 + i] = static_cast<unsigned char>(seq >> (24 - 8 * i));
      p[24 + i] = static_cast<unsigned char>(t >> (24 - 8 * i));
    }
    hostdesk::platform::crypto::random_fill(std::span(p + 28, 12));
    hostdesk::platform::crypto::aes256gcm_seal_into(
        s.key, hostdesk::platform::ByteView(p + 28, 12), hostdesk::platform::ByteView(p, 40),
        hostdesk::platform::as_bytes(plaintext), std::span(p + 40, kPlaintextBytes + 16));
    auto [ec, n] =
        co_await asio::async_write(s.socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (stats.measuring.load(std::memory_order_relaxed)) stats.sent.fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint32_t percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

struct VoiceFigures {
  double copies_per_core = 0;
  double p99_ms = 0;
};

int run_one(int rooms, int seconds, int server_threads, int client_threads, bool spin, const char* self,
            bool floor, VoiceFigures& out) {
  const std::vector<std::string> args =
      floor ? std::vector<std::string>{"--floor"}
            : std::vector<std::string>{"--server-threads", std::to_string(server_threads)};
  auto server = hostdesk::bench::ServerChild::start(self, "voice-load", args);
  if (!server) return 1;
  const pid_t pid = server->pid();
  const std::uint16_t port = server->port();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  hostdesk::bench::LoopLag lag(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < client_threads; ++i)
    threads.emplace_back([&] { hostdesk::bench::run_client_thread(io, spin); });
  Stats stats;
  std::vector<std::unique_ptr<Speaker>> speakers;
  // A run that cannot set up its clients ends with the reason and status 1;
  // the client threads are stopped first (a joinable thread left behind
  // would abort the tool instead).
  auto give_up = [&](const std::string& why) {
    std::fprintf(stderr, "bench_voice_load: %s\n", why.c_str());
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return 1;
  };
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  const std::string total = std::to_string(rooms * kSpeakersPerRoom);
  int n = 0;
  for (int r = 0; r < rooms; ++r) {
    for (int k = 0; k < kSpeakersPerRoom; ++k, ++n) {
      auto s = std::make_unique<Speaker>(asio::make_strand(io));
      boost::system::error_code ec;
      s->socket.connect(ep, ec);
      if (!ec) s->socket.set_option(tcp::no_delay(true), ec);
      if (ec) {
        std::string why = "client " + std::to_string(n + 1) + " of " + total +
                          " could not connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        if (ec == asio::error::no_descriptors) why += " (raise the open-file limit: ulimit -n)";
        return give_up(why);
      }
      const json hello = {{"Hello",
                           {{"username", "u" + std::to_string(n)},
                            {"room", {{"name", "room" + std::to_string(r)}}},
                            {"version", "1.2.255"},
                            {"realversion", "1.7.3"},
                            {"features", {{"corvanith", {{"protocol", 1}}}}}}}};
      const json join = {{"Corvanith", {{"voiceJoin", {{"version", 1}, {"mux", true}}}}}};
      const std::string lines = hello.dump() + "\r\n" + join.dump() + "\r\n";
      asio::write(s->socket, asio::buffer(lines), ec);
      if (ec)
        return give_up("client " + std::to_string(n + 1) + " could not send its login: " + ec.message());
      Speaker& ref = *s;
      auto rd = [&ref, &stats]() { return reader(ref, stats); };
      asio::co_spawn(s->socket.get_executor(), rd(), asio::detached);
      speakers.push_back(std::move(s));
    }
  }
  const auto join_deadline = SteadyClock::now() + 30s;
  while (SteadyClock::now() < join_deadline &&
         !std::all_of(speakers.begin(), speakers.end(), [](const auto& s) { return s->joined; }))
    std::this_thread::sleep_for(10ms);
  if (!std::all_of(speakers.begin(), speakers.end(), [](const auto& s) { return s->joined; }))
    return give_up("not every client joined voice in time");
  for (auto& s : speakers) {
    Speaker& ref = *s;
    auto snd = [&ref, &stats]() { return sender(ref, stats); };
    asio::co_spawn(s->socket.get_executor(), snd(), asio::detached);
  }
  std::this_thread::sleep_for(2s);  // settle

  const hostdesk::bench::CpuSecs cpu0 = hostdesk::bench::process_cpu_secs(pid);
  const double own0 = hostdesk::bench::own_cpu_secs();
  const double load0 = hostdesk::bench::load_average();
  lag.reset();
  stats.measuring = true;
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stats.measuring = false;
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const hostdesk::bench::CpuSecs cpu_split = hostdesk::bench::process_cpu_secs(pid) - cpu0;
  const double cpu = cpu_split.total();
  const double own = hostdesk::bench::own_cpu_secs() - own0;
  const double load1 = hostdesk::bench::load_average();
  const std::string lag_text = lag.summary();
  stats.stop = true;
  std::this_thread::sleep_for(100ms);
  for (auto& s : speakers) {
    asio::post(s->socket.get_executor(), [&s] {
      boost::system::error_code ec;
      s->socket.close(ec);
    });
  }
  std::this_thread::sleep_for(200ms);
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();

  std::vector<std::uint32_t> delays;
  for (auto& s : speakers) delays.insert(delays.end(), s->delays.begin(), s->delays.end());
  const double out_per_sec = static_cast<double>(stats.received.load()) / wall;
  const double expected = static_cast<double>(stats.sent.load()) * (kSpeakersPerRoom - 1) / wall;
  const double cores = cpu / wall;
  if (floor)
    std::printf("floor (one thread, fixed answers, each frame copied to the other %d of its room):\n",
                kSpeakersPerRoom - 1);
  else
    std::printf("ours:\n");
  std::printf("rooms: %d x %d speakers, %d s, server threads %d\n", rooms, kSpeakersPerRoom, seconds,
              floor ? 1 : server_threads);
  std::printf("packets in: %.0f/s, copies out: %.0f/s (%.2f%% of the expected %.0f/s)\n",
              static_cast<double>(stats.sent.load()) / wall, out_per_sec,
              expected > 0 ? 100.0 * out_per_sec / expected : 0.0, expected);
  std::printf("server CPU: %.3f cores (user %.3f, system %.3f); copies out per second per core: %.0f\n",
              cores, cpu_split.user / wall, cpu_split.sys / wall, cores > 0 ? out_per_sec / cores : 0.0);
  std::printf("one room of %d costs %.2f%% of a core\n", kSpeakersPerRoom, 100.0 * cores / rooms);
  std::printf("send to receipt: p50 %.2f ms, p99 %.2f ms (%zu copies)\n", percentile(delays, 0.5) / 1000.0,
              percentile(delays, 0.99) / 1000.0, delays.size());
  std::printf("client CPU: %.3f cores on %d %s threads; machine load average %.2f -> %.2f\n", own / wall,
              client_threads, spin ? "spinning" : "blocking", load0, load1);
  std::printf("this load tool's event-loop lag: %s\n", lag_text.c_str());
  std::fflush(stdout);
  out.copies_per_core = cores > 0 ? out_per_sec / cores : 0.0;
  out.p99_ms = percentile(delays, 0.99) / 1000.0;
  return 0;
}

// The floor, then our server, with the same clients; then the ratio.
int run(int rooms, int seconds, int server_threads, int client_threads, bool spin, bool skip_floor,
        const char* self) {
  VoiceFigures floor, ours;
  if (!skip_floor) {
    if (int rc = run_one(rooms, seconds, server_threads, client_threads, spin, self, true, floor); rc != 0)
      return rc;
  }
  if (int rc = run_one(rooms, seconds, server_threads, client_threads, spin, self, false, ours); rc != 0)
    return rc;
  if (!skip_floor)
    std::printf("ours against the floor: %.0f against %.0f copies out per second per core = %.2f\n",
                ours.copies_per_core, floor.copies_per_core,
                floor.copies_per_core > 0 ? ours.copies_per_core / floor.copies_per_core : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rooms = 10, seconds = 10, server_threads = 2, client_threads = 4;
  bool spin = false;
  bool floor = false;
  bool skip_floor = false;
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
  }
  if (!serve_file.empty()) {
    hostdesk::bench::raise_fd_limit();
    if (floor)
      hostdesk::bench::serve_floor(serve_file, hostdesk::bench::FloorShape::voice, kSpeakersPerRoom - 1);
    return serve(serve_file, server_threads);
  }
  signal(SIGPIPE, SIG_IGN);
  return run(rooms, std::min(seconds, 120), server_threads, client_threads, spin, skip_floor, "/proc/self/exe");
}
