// Jellyfin's download server as a program of its own, for tests that run the
// real program against it (the web interface's page tests). It makes a test
// CA, builds the two archives of an install at start (the server archive
// holding --fake as its jellyfin executable, and a jellyfin-ffmpeg archive),
// serves them over HTTPS on 127.0.0.1 and writes into --dir:
//   ca.pem           the CA the server's certificate chains to
//   manifest.json    an install manifest naming the two archives
//   endpoints.json   the program's replacement endpoints (jellyfin_download
//                    trusting ca.pem, jellyfin_manifest)
//   ports            "CONTROL_PORT" once everything listens
// Options: --fake PATH (required), --slow (the server archive in pieces of
// 64 KiB, 40 ms apart), --missing (the server archive answers 404 until
// POST /control/fix).
// Control route (plain HTTP on 127.0.0.1):
//   POST /control/fix        serve the server archive from now on
//   GET  /control/requests   {"server": N, "ffmpeg": N} GET requests so far
// Ends on SIGTERM or SIGINT.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "jellyfin/install_record.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"
#include "support/archive_maker.h"
#include "support/download_stand_in.h"
#include "support/http_test_server.h"
#include "support/stop_signals.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;
namespace http = hostdesk::platform::http;
using namespace hostdesk::test;

namespace {

constexpr std::string_view kServerPath = "/jellyfin-server.tar.xz";
constexpr std::string_view kFfmpegPath = "/jellyfin-ffmpeg.tar.xz";
// Incompressible padding, so that the download takes a moment, and many
// small web files (as the real jellyfin-web has), so that the unpacking does.
constexpr std::size_t kServerPadding = 2 * 1024 * 1024;
constexpr std::size_t kFfmpegPadding = 4 * 1024 * 1024;
constexpr int kWebFiles = 6000;
constexpr std::size_t kWebFileBytes = 512;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path.string() + ".tmp", std::ios::binary) << text;
  fs::rename(path.string() + ".tmp", path);
}

std::string padding(std::size_t n) {
  const auto bytes = hostdesk::platform::crypto::random_bytes(n);
  return std::string(hostdesk::platform::as_text(bytes));
}

std::string archive(const fs::path& dir, const std::string& name, const std::vector<ArchiveEntry>& entries) {
  const auto path = dir / name;
  make_archive(path, "tar.xz", entries, 0);
  return read_file(path);
}

nlohmann::json artifact(const std::string& url, const std::string& bytes) {
  return {{"url", url},
          {"sha256", hostdesk::platform::hex_encode(hostdesk::platform::crypto::sha256(bytes))},
          {"size", bytes.size()},
          {"format", "tar.xz"}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, fake;
  bool slow = false, missing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--slow") slow = true;
    if (key == "--missing") missing = true;
    if (i + 1 < argc && key == "--dir") dir = argv[i + 1];
    if (i + 1 < argc && key == "--fake") fake = argv[i + 1];
  }
  if (dir.empty() || fake.empty()) {
    std::cerr << "usage: jellyfin_stand_ins --dir D --fake PATH [--slow] [--missing]\n";
    return 2;
  }
  BlockedStopSignals stop;

  const fs::path work = fs::path(dir) / "archives";
  fs::create_directories(work);
  std::vector<ArchiveEntry> entries = {{.name = "jellyfin/jellyfin", .data = read_file(fake), .mode = 0755},
                                       {.name = "jellyfin/jellyfin-web/index.html", .data = "<html></html>"},
                                       {.name = "jellyfin/padding.bin", .data = padding(kServerPadding)}};
  for (int i = 0; i < kWebFiles; ++i)
    entries.push_back({.name = "jellyfin/jellyfin-web/assets/" + std::to_string(i % 60) + "/file-" +
                               std::to_string(i) + ".js",
                       .data = padding(kWebFileBytes)});
  const std::string server = archive(work, "server.tar.xz", entries);
  auto ffmpeg_files = ffmpeg_entries();
  ffmpeg_files.push_back({.name = "jellyfin-ffmpeg/padding.bin", .data = padding(kFfmpegPadding)});
  const std::string ffmpeg = archive(work, "ffmpeg.tar.xz", ffmpeg_files);

  TestCa ca;
  const auto ca_file = ca.write_cert(dir);
  DownloadStandIn site(ca);
  DownloadFault server_fault;
  if (slow) server_fault.piece_delay = std::chrono::milliseconds(40);
  site.serve(std::string(kServerPath), missing ? std::string() : server,
             missing ? DownloadFault{.status = 404} : server_fault);
  site.serve(std::string(kFfmpegPath), ffmpeg);

  const nlohmann::json manifest = {{"jellyfin", "12.1"},
                                   {"ffmpeg", "8.1.3-1"},
                                   {"platforms",
                                    {{std::string(hostdesk::jellyfin::installer::platform_key()),
                                      {{"server", artifact(site.url(std::string(kServerPath)), server)},
                                       {"ffmpeg", artifact(site.url(std::string(kFfmpegPath)), ffmpeg)}}}}}};
  const auto manifest_file = fs::path(dir) / "manifest.json";
  write_file(manifest_file, manifest.dump(2));

  IoThreads io(1);
  http::Router control;
  control.post("/control/fix", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    site.serve(std::string(kServerPath), server, server_fault);
    co_return http::bare(204);
  });
  control.get("/control/requests", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    const nlohmann::json counts = {{"server", site.requests(std::string(kServerPath))},
                                   {"ffmpeg", site.requests(std::string(kFfmpegPath))}};
    co_return http::json(200, counts.dump());
  });
  LoopbackHttpServer control_server(io, std::move(control));

  const nlohmann::json endpoints = {
      {"jellyfin_download", {{"base", site.url()}, {"ca_file", ca_file.string()}}},
      {"jellyfin_manifest", manifest_file.string()},
  };
  write_file(fs::path(dir) / "endpoints.json", endpoints.dump(2));
  write_file(fs::path(dir) / "ports", std::to_string(control_server.port()) + "\n");

  stop.wait();
  control_server.stop();
  return 0;
}
