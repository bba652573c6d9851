/*
 * Works out the settings and data folders from environment variables read through a lookup
 * function. An override variable decides both folders at once; otherwise each XDG base is judged
 * on its own, and the home folder is looked up only when at least one of them is missing.
 */
#include "paths/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "logging/utf8.h"

namespace hostdesk::paths {

namespace fs = std::filesystem;

namespace {

// Buffer for getpwuid_r when sysconf gives no hint.
constexpr std::size_t kPasswdBufferSize = std::size_t{16} * 1024;

std::optional<fs::path> user_database_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : kPasswdBufferSize);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
  // strings in pw point into buf and must be copied before it goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
  return fs::path(pw.pw_dir);
}

std::optional<fs::path> home_folder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  return user_database_home();
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_base(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  fs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

Result<AppDirs> app_dirs(const EnvLookup& env) {
  // A value that is not valid UTF-8 is passed over as if unset.
  if (auto home = env(kHomeVariable); home && logging::is_valid_utf8(*home)) {
    const fs::path base(*home);
    return AppDirs{base / "config", base / "data"};
  }
  auto config_base = xdg_base(env, "XDG_CONFIG_HOME");
  auto data_base = xdg_base(env, "XDG_DATA_HOME");
  // With XDG_DATA_HOME=/d and HOME=/h alone, the bases become /h/.config and /d.
  if (!config_base || !data_base) {
    auto home = home_folder(env);
    if (!home) return fail("no home directory");
    if (!config_base) config_base = *home / ".config";
    if (!data_base) data_base = *home / ".local/share";
  }
  return AppDirs{*config_base / kAppFolderName, *data_base / kAppFolderName};
}

Result<AppDirs> app_dirs() {
  return app_dirs([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace hostdesk::paths
