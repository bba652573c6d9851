#pragma once
// The program's own administrator key in Jellyfin's database: it finds the
// administrator (or any user), reuses the program's key row or replaces it
// with a fresh one, and hands back what the API client needs. It blocks its
// thread (open retries, lock waits): callers on the asynchronous runtime run
// it on the blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::jellyfin::db {

inline constexpr std::string_view kLogTarget = "jellyfin::db";
// The key row's name, and the name the product had before (reused, then removed).
inline constexpr std::string_view kKeyName = "CorvanithHostdesk";
inline constexpr std::string_view kFormerKeyName = "VeskoHostdesk";
inline constexpr int kOpenAttempts = 16;
inline constexpr auto kOpenPause = std::chrono::milliseconds(150);
inline constexpr auto kBusyTimeout = std::chrono::milliseconds(10'000);

struct DbAdminSession {
  std::string user_id;  // 32 lower-case hex digits, no dashes
  std::string user_name;
  std::string token;  // 32 lower-case hex digits
  bool operator==(const DbAdminSession&) const = default;
};

// None: no database file, or no user in it.
using KeyOutcome = Result<std::optional<DbAdminSession>>;

// <jellyfin folder>/data/data/jellyfin.db
std::filesystem::path database_path(const std::filesystem::path& jellyfin_folder);

// `force` replaces any key of the program with a new one; otherwise an
// existing non-empty key is handed back unchanged.
KeyOutcome ensure_api_key(const std::filesystem::path& jellyfin_folder, bool force);

}  // namespace hostdesk::jellyfin::db
