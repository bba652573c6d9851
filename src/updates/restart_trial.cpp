/*
 * Starts a newly installed version under watch and puts the previous one back when it does not
 * come up. The two processes meet through files in the data folder: begin_trial writes the trial
 * record, run_trial then starts the new copy and polls for the started file, and the new copy
 * writes that file through report_started. On failure run_trial renames the previous program back,
 * leaves a failure record and starts the program again; read_failed_install and
 * mark_failed_install_reported work on that record.
 */
#include "updates/restart_trial.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "config/atomic_write.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/spawn.h"

namespace hostdesk::updates {

namespace {

constexpr std::string_view kTarget = "updates";
// How often the old process looks for the report and for the child's exit.
constexpr std::chrono::milliseconds kTrialPoll{50};

namespace fs = std::filesystem;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

fs::path started_file(const fs::path& data_dir) { return data_dir / kStartedFile; }
fs::path trial_file(const fs::path& data_dir) { return data_dir / kTrialFile; }
fs::path failed_file(const fs::path& data_dir) { return data_dir / kFailedFile; }

// A missing, unreadable or malformed file and JSON that is not an object all give none, so callers
// treat a damaged record like an absent one.
std::optional<platform::json::Json> read_record(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = platform::fs::read_text_file(file);
  if (!text) return std::nullopt;
  auto doc = platform::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::string ended_text(int status) {
  if (WIFEXITED(status))
    return fmt::format("it ended with exit code {} during its start", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("it ended by signal {} during its start", WTERMSIG(status));
  return "it ended during its start";
}

// The program file, detached: it outlives this process.
Result<pid_t> start_program(const Trial& trial, const std::vector<std::string>& argv) {
  platform::SpawnRequest request;
  request.program = trial.program;
  request.argv = argv;
  if (request.argv.empty()) request.argv.push_back(trial.program.string());
  // A new session makes the child the leader of its own group, which the kill by negative pid in
  // watch_start relies on.
  request.new_session = true;
  return platform::spawn(request);
}

// Starts the new copy and waits for its report; the reason when it did not come.
std::optional<std::string> watch_start(const Trial& trial, const std::vector<std::string>& argv) {
  auto started = start_program(trial, argv);
  if (!started) return "it could not be started: " + started.error();
  const pid_t pid = *started;
  // A file system error counts as "not reported yet" instead of throwing.
  const auto reported = [&] {
    std::error_code ec;
    return fs::exists(started_file(trial.data_dir), ec);
  };
  const auto deadline = std::chrono::steady_clock::now() + trial.limit;
  for (;;) {
    // Looked at before the deadline, so a report that arrived during the last sleep still counts.
    if (reported()) return std::nullopt;
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A copy that reports and then ends at once (a short-lived stand-in) started.
    if (done == pid) return reported() ? std::nullopt : std::optional<std::string>(ended_text(status));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Its group: a session of its own, so whatever it started goes too.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // Waits until the copy is really gone, so it cannot write its report after run_trial has
      // cleared the files.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // The cast drops fractions: a limit of 1500 ms reads as 1 s.
      return fmt::format("it did not report a complete start within {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(trial.limit).count());
    }
    std::this_thread::sleep_for(kTrialPoll);
  }
}

}  // namespace

// "/opt/app/prog" gives "/opt/app/.prog.previous". Being in the same folder, it can be put back
// with a plain rename.
fs::path previous_path(const fs::path& program) {
  return program.parent_path() / ("." + program.filename().string() + ".previous");
}

// Has to come before run_trial: without the record the new copy does not report, and the watcher
// would wait in vain.
Result<void> begin_trial(const Trial& trial) {
  // A report left from an earlier trial would make watch_start succeed at its first look.
  remove_quietly(started_file(trial.data_dir));
  const platform::json::Json record = {{"version", trial.version}};
  return config::write_atomic(trial_file(trial.data_dir), platform::json::dump(record));
}

// Takes back a trial that will not be run: without the record, no later start reports on it.
void abandon_trial(const Trial& trial) {
  remove_quietly(trial_file(trial.data_dir));
  remove_quietly(trial.previous);
}

// True means that a copy was started, either the new version or the restored one, and not that the
// update held. False means that the previous file could not be put back or could not be started.
bool run_trial(const Trial& trial, const std::vector<std::string>& argv) {
  const auto failure = watch_start(trial, argv);
  // Both files go whatever the outcome, so a later start finds no trial to answer.
  remove_quietly(trial_file(trial.data_dir));
  remove_quietly(started_file(trial.data_dir));
  if (!failure) {
    log::info(kTarget, "the new version started", {{"version", trial.version}});
    // The previous file is the only way back, so it goes only after the new version has reported.
    remove_quietly(trial.previous);
    return true;
  }

  std::error_code ec;
  // Replaces the new program file and uses up the kept one, so nothing is left to remove.
  fs::rename(trial.previous, trial.program, ec);
  if (ec) {
    log::error(kTarget, "the new version did not start and the previous one could not be put back",
               {{"version", trial.version}, {"reason", *failure}, {"error", platform::fs::error_text(ec)}});
    return false;
  }
  const std::string error = fmt::format("version {} did not start ({}); the previous version was put back",
                                        trial.version, *failure);
  log::warn(kTarget, "update install failed", {{"error", error}});
  // Written before the restart below, so that the restored version can already find it when it
  // starts.
  const platform::json::Json record = {{"version", trial.version}, {"error", error}, {"reported", false}};
  if (auto saved = config::write_atomic(failed_file(trial.data_dir), platform::json::dump(record)); !saved)
    log::warn(kTarget, "could not record the failed update", {{"error", saved.error()}});

  // This start is not watched, as there is no further version to fall back to.
  auto started = start_program(trial, argv);
  if (!started) {
    log::error(kTarget, "could not start the program again", {{"error", started.error()}});
    return false;
  }
  return true;
}

void report_started(const fs::path& data_dir, std::string_view version) {
  const auto trial = read_record(trial_file(data_dir));
  // A record that names another version means that this process is not the one on trial, so it
  // leaves all files alone.
  if (!trial || trial->value("version", std::string()) != version) return;
  // First the earlier failure, then the report: a watcher that gives up in
  // between records its failure after this removal, not before it.
  remove_quietly(failed_file(data_dir));
  if (auto saved = config::write_atomic(started_file(data_dir), version); !saved)
    log::warn(kTarget, "could not report the update's start", {{"error", saved.error()}});
}

std::optional<FailedInstall> read_failed_install(const fs::path& data_dir) {
  const auto doc = read_record(failed_file(data_dir));
  if (!doc) return std::nullopt;
  FailedInstall out;
  const auto version = doc->find("version");
  const auto error = doc->find("error");
  // Without both texts there is nothing to tell, so the record counts as absent.
  if (version == doc->end() || !version->is_string() || error == doc->end() || !error->is_string())
    return std::nullopt;
  out.version = version->get<std::string>();
  out.error = error->get<std::string>();
  const auto reported = doc->find("reported");
  // A missing or mistyped flag counts as not yet reported.
  out.reported = reported != doc->end() && reported->is_boolean() && reported->get<bool>();
  return out;
}

// Writes the whole record anew with the flag set. The file stays until report_started removes it
// in a later trial or another failure replaces it.
void mark_failed_install_reported(const fs::path& data_dir, FailedInstall failed) {
  const platform::json::Json record = {
      {"version", failed.version}, {"error", failed.error}, {"reported", true}};
  if (auto saved = config::write_atomic(failed_file(data_dir), platform::json::dump(record)); !saved)
    log::warn(kTarget, "could not record the failed update", {{"error", saved.error()}});
}

}  // namespace hostdesk::updates
