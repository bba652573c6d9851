#pragma once
// Putting a new program file in place of the running one. Blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::updates {

inline constexpr std::string_view kDoesNotStart = "the new version does not start on this computer";
inline constexpr std::string_view kNoLongerMatches =
    "the downloaded update no longer matches its signed size and digest";

// The new copy is written beside the program as "." + the program's name +
// ".update-" + six letters and digits that mkstemp picks.
inline constexpr std::string_view kUpdateCopyInfix = ".update-";

// True for the name of such a copy of the program named `program_name`.
bool is_update_copy_name(std::string_view name, std::string_view program_name);

struct ReplaceRequest {
  std::filesystem::path program;  // the file replaced
  std::filesystem::path source;   // the new file's bytes
  std::uint64_t size = 0;         // what the source must hold
  std::string sha256;
  std::chrono::milliseconds start_limit{10'000};
  // Where the current program file is kept (a hard link, else a copy) just
  // before the new one goes in place; empty: not kept.
  std::filesystem::path keep_previous;
};

// Copies `source` into a temporary file in the program's folder (mode 0755,
// synced) while checking its size and SHA-256, runs the copy with "--help"
// (it must exit 0 within `start_limit`), keeps the current file, renames the
// copy over the program and syncs the folder. On every failure the temporary
// file (and a kept file) is removed and the program stays as it was.
Result<void> replace_program(const ReplaceRequest& request);

// True when `file --help` exits with 0 within `limit` (killed after it).
bool answers_help(const std::filesystem::path& file, std::chrono::milliseconds limit);

}  // namespace hostdesk::updates
