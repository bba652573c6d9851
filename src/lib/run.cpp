#include "lib/run.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "logging/log.h"
#include "logging/setup.h"
#include "logging/utf8.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"
#include "platform/spawn.h"
#include "platform/stop_latch.h"
#include "platform/version.h"

namespace hostdesk::lib {

namespace {

constexpr std::string_view kTarget = "lib";

std::optional<std::string> voice_variable() {
  const char* v = std::getenv(std::string(kVoiceVariable).c_str());
  if (v == nullptr || !logging::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void write_all(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Until a shell runs the main loop, the process waits for a stop signal.
int wait_for_stop_signal(const sigset_t& stop_signals) {
  int sig = 0;
  sigwait(&stop_signals, &sig);
  log::info(kTarget, "stop signal received, exiting", {{"signal", sig}});
  return kExitOk;
}

}  // namespace

int run(int argc, char** argv, const ShellMain& shell) {
  platform::set_inherited_close_on_exec();
  std::vector<std::string> all(argv, argv + argc);
  const std::span<const std::string> args =
      all.empty() ? std::span<const std::string>() : std::span<const std::string>(all).subspan(1);

  // Nothing has been started yet: no logging, no files, no threads.
  auto outcome = parse_voice_switch(args, voice_variable());
  if (!outcome) {
    write_all(stderr, fmt::format("error: {}\n", outcome.error()));
    return kExitUsage;
  }
  if (std::holds_alternative<HelpRequested>(*outcome)) {
    write_all(stdout, fmt::format("{}\n", help_text()));
    return kExitOk;
  }

  logging::init_from_environment();
  // Selects OpenSSL's default provider and loads its configuration once, before
  // any TLS client or server is built; a second call changes nothing.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);

  // Stop signals are blocked before any thread starts so that every thread
  // inherits the mask and only the waiting thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  if (!shell) {
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  } else {
    // Until the shell watches them, a stop signal is remembered, not fatal.
    platform::latch_stop_signals();
  }

  std::unique_ptr<platform::Runtime> runtime;
  try {
    runtime = std::make_unique<platform::Runtime>();
  } catch (const std::exception& e) {
    write_all(stderr, fmt::format("error: the asynchronous runtime could not be created: {}\n", e.what()));
    return kExitStartFailed;
  }

  EntryContext ctx;
  ctx.argv = all;
  ctx.minimized = has_minimized_flag(all);
  ctx.voice = std::get<VoiceSwitch>(*outcome);
  ctx.runtime = runtime.get();
  log::info(kTarget, "starting", {{"version", platform::kProgramVersion}, {"minimized", ctx.minimized}});
  int code = shell ? shell(ctx) : wait_for_stop_signal(stop_signals);
  runtime->shutdown();
  // Everything on the runtime goes with it: its sockets, files and children.
  runtime.reset();
  // Only then may an update's new copy start, while this process waits to
  // hear that it did.
  if (!platform::shell::run_due_restart()) code = kExitRestartFailed;
  return code;
}

}  // namespace hostdesk::lib
