#pragma once
// The way back from an update that does not start. The install keeps the
// old program file beside the new one; the restart (in the old process,
// after its shutdown) starts the new copy and waits for it to say, by a
// file in the data folder, that its set-up is complete. When that does not
// come within the limit, or the new copy cannot be started at all, the old
// file is put back and started, and the failure is recorded for the copy
// that then runs to show and for the unattended install to respect.
//
// Files, all in the data folder, written atomically and owner-only:
//   update-trial.json   {"version": "2.2.0"}: written before the new file
//                       goes in place; a copy of that version that
//                       finishes its set-up reports to it
//   update-started      the new copy's report (its version)
//   update-failed.json  {"version", "error", "reported"}: the version that
//                       did not start and why; kept until a later update
//                       starts, so that version is not installed again
//                       unattended

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace hostdesk::updates {

inline constexpr std::string_view kTrialFile = "update-trial.json";
inline constexpr std::string_view kStartedFile = "update-started";
inline constexpr std::string_view kFailedFile = "update-failed.json";
// How long the old process waits for the new copy's report.
inline constexpr std::chrono::seconds kStartReportLimit{30};

struct Trial {
  std::string version;             // the new version
  std::filesystem::path data_dir;  // where the files above live
  std::filesystem::path program;   // the program file, the new version once installed
  std::filesystem::path previous;  // the old program file, kept beside it
  std::chrono::milliseconds limit = kStartReportLimit;
};

// The name the old program file is kept under: ".<name>.previous" beside it.
std::filesystem::path previous_path(const std::filesystem::path& program);

// Before the new file goes in place: writes the trial record and removes an
// earlier report. Fails with write_atomic's text.
Result<void> begin_trial(const Trial& trial);
// The install did not put the new file in place: nothing to watch.
void abandon_trial(const Trial& trial);

// The restart of an update, blocking, in the old process once its event
// loop has ended: starts `trial.program` with `argv` in a session of its
// own and waits up to `trial.limit` for its report. On the report the kept
// old file and the trial's files are removed. Otherwise the new copy (when
// it still runs) is killed with its process group, the old file is renamed
// back over the program, the failure is recorded and logged, and the old
// file is started with `argv`. True when a copy of the program runs.
bool run_trial(const Trial& trial, const std::vector<std::string>& argv);

// In every copy at the end of its set-up: when a trial names `version`,
// the report that this copy started (an earlier failure of an update is
// then over). Problems are logged, never fatal.
void report_started(const std::filesystem::path& data_dir, std::string_view version);

struct FailedInstall {
  std::string version;
  std::string error;      // as the Updates card shows it
  bool reported = false;  // a copy has shown it once
};
// The recorded failure, if any (an unreadable record counts as none).
std::optional<FailedInstall> read_failed_install(const std::filesystem::path& data_dir);
// Marks the record shown, keeping it for the unattended install.
void mark_failed_install_reported(const std::filesystem::path& data_dir, FailedInstall failed);

}  // namespace hostdesk::updates
