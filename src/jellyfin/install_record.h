#pragma once
// What is installed and what should be: the built-in install manifest (the
// pinned Jellyfin and jellyfin-ffmpeg archives per platform), the install
// record "installed.json", the lookup of the current install, the copy a
// snap ships in its package, and the two folder searches.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/endpoints.h"
#include "platform/result.h"

namespace hostdesk::jellyfin::installer {

inline constexpr std::string_view kInstalledFile = "installed.json";
inline constexpr std::string_view kInstallFolder = "install";
inline constexpr std::string_view kDownloadsFolder = "downloads";
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kSnapMissing =
    "Jellyfin is missing from the app package; reinstall CorvanithHostdesk";
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

struct Artifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string format;  // "tar.xz" or "zip"
  bool operator==(const Artifact&) const = default;
};

struct PlatformEntry {
  Artifact server;
  std::optional<Artifact> ffmpeg;
  std::optional<std::string> bundled_ffmpeg;
  bool operator==(const PlatformEntry&) const = default;
};

struct Manifest {
  std::string jellyfin;
  std::string ffmpeg;
  std::map<std::string, PlatformEntry> platforms;
  const PlatformEntry* entry(std::string_view key) const;
};

struct Installed {
  std::string version;
  std::string ffmpeg_version;
  std::filesystem::path exe;
  std::filesystem::path web;
  std::optional<std::filesystem::path> ffmpeg;
  bool operator==(const Installed&) const = default;
};

// The built-in manifest text (artifact addresses under the download base).
std::string embedded_manifest_text(std::string_view download_base);
Result<Manifest> parse_manifest(std::string_view text);
// "linux-x86_64", "linux-aarch64", ... for the build's system and processor.
std::string_view platform_key();

// What the installer works from. The program's defaults: the built-in
// manifest, the system's roots, the detected install channel and the
// running executable; tests replace each.
struct InstallerConfig {
  std::string manifest_text;
  std::optional<std::string> ca_file;
  std::optional<std::string> managed_by;
  // The running program's file; unset = /proc/self/exe.
  std::optional<std::filesystem::path> executable;
  std::chrono::milliseconds connect_timeout{20'000};
  // A download that receives no byte for this long is interrupted.
  std::chrono::milliseconds stall_timeout{60'000};
  // The packaged copy, found on first use and kept.
  struct PackagedCache {
    std::mutex mutex;
    bool done = false;
    std::optional<Installed> value;
  };
  std::shared_ptr<PackagedCache> packaged = std::make_shared<PackagedCache>();
  // After an unpack that ran out of space: the free space it had (what it
  // wrote and what was left). Later installs unpack only once the install
  // folder has more than that, instead of filling the disk again.
  struct UnpackRoom {
    std::mutex mutex;
    std::optional<std::uint64_t> needed;
  };
  std::shared_ptr<UnpackRoom> room = std::make_shared<UnpackRoom>();

  bool in_snap() const { return managed_by && *managed_by == "snap"; }
};

// The program's installer: the built-in manifest under the download base of
// `endpoints` (or, in test builds, the text of its replacement manifest
// file), the download server's trust file and the install channel.
InstallerConfig installer_config(const config::Endpoints& endpoints, std::optional<std::string> managed_by);

// The manifest of `config`. Its text is part of the program (or a test's),
// so a text that does not parse stops the program.
Manifest manifest_of(const InstallerConfig& config);

// Breadth-first search for a regular file named `name` below `root` (links
// followed, each folder visited once; entries sorted by name bytes).
std::optional<std::filesystem::path> find_file(const std::filesystem::path& root, std::string_view name);
// Breadth-first search for a "jellyfin-web" folder holding "index.html".
std::optional<std::filesystem::path> find_web_dir(const std::filesystem::path& root);

// The copy shipped in the app package (<exe>/../lib/corvanithhostdesk/jellyfin).
std::optional<Installed> packaged_install(const InstallerConfig& config);
// The current install, or none (never fails).
std::optional<Installed> load_installed(const std::filesystem::path& jellyfin_dir,
                                        const InstallerConfig& config);
// The record's file text (pretty JSON, no final newline), or kInvalidUtf8Path.
Result<std::string> installed_text(const Installed& record);
Result<void> save_installed(const std::filesystem::path& jellyfin_dir, const Installed& record);
Result<Installed> parse_installed(std::string_view text);

}  // namespace hostdesk::jellyfin::installer
