// The panel's artwork route with the program's own fetch: the stand-in
// Jellyfin's bytes with the three artwork headers, 404 for a bad id or kind
// and for a failed fetch.
#include <gtest/gtest.h>

#include "orchestrator/app.h"
#include "orchestrator/app_builder.h"
#include "panel_fixture.h"
#include "paths/app_dirs.h"
#include "support/fake_jellyfin.h"
#include "support/offline_app_options.h"
#include "support/sandbox.h"

namespace hostdesk::test {
namespace {

class JellyfinImageRoute : public PanelTest {
 protected:
  Sandbox box;
};

TEST_F(JellyfinImageRoute, ServesTheStandInsBytesAndHidesFailures) {
  const auto dirs = paths::app_dirs().value();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = a.local_endpoint().port();
  a.close();
  FakeJellyfinServer fake(dirs.data / "jellyfin", port,
                          {{"admin", {{"id", "7c1d2e3f-4051-6273-8495-a6b7c8d9e0f1"}, {"name", "admin"}}},
                           {"images",
                            {{"f0f0f0f0/Primary", {{"content_type", "image/webp"}, {"size", 60000}}},
                             {"f0f0f0f0/Logo", {{"size", 0}}}}}});
  ASSERT_TRUE(fake.ready());
  auto app = orchestrator::App::create(dirs, [] {}, offline_app_options(rt_.executor()));
  (void)app->modify_settings([&](config::Settings& s) { s.jellyfin.http_port = port; });
  app->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.phase = "running"; });
  handle_.jellyfin_image = orchestrator::panel_image_fetch(app);
  const auto panel = start_panel();
  const auto headers = "Cookie: " + sign_in(panel) + "\r\n";

  auto ok = raw_http(panel, request_text("GET", "/api/jellyfin-image/f0f0f0f0/Primary?tag=abc", panel, headers));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::string(60000, 'i'));
  EXPECT_EQ(ok.header("content-type"), "image/webp");
  EXPECT_EQ(ok.header("cache-control"), "private, max-age=86400");
  EXPECT_EQ(ok.header("x-content-type-options"), "nosniff");
  // Counted after the good request. The short id, the lower-case kind and the kind Banner must
  // leave it unchanged.
  const auto before = fake.requests("/Items/").size();
  for (const std::string target : {"/api/jellyfin-image/f0f0/Primary", "/api/jellyfin-image/f0f0f0f0/primary",
                                   "/api/jellyfin-image/f0f0f0f0/Banner"}) {
    auto r = raw_http(panel, request_text("GET", target, panel, headers));
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(fake.requests("/Items/").size(), before) << "checked before any request";
  // Logo is set up with size 0 and e0e0e0e0 is not set up at all.
  for (const std::string target : {"/api/jellyfin-image/f0f0f0f0/Logo", "/api/jellyfin-image/e0e0e0e0/Primary"}) {
    auto r = raw_http(panel, request_text("GET", target, panel, headers));
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "");
  }
  stop_panel();
  // handle_ outlives this body's locals, so the fetch made from app is dropped here, once the
  // panel is switched off.
  handle_.jellyfin_image = nullptr;
}

}  // namespace
}  // namespace hostdesk::test
