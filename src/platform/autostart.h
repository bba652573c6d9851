#pragma once
// Start with system through the XDG autostart folder: an entry
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart)
// that launches the program with its arguments when the user logs in.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace hostdesk::platform {

class Autostart {
 public:
  // `name`: the entry's file stem and display name; `exe`: the program to
  // launch; `args`: the launch arguments.
  Autostart(std::string name, std::filesystem::path exe, std::vector<std::string> args);

  Result<void> enable() const;
  Result<void> disable() const;
  // True when the entry exists and is not hidden.
  Result<bool> is_enabled() const;

  // The entry's path, from the environment at the time of the call.
  Result<std::filesystem::path> entry_path() const;
  // The entry's Exec line value (quoted by the desktop-entry rules).
  std::string exec_line() const;

 private:
  std::string name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
};

// The running program's own path (/proc/self/exe), or "corvanithhostdesk".
std::filesystem::path current_exe();

}  // namespace hostdesk::platform
