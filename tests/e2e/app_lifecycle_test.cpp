// The real program with its application object: a first start creates its
// files and starts the Syncplay server the settings ask for, and SIGTERM
// runs the shutdown sequence and ends with code 0, cleanly; the log and
// the Syncplay port tell the one version of the build.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/settings.h"
#include "config/settings_file.h"
#include "platform/version.h"
#include "support/desktop_session.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// The body of GET /corvanith/info on the Syncplay port.
std::string server_info(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {};
  const std::string request = "GET /corvanith/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  std::string answer;
  char buf[4096];
  while (!ec) answer.append(buf, s.read_some(asio::buffer(buf), ec));
  const auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AppLifecycle, FirstStartThenStopSignal) {
  DesktopSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  const auto home = session.box().path("app");
  const auto log = session.box().path("stderr.log");

  // First start in an empty home: the files appear; Syncplay is off by default.
  {
    Child app = session.spawn({"sh", "-c", "exec \"$0\" --minimized 2>>\"$ERR_FILE\"", HOSTDESK_EXE_PATH},
                              {{"ERR_FILE", log.string()}});
    ASSERT_TRUE(
        wait_for([&] { return std::filesystem::exists(home / "config/syncplay-devices.json"); }, 60s));
    EXPECT_TRUE(std::filesystem::is_directory(home / "data/relay-cache"));
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait(40s), 0);
  }
  EXPECT_NE(read_file(log).find("shutting down"), std::string::npos);

  // Second start with Syncplay switched on: it listens until the signal.
  auto settings = config::load_settings(home / "config");
  const std::string device_id = settings.jellyfin.device_id;
  ASSERT_EQ(device_id.size(), 32u);
  const std::uint16_t port = free_port();
  settings.syncplay.enabled = true;
  settings.syncplay.port = port;
  ASSERT_TRUE(config::write_settings_file(home / "config/settings.json", settings));
  Child app = session.spawn({"sh", "-c", "exec \"$0\" --minimized 2>>\"$ERR_FILE\"", HOSTDESK_EXE_PATH},
                            {{"ERR_FILE", log.string()}});
  ASSERT_TRUE(wait_for([&] { return accepts(port); }, 60s)) << read_file(log);
  EXPECT_EQ(config::load_settings(home / "config").jellyfin.device_id, device_id);

  // One version: the build's, in the log and on the wire.
  const auto info = nlohmann::json::parse(server_info(port), nullptr, false);
  ASSERT_TRUE(info.is_object()) << server_info(port);
  EXPECT_EQ(info.value("version", ""), platform::kProgramVersion);
  EXPECT_NE(read_file(log).find("starting version=" + std::string(platform::kProgramVersion)),
            std::string::npos)
      << read_file(log);

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait(40s), 0);
  EXPECT_FALSE(accepts(port));
  EXPECT_NE(read_file(log).find("Syncplay server stopped"), std::string::npos);
  EXPECT_TRUE(glib_criticals(log).empty()) << read_file(log);
}

}  // namespace
}  // namespace hostdesk::test
