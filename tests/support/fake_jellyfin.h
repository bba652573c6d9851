#pragma once
// The stand-in Jellyfin program (tests/support/fake_jellyfin/main.cpp) as
// the tests use it: installed by hand or packed into a server archive, its
// behaviour chosen through fake-jellyfin.json in its config folder, and what
// it recorded read back from its log folder.
//
//   auto rec = test::install_fake_jellyfin(box.path("install/12.1"), true);
//   test::configure_fake_jellyfin(folders.config, {{"never_ready", true}});
//   ... start it ...
//   auto starts = test::fake_jellyfin_starts(folders.log);  // argv, env, cwd, port

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "jellyfin/install_record.h"
#include "support/archive_maker.h"

namespace hostdesk::test {

// The built stand-in program.
std::filesystem::path fake_jellyfin_program();

// The stand-in laid out as an install below `version_dir`:
// server/jellyfin/jellyfin, server/jellyfin/jellyfin-web/index.html and, when
// asked, ffmpeg/jellyfin-ffmpeg/ffmpeg.
jellyfin::installer::Installed install_fake_jellyfin(const std::filesystem::path& version_dir,
                                                     bool with_ffmpeg);

// Server archive entries whose jellyfin/jellyfin is the stand-in program.
std::vector<ArchiveEntry> fake_jellyfin_server_entries();

// Writes <config_dir>/fake-jellyfin.json (see main.cpp for the keys).
void configure_fake_jellyfin(const std::filesystem::path& config_dir, const nlohmann::json& modes);

// One record per start: {"pid", "argv", "env" {name: value}, "cwd", "port"}.
std::vector<nlohmann::json> fake_jellyfin_starts(const std::filesystem::path& log_dir);
// One record per request: {"method", "path", "authorization", "body"}.
std::vector<nlohmann::json> fake_jellyfin_requests(const std::filesystem::path& log_dir);
// The pid of the child it started ("child_ignoring_sigterm"), once written.
std::optional<pid_t> fake_jellyfin_child(const std::filesystem::path& log_dir);

// The stand-in run straight (no supervisor) on the Jellyfin folder's
// data, config, cache and log folders, listening on `port`; ready once it
// answers. Ended (SIGKILL) and reaped with the object.
class FakeJellyfinServer {
 public:
  FakeJellyfinServer(const std::filesystem::path& jellyfin_folder, std::uint16_t port,
                     const nlohmann::json& modes = nlohmann::json::object());
  ~FakeJellyfinServer();
  FakeJellyfinServer(const FakeJellyfinServer&) = delete;
  FakeJellyfinServer& operator=(const FakeJellyfinServer&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // Its request log, oldest first; `path_prefix` keeps the matching ones.
  std::vector<nlohmann::json> requests(const std::string& path_prefix = "") const;
  // Queues more scripted answers ({"METHOD /path": [{"status", "body"}, ..]})
  // behind those still waiting; true once the stand-in took them.
  bool script(const nlohmann::json& more) const;

 private:
  std::filesystem::path folder_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// True when no process `pid` runs any more (gone, or a zombie).
bool process_gone(pid_t pid);

}  // namespace hostdesk::test
