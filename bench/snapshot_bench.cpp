// Building and writing the status document for a busy server: 1,000
// clients in 200 rooms, 500 approved devices and 50 relay transfers. Also
// reports the longest time one snapshot holds the room server's lock, which
// every Syncplay connection contends for.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "orchestrator/app.h"
#include "platform/runtime/runtime.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/server/outbound.h"
#include "syncplay/room/room_server.h"

namespace {

using namespace hostdesk;

// Times the stages of producing an App's status document: building the snapshot, turning it into
// text directly or through a value tree, and building plus writing together. BenchServer and
// BenchRelay sit behind the App's server and relay interfaces, so the rooms are a real RoomServer
// while neither class opens a socket. World wires them into one App and fills it. The benchmarks
// share that World through world() and only take snapshots of it, so they measure the same load
// and its setup stays outside the timed loops.
constexpr int kClients = 1000;
constexpr int kRooms = 200;
constexpr int kDevices = 500;
constexpr int kRelayEntries = 50;

class BenchServer final : public orchestrator::RunningServer {
 public:
  explicit BenchServer(const platform::Clock& clock)
      : rooms_(std::make_shared<syncplay::RoomServer>(clock)) {}
  std::uint16_t port() const override { return 8999; }
  std::shared_ptr<syncplay::RoomServer> room_server() const override { return rooms_; }
  void stop() override {}
  void run_effects() override { (void)rooms_->take_effects(); }
  void set_file_relay(bool) override {}
  void apply_voice(bool, const orchestrator::VoiceLimits&) override {}
  orchestrator::VoiceView voice() const override { return {}; }

 private:
  std::shared_ptr<syncplay::RoomServer> rooms_;
};

class BenchRelay final : public orchestrator::FileRelay {
 public:
  // Fills the reading once. With 50 entries and 200 rooms the modulo never wraps, so room-0 to
  // room-49 get one transfer each and the other rooms none.
  explicit BenchRelay(std::filesystem::path dir) : dir_(std::move(dir)) {
    for (int i = 0; i < kRelayEntries; ++i) {
      orchestrator::RelayEntryView e;
      e.room = "room-" + std::to_string(i % kRooms);
      e.name = "file-" + std::to_string(i) + ".mkv";
      e.size = 2'000'000'000;
      e.chunks_done.assign(477, true);
      e.sources = 1;
      e.readers = 3;
      e.rate = 1'000'000;
      reading_.entries.push_back(std::move(e));
    }
    reading_.enabled = true;
  }
  std::filesystem::path cache_dir() const override { return dir_; }
  // Ignores the time and returns a copy of the whole prepared reading, so transfers make no
  // progress between calls and a caller cannot alter the stored entries.
  orchestrator::RelayReading read(platform::MonoTime) override { return reading_; }
  void set_limits(std::uint64_t c, std::uint64_t) override { reading_.configured_limit = c; }
  void set_enabled(bool on) override { reading_.enabled = on; }
  std::shared_ptr<relay::Relay> syncplay_side() override { return nullptr; }

 private:
  std::filesystem::path dir_;
  orchestrator::RelayReading reading_;
};

struct World {
  World() {
    // mkdtemp replaces the X's in this string in place, so root may only be taken from it after
    // the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "hostdesk-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    orchestrator::AppOptions o;
    o.executor = runtime.executor();
    o.lan_ipv4 = [] { return std::optional<std::string>("192.168.1.10"); };
    o.managed_by = std::optional<std::string>();
    o.start_server =
        [](std::uint16_t, syncplay::RoomConfig config,
           const orchestrator::ServerStartContext&) -> Result<std::unique_ptr<orchestrator::RunningServer>> {
      auto s = std::make_unique<BenchServer>(platform::system_clock());
      // Declared after s, so it is released first on return, while the returned pointer already
      // owns the server.
      auto lock = s->room_server()->lock();
      s->room_server()->apply_settings(config);
      return std::unique_ptr<orchestrator::RunningServer>(std::move(s));
    };
    o.make_relay = [](const orchestrator::RelayInit& init) {
      return std::make_shared<BenchRelay>(init.cache_dir);
    };
    app = orchestrator::App::create({root / "config", root / "data"}, {}, std::move(o));
    (void)app->modify_settings([](config::Settings& s) { s.syncplay.enabled = true; });
    // Shared with the coroutine, which holds its own reference and so can still complete the
    // promise whatever happens to this scope.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    boost::asio::co_spawn(
        runtime.executor(),
        [a = app, done]() -> platform::Task<void> {
          co_await a->apply();
          done->set_value();
        },
        boost::asio::detached);
    // apply() runs on the runtime's threads; without this wait room_server() could be dereferenced
    // before the server has been started.
    f.wait();

