// Cost of one received Syncplay line in the room logic, by the number of
// logged-in clients (rooms of four). The per-line cost should not grow with
// the number of clients: only the sender's room is touched, and the session's
// "did the room summaries change" test is a counter comparison.

#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "syncplay/server/codec.h"
#include "syncplay/server/outbound.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/state_line.h"

using namespace hostdesk;
using namespace hostdesk::syncplay;

namespace {

struct Fixture {
  platform::ManualClock clock;
  RoomServer server{clock};
  std::vector<OutboundQueue> queues;
  double now = 1'700'000'000.0;

  explicit Fixture(int clients, bool isolate) {
    RoomConfig c = RoomConfig::placeholder();
    c.isolate_rooms = isolate;
    server.apply_settings(c);
    queues.reserve(clients);
    for (int i = 0; i < clients; ++i) {
      queues.push_back(OutboundQueue::make());
      nlohmann::json hello = {{"username", "user" + std::to_string(i)},
                              {"room", {{"name", "room" + std::to_string(i / 4)}}},
                              {"version", "1.7.3"}};
      (void)server.handle_hello(static_cast<ConnId>(i + 1), hello, queues.back().sender, std::nullopt, now);
    }
    (void)server.take_effects();
    drain();
  }
  void drain() {
    for (auto& q : queues) {
      while (q.receiver.try_pop()) {
      }
    }
  }
  void drain_room(int first) {
    for (int i = first; i < first + 4 && i < static_cast<int>(queues.size()); ++i) {
      while (queues[i].receiver.try_pop()) {
      }
    }
  }
};

// The session's path for a line: parse, dispatch, summary check.
void dispatch_line(Fixture& f, ConnId id, std::string_view line) {
  auto obj = parse_object_line(line);
  const auto before = f.server.summary_version();
  f.server.handle_message(id, *obj, f.now);
  benchmark::DoNotOptimize(f.server.summary_version() != before);
}

void BM_StateHeartbeat(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), true);
  const std::string line =
      R"({"State":{"ping":{"latencyCalculation":1699999999.9,"clientRtt":0.05},"playstate":{"position":12.5,"paused":true}}})";
  for (auto _ : state) dispatch_line(f, 5, line);
  state.SetItemsProcessed(state.iterations());
}

void BM_PauseToggle(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), true);
  bool paused = false;
  for (auto _ : state) {
    const std::string line = std::string(R"({"State":{"ignoringOnTheFly":{"server":)") +
                             std::to_string(f.server.clients().at(5).server_ignoring_on_the_fly) +
                             R"(},"playstate":{"position":1,"paused":)" + (paused ? "true" : "false") + "}}}";
    paused = !paused;
    dispatch_line(f, 5, line);
    f.drain_room(4);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ChatToRoom(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    dispatch_line(f, 5, R"({"Chat":"hello there"})");
    f.drain_room(4);
  }
  state.SetItemsProcessed(state.iterations());
}

// The periodic State line on its own, with a plain name and with one that
// needs escapes.
void BM_EncodeStateLine(benchmark::State& state) {
  const std::optional<std::string> name =
      state.range(0) == 0 ? std::string("user1234") : std::string("say \"hi\"\tto\\all\x01");
  StateLineFields f;
  f.latency_calculation = 1'700'000'000.123456;
  f.server_rtt = 0.0123;
  f.client_latency_calculation = 1'700'000'000.5;
  f.paused = false;
  f.position = 1234.5;
  f.set_by = &name;
  for (auto _ : state) benchmark::DoNotOptimize(encode_state_line(f));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_EncodeStateLine)->Arg(0)->Arg(1);
BENCHMARK(BM_StateHeartbeat)->Arg(100)->Arg(10'000);
BENCHMARK(BM_PauseToggle)->Arg(100)->Arg(10'000);
BENCHMARK(BM_ChatToRoom)->Arg(100)->Arg(10'000);
BENCHMARK_MAIN();
