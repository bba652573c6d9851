// Hot paths of the platform layer: the voice relay's AES-GCM seal, digests,
// strict JSON reading of a protocol line, and a queue hand-over between
// tasks of the runtime.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/json.h"
#include "platform/runtime/channels.h"

namespace {

using namespace hostdesk::platform;

void BM_AesGcmSeal(benchmark::State& state) {
  const auto key = crypto::random_bytes(32);
  const auto nonce = crypto::random_bytes(12);
  const auto aad = crypto::random_bytes(40);
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 7);
  Bytes out(plain.size() + crypto::kAesGcmTagSize);
  // Key, nonce, AAD and buffers are made before the loop, so the time is the seal's alone.
  // DoNotOptimize uses the result; without it the compiler could drop work whose result nobody
  // reads.
  for (auto _ : state) benchmark::DoNotOptimize(crypto::aes256gcm_seal_into(key, nonce, aad, plain, out));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmSeal)->Arg(160)->Arg(1200);

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 64 bytes show the fixed cost of one call, 1 << 20 (1 MiB) the rate of the hash itself.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

void BM_JsonParseStateLine(benchmark::State& state) {
  const std::string line =
      R"({"State":{"playstate":{"position":123.456,"paused":false,"doSeek":false,"setBy":"alice"},)"
      R"("ping":{"latencyCalculation":1700000000.123,"clientLatencyCalculation":1700000000.1,"clientRtt":0.05}}})";
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_JsonParseStateLine);

// Values per second through a bounded queue from one task to another.
void BM_QueueHandOver(benchmark::State& state) {
  constexpr std::size_t kCapacity = 64;
  constexpr int kBatch = 10'000;
  Runtime rt(2, 1);
  for (auto _ : state) {
    // The queue and both lambdas belong to one iteration, and the coroutines reach them by
    // reference, so both get() calls below have to return before this scope ends.
    Queue<int> q(kCapacity);
    auto producer = [&]() -> Task<void> {
      for (int i = 0; i < kBatch; ++i) co_await q.send(i);
      // Closing is what ends the consumer: once the queue is drained, recv() gives an empty value
      // and its loop stops.
      q.close();
    };
    auto consumer = [&]() -> Task<long> {
      long sum = 0;
      while (auto v = co_await q.recv()) sum += *v;
      co_return sum;
    };
    auto p = asio::co_spawn(rt.executor(), producer(), asio::use_future);
    auto c = asio::co_spawn(rt.executor(), consumer(), asio::use_future);
    p.get();
    benchmark::DoNotOptimize(c.get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// The work is done on the runtime's threads while this one sleeps in get(), so its own CPU time
// would make the rate look far too high.
BENCHMARK(BM_QueueHandOver)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
