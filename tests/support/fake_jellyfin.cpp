#include "support/fake_jellyfin.h"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/sandbox.h"

namespace hostdesk::test {

namespace fs = std::filesystem;

namespace {

std::vector<nlohmann::json> read_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

fs::path fake_jellyfin_program() { return HOSTDESK_FAKE_JELLYFIN_PATH; }

jellyfin::installer::Installed install_fake_jellyfin(const fs::path& version_dir, bool with_ffmpeg) {
  jellyfin::installer::Installed rec;
  rec.version = "12.1";
  rec.ffmpeg_version = "8.1.3-1";
  rec.exe = version_dir / "server/jellyfin/jellyfin";
  rec.web = version_dir / "server/jellyfin/jellyfin-web";
  fs::create_directories(rec.exe.parent_path());
  fs::create_directories(rec.web);
  fs::copy_file(fake_jellyfin_program(), rec.exe, fs::copy_options::overwrite_existing);
  fs::permissions(rec.exe, fs::perms(0755));
  std::ofstream(rec.web / "index.html") << "<html></html>";
  if (with_ffmpeg) {
    rec.ffmpeg = version_dir / "ffmpeg/jellyfin-ffmpeg/ffmpeg";
    fs::create_directories(rec.ffmpeg->parent_path());
    std::ofstream(*rec.ffmpeg) << "#!/bin/sh\nexit 0\n";
    fs::permissions(*rec.ffmpeg, fs::perms(0755));
  }
  return rec;
}

std::vector<ArchiveEntry> fake_jellyfin_server_entries() {
  return {
      {.name = "jellyfin/jellyfin", .data = Sandbox::read(fake_jellyfin_program()), .mode = 0755},
      {.name = "jellyfin/jellyfin-web/index.html", .data = "<html></html>"},
  };
}

void configure_fake_jellyfin(const fs::path& config_dir, const nlohmann::json& modes) {
  fs::create_directories(config_dir);
  std::ofstream(config_dir / "fake-jellyfin.json") << modes.dump();
}

std::vector<nlohmann::json> fake_jellyfin_starts(const fs::path& log_dir) {
  return read_lines(log_dir / "fake-jellyfin-starts.jsonl");
}

std::vector<nlohmann::json> fake_jellyfin_requests(const fs::path& log_dir) {
  return read_lines(log_dir / "fake-jellyfin-requests.jsonl");
}

std::optional<pid_t> fake_jellyfin_child(const fs::path& log_dir) {
  std::ifstream in(log_dir / "fake-jellyfin-child.pid");
  pid_t pid = 0;
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

}  // namespace hostdesk::test
