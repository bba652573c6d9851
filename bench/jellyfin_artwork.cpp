// The load target of bench/jellyfin_artwork.sh: the program's artwork paths
// in front of the stand-in Jellyfin, for many images asked at once.
//
//   bench_jellyfin_artwork --out FILE [--images 48] [--size 61440] [--threads 4]
//
// It starts the stand-in Jellyfin (bench_fake_jellyfin, built beside it) on
// a loopback port with that many images of that size, the
// program's App on a Runtime of N workers with Jellyfin marked running, and
// the browser panel with the program's artwork route and its command
// endpoint (the Jellyfin commands registered). It signs in to the panel,
// fetches one image so that the administrator key is provisioned, then
// writes FILE:
//   {"panel": P, "jellyfin": J, "cookie": "cvhd_session=…", "token": "…", "ids": [...]}
// and serves until SIGTERM or SIGINT.

#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "commands/jellyfin_commands.h"
#include "orchestrator/app.h"
#include "orchestrator/app_builder.h"
#include "paths/app_dirs.h"
#include "platform/runtime/runtime.h"
#include "support/fake_jellyfin.h"
#include "support/offline_app_options.h"
#include "web/auth.h"
#include "web/hub.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace hd = hostdesk;

namespace {

constexpr auto kReadyWait = std::chrono::seconds(20);

struct Options {
  std::string out;
  int images = 48;
  std::size_t size = 61440;
  int threads = 4;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--out") o.out = v;
    else if (k == "--images") o.images = std::stoi(v);
    else if (k == "--size") o.size = std::stoul(v);
    else if (k == "--threads") o.threads = std::stoi(v);
  }
  if (o.out.empty() || o.images < 1) {
    std::fprintf(stderr, "usage: %s --out FILE [--images N] [--size BYTES] [--threads N]\n", argv[0]);
    std::exit(2);
  }
  return o;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// One HTTP/1.1 GET on 127.0.0.1, closing after the answer; the whole answer.
std::string get(std::uint16_t port, const std::string& target, const std::string& headers = {}) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n" + headers + "\r\n";
  asio::write(s, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

template <class F>
bool wait_until(F ok) {
  const auto end = std::chrono::steady_clock::now() + kReadyWait;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Signals are taken by sigwait below, in no worker thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  char scratch[] = "/tmp/hostdesk-bench-artwork-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 1;
  ::setenv(std::string(hd::paths::kHomeVariable).c_str(), scratch, 1);
  const auto dirs = hd::paths::app_dirs().value();

  nlohmann::json images = nlohmann::json::object();
  std::vector<std::string> ids;
  for (int i = 0; i < o.images; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", 0xa0000000u + static_cast<unsigned>(i));
    ids.emplace_back(id);
    images[std::string(id) + "/Primary"] = {{"content_type", "image/jpeg"}, {"size", o.size}};
  }
  const auto jf_port = free_port();
  int rc = 0;
  {
    hd::test::FakeJellyfinServer fake(
        dirs.data / "jellyfin", jf_port,
        {{"admin", {{"id", "7c1d2e3f-4051-6273-8495-a6b7c8d9e0f1"}, {"name", "admin"}}}, {"images", images}});
    if (!fake.ready()) {
      std::fprintf(stderr, "the stand-in Jellyfin did not answer\n");
      fs::remove_all(scratch);
      return 1;
    }
    hd::platform::Runtime rt(static_cast<std::size_t>(o.threads));
    auto app = hd::orchestrator::App::create(dirs, [] {}, hd::test::offline_app_options(rt.executor()));
    (void)app->modify_settings([&](hd::config::Settings& s) { s.jellyfin.http_port = jf_port; });
    app->jellyfin()->update([](hd::orchestrator::JellyfinStatus& s) { s.phase = "running"; });

    hd::commands::Dispatcher commands([](std::function<void()> run) { run(); });
    hd::commands::add_jellyfin_commands(commands, app, rt.executor());
    hd::web::PanelHandle panel;
    panel.executor = rt.executor();
    panel.preferred_port = 0;
    panel.commands = &commands;
    panel.jellyfin_image = hd::orchestrator::panel_image_fetch(app);
    hd::web::apply_enabled(panel, true);
    if (!wait_until([] { return hd::web::hub().port.load() != 0; })) {
      std::fprintf(stderr, "the panel did not listen\n");
      rc = 1;
    } else {
      const auto port = hd::web::hub().port.load();
      const auto link = hd::web::issue_link();
      const auto answer = link ? get(port, link->substr(link->find("/api/auth"))) : std::string();
      const auto at = answer.find("cvhd_session=");
      const auto cookie = at == std::string::npos ? std::string() : answer.substr(at, answer.find(';', at) - at);
      // The first fetch provisions the administrator key the later ones use.
      const auto warm = get(port, "/api/jellyfin-image/" + ids[0] + "/Primary", "Cookie: " + cookie + "\r\n");
      const auto token = app->jellyfin_token();
      if (cookie.empty() || !warm.starts_with("HTTP/1.1 200") || !token) {
        std::fprintf(stderr, "set-up failed: cookie %s, first image %s\n", cookie.empty() ? "missing" : "ok",
                     warm.substr(0, warm.find("\r\n")).c_str());
        rc = 1;
      } else {
        nlohmann::json out = {{"panel", port}, {"jellyfin", jf_port}, {"cookie", cookie}, {"token", *token},
                              {"ids", ids}};
        std::ofstream(o.out + ".tmp") << out.dump();
        fs::rename(o.out + ".tmp", o.out);
        int sig = 0;
        sigwait(&stop, &sig);
      }
    }
    hd::web::apply_enabled(panel, false);
    wait_until([] { return hd::web::hub().servers.count() == 0; });
  }
  fs::remove_all(scratch);
  return rc;
}