    auto& rs = *app->room_server();
    for (int i = 0; i < kClients; ++i) {
      // The queue goes into the vector first because the hello below passes the sender of
      // queues.back(). The vector keeps all queues until after the destructor has released the
      // App.
      queues.push_back(syncplay::OutboundQueue::make("bench"));
      nlohmann::json hello{{"username", "user-" + std::to_string(i)},
                           {"room", {{"name", "room-" + std::to_string(i % kRooms)}}},
                           {"version", "1.7.0"}};
      // Taken anew for each client and dropped at the end of the iteration. Clients spread evenly,
      // five to a room: user-0, user-200, user-400, user-600 and user-800 all join room-0.
      auto lock = rs.lock();
      (void)rs.handle_hello(static_cast<syncplay::ConnId>(i + 1), hello, queues.back().sender, std::nullopt,
                            1'750'000'000.0, "127.0.0.1");
    }
    // Device i belongs to user-i, so user-0 to user-499 have one device each and the other half of
    // the clients have none.
    for (int i = 0; i < kDevices; ++i)
      (void)app->devices()->approve_with_password("FP-" + std::to_string(i), "pk",
                                                  "Device " + std::to_string(i), "user-" + std::to_string(i));
  }
  // The App is released before the runtime whose executor it was given, and the folder goes last,
  // once neither can still be using it. The error_code overload keeps a failed removal from
  // throwing out of a destructor.
  ~World() {
    app.reset();
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  platform::Runtime runtime{2};
  std::shared_ptr<orchestrator::App> app;
  std::vector<syncplay::OutboundQueue> queues;
};

// Built on the first call and kept until exit. Callers fetch it before their timed loop, so not
// even the first benchmark to run counts the setup.
World& world() {
  static World w;
  return w;
}

void BM_BuildSnapshot(benchmark::State& state) {
  auto& app = *world().app;
  std::chrono::nanoseconds longest{0};
  std::chrono::nanoseconds total{0};
  std::vector<std::chrono::nanoseconds> holds;
  for (auto _ : state) {
    orchestrator::SnapshotTimings t;
    auto snap = app.snapshot(&t);
    longest = std::max(longest, t.room_lock_longest);
    total += t.room_lock_longest;
    holds.push_back(t.room_lock_longest);
    benchmark::DoNotOptimize(snap);
  }
  // The longest hold of each snapshot: its median, and the worst seen (which
  // includes the scheduler preempting the holder on a busy machine).
  std::sort(holds.begin(), holds.end());
  const auto us = [](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  // For an even count this is the upper of the two middle values: with 4 holds, index 2, the third
  // smallest.
  state.counters["room_lock_median_us"] = holds.empty() ? 0.0 : us(holds[holds.size() / 2]);
  state.counters["room_lock_max_us"] = us(longest);
}
BENCHMARK(BM_BuildSnapshot)->Unit(benchmark::kMicrosecond);

// One snapshot is taken before the loop, so only serialisation is timed. The string starts empty
// in each pass, which makes its growth part of the cost.
void BM_WriteJsonText(benchmark::State& state) {
  const auto snap = world().app->snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    snap.write_json(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteJsonText)->Unit(benchmark::kMicrosecond);

// Times the other route to text, through an intermediate value that is then dumped, for comparison
// with write_json on the same data.
void BM_ValueForm(benchmark::State& state) {
  const auto snap = world().app->snapshot();
  for (auto _ : state) {
    auto v = snap.to_value().dump();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ValueForm)->Unit(benchmark::kMicrosecond);

// Takes a new snapshot in each pass, so this covers the full cost of one status document.
void BM_BuildAndWrite(benchmark::State& state) {
  auto& app = *world().app;
  for (auto _ : state) {
    std::string out;
    app.snapshot().write_json(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildAndWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
