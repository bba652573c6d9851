// Events per second through the whole log path (filter, redaction, console
// line, in-app ring) from 8 threads, with 0, 3 and 20 registered secrets.
// The console goes to /dev/null so the figure is the program's own cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <string>

#include "logging/console.h"
#include "logging/log.h"
#include "logging/redaction.h"

namespace {

using namespace hostdesk;

// The list only grows, so the runs go 0, 3, 20 and each tops it up.
void ensure_secrets(std::size_t n) {
  for (std::size_t i = logging::redaction_list().entries().size(); i < n; ++i) {
    logging::redaction_list().add(fmt::format("bench-secret-{:02}-{}", i, std::string(24 + i, 'x')));
  }
}

void console_to_null(bool on) {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logging::set_console_fd(on ? null_fd : -1);
}

void BM_LogEvent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    ensure_secrets(static_cast<std::size_t>(state.range(0)));
    console_to_null(state.range(1) != 0);
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    log::info("syncplay::room", "user joined the room",
              {{"user", "alice"}, {"room", "movie night"}, {"n", ++i}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEvent)
    ->ArgNames({"secrets", "console"})
    ->Args({0, 1})
    ->Args({3, 1})
    ->Args({20, 1})
    ->Args({20, 0})
    ->Threads(8)
    ->UseRealTime();

void BM_Redact(benchmark::State& state) {
  if (state.thread_index() == 0) ensure_secrets(static_cast<std::size_t>(state.range(0)));
  const std::string text =
      "GET /corvanith/info from 192.0.2.7 user=alice room=movie night status=200 bytes=5120";
  for (auto _ : state) benchmark::DoNotOptimize(logging::redact(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Redact)->ArgName("secrets")->Arg(0)->Arg(3)->Arg(20)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
