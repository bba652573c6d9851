/*
 * Switches launch at login on and off by writing or removing a desktop entry, with that file as
 * the only record of the setting. Enabling builds the text in memory, writes it beside the target
 * and renames it into place, so a reader finds either the old entry or the new one. The command
 * goes through two layers of escaping: argument quoting first, then entry escaping over the whole
 * line.
 */
#include "platform/autostart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace hostdesk::platform {

namespace fs = std::filesystem;

namespace {

// One argument of an Exec line: quoted when it holds a reserved character,
// with the characters that stay special inside quotes escaped.
std::string exec_quote(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`=%";
  // An empty argument needs the quotes too, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A desktop-entry string value escapes its backslashes once more.
std::string entry_value(const std::string& text) {
  // An argument a\b holds two backslashes after exec_quote and four after this pass; a reader
  // undoes the layers in reverse order.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Result<fs::path> config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is passed over and HOME is used instead.
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("no home directory");
  return fs::path(home) / ".config";
}

}  // namespace

Autostart::Autostart(std::string name, fs::path exe, std::vector<std::string> args)
    : name_(std::move(name)), exe_(std::move(exe)), args_(std::move(args)) {}

Result<fs::path> Autostart::entry_path() const {
  auto base = config_home();
  if (!base) return fail(base.error());
  return *base / "autostart" / (name_ + ".desktop");
}

std::string Autostart::exec_line() const {
  std::string line = exec_quote(exe_.string());
  for (const auto& a : args_) line += " " + exec_quote(a);
  return line;
}

Result<void> Autostart::enable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(fmt::format("create {}: {}", path->parent_path().string(), ec.message()));
  std::ostringstream body;
  body << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Version=1.0\n"
       << "Name=" << entry_value(name_) << "\n"
       << "Comment=" << entry_value(name_) << " startup script\n"
       << "Exec=" << entry_value(exec_line()) << "\n"
       << "StartupNotify=false\n"
       << "Terminal=false\n";
  // The temporary file shares the target's folder, since a rename cannot move a file across file
  // systems.
  const fs::path tmp = path->string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << body.str();
    // Flushing brings a late write error, such as a full disk, into the stream state before the
    // test below. Left to the destructor, it would go unnoticed and a cut-off entry could be
    // renamed into place.
    out.flush();
    if (!out) return fail(fmt::format("write {}: {}", tmp.string(), std::strerror(errno)));
  }
  fs::rename(tmp, *path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(fmt::format("rename to {}: {}", path->string(), ec.message()));
  }
  return {};
}

Result<void> Autostart::disable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  fs::remove(*path, ec);
  if (ec) return fail(fmt::format("remove {}: {}", path->string(), ec.message()));
  return {};
}

Result<bool> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::ifstream in(*path);
  // An entry that is missing or cannot be opened counts as switched off, not as an error.
  if (!in) return false;
  // An entry the user switched off in the desktop's settings carries Hidden=true.
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true") return false;
  }
  return true;
}

fs::path current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "corvanithhostdesk";
  return p;
}

}  // namespace hostdesk::platform
