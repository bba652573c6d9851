// The real program with its application object: a first start creates its
// files and starts the Syncplay server the settings ask for, and SIGTERM
// runs the shutdown sequence and ends with code 0.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings.h"
#include "config/settings_file.h"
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
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait(40s), 0);
  EXPECT_FALSE(accepts(port));
  EXPECT_NE(read_file(log).find("Syncplay server stopped"), std::string::npos);
}

}  // namespace
}  // namespace hostdesk::test
