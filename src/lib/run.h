#pragma once
// The process entry.

#include <functional>
#include <string>
#include <vector>

#include "lib/voice_switch.h"

namespace hostdesk::platform {
class Runtime;
}

namespace hostdesk::lib {

// What the entry hands to the desktop shell once logging and the runtime run.
struct EntryContext {
  std::vector<std::string> argv;  // program name first
  bool minimized = false;
  VoiceSwitch voice = VoiceSwitch::none;
  platform::Runtime* runtime = nullptr;  // workers named "corvanith"
};

// Builds and runs the desktop shell; returns the exit code.
using ShellMain = std::function<int(EntryContext&)>;

// Exit codes of the entry.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStartFailed = 101;
// An update's restart could start neither the new copy nor the old file.
inline constexpr int kExitRestartFailed = 1;

// The whole life of the process: reads the switches (answering "--help" and
// refusing bad input before anything else happens), sets up logging with the
// filter from CORVANITHHOSTDESK_LOG, selects the TLS library's defaults,
// starts the runtime and hands over to `shell`. Without a shell it runs
// until SIGINT, SIGTERM or SIGHUP. Returns the process exit code.
int run(int argc, char** argv, const ShellMain& shell = {});

}  // namespace hostdesk::lib
