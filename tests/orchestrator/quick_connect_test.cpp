// Quick Connect approvals: asked for by Syncplay clients over App's own
// Syncplay port against the stand-in Jellyfin, and through the hook the
// server is given; then the approval request's answers one by one.
#include "jellyfin/quick_connect.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "jellyfin_share_fixture.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kApproved = "approved a Jellyfin Quick Connect sign-in for a Syncplay guest";
constexpr const char* kFastPathFailed =
    "fast-path Quick Connect authorization failed, repairing guest state and retrying";
constexpr const char* kTokenRejected =
    "Jellyfin token rejected (401), reprovisioning admin session from database and retrying";

// Holds the ways of asking for an approval and the counter by which the tests tell a single try
// from a repaired one.
class QuickConnectTest : public JellyfinShareFixture {
 protected:
  void SetUp() override {
    start_fake({{"quick_connect_codes", {{"GOOD1", "true"}, {"GOOD2", "204"}, {"REFUSED", "false"}}}});
    make_running_app();
    start_syncplay();
    // This pass creates the guest and exposes the share. Without it the requests would be refused
    // before they reach Jellyfin.
    sync();
    ASSERT_TRUE(app->snapshot().jellyfin_share.active);
  }
  // A new member asks for `code`; the answer it gets.
  json ask(const std::string& code, const std::string& name) {
    auto c = join(name);
    EXPECT_TRUE(c->send_line(json{{"Corvanith", {{"jellyfinAuthorize", {{"code", code}}}}}}.dump()));
    // The 40 s is a limit and not a pause; it leaves room for a repair and a second try.
    auto line = c->read_line_containing("\"jellyfinAuthorize\"", 40s);
    // A missing answer becomes a plain string, which fails the comparison with a readable text
    // instead of parsing nothing.
    return line ? json::parse(*line)["Corvanith"]["jellyfinAuthorize"] : json("no answer");
  }
  Result<void> through_hook(const std::shared_ptr<syncplay::QuickConnectHook>& hook,
                            const std::string& code) {
    // The second argument is the user name that ends up in the approval's log line.
    return run((*hook)(code, "hooked"));
  }
  std::size_t authorizations() const { return fake->requests("/QuickConnect/Authorize").size(); }
  // Removes a user in the stand-in, as someone might in Jellyfin's dashboard.
  void delete_user(const std::string& id) {
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine. It
    // therefore has a name and stays alive until run() returns.
    auto body = [this, id]() -> platform::Task<bool> {
      jellyfin::api::JellyfinApi a(port, "test-device", app->jellyfin_token());
      auto req = a.request("DELETE", "/Users/" + id);
      auto done = co_await a.send(std::move(req), "delete user");
      co_return done.has_value();
    };
    // App is not told, so its settings go on naming the deleted user until an approval fails.
    ASSERT_TRUE(run(body()));
  }
};

TEST_F(QuickConnectTest, ApprovalsAskedForOverTheSyncplayPort) {
  const json ok1 = {{"code", "GOOD1"}, {"ok", true}};
  auto refused = [](const char* code, const char* text) {
    return json{{"code", code}, {"error", text}, {"ok", false}};
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    const char* code;
    json answer;
    // 1 when the fast path succeeds, 2 when it fails and is tried again after the repair, 0 when
    // the request is refused before Jellyfin is asked.
    std::size_t authorizations;
    std::vector<std::string> logs;  // the approval's info and warning lines, in order
    bool new_guest;
  };
  // A deleted guest and an expired code give the same error on the first try. That is why an
  // expired code also costs a repair and a second request.
  const std::string fast_failed_unknown =
      std::string(kFastPathFailed) + " error=Unknown or expired Quick Connect code";
  // The cases share one App, and sharing off must stay last because it would refuse whatever
  // followed. The member number is the position in this table, so the fifth case logs member4.
  const std::vector<Case> cases = {
      {"a valid code", [] {}, "GOOD1", ok1, 1, {std::string(kApproved) + " user=member0"}, false},
      {"a code Jellyfin answers with 204",
       [] {},
       "GOOD2",
       {{"code", "GOOD2"}, {"ok", true}},
       1,
       {std::string(kApproved) + " user=member1"},
       false},
      {"an expired code",
       [] {},
       "EXPIRED",
       refused("EXPIRED", "Unknown or expired Quick Connect code"),
       2,
       {fast_failed_unknown},
       false},
      {"a refused code",
       [] {},
       "REFUSED",
       refused("REFUSED", "Jellyfin refused the Quick Connect code"),
       2,
       {std::string(kFastPathFailed) + " error=Jellyfin refused the Quick Connect code"},
       false},
      {"the guest deleted in Jellyfin",
       [&] { delete_user(*app->settings().jellyfin.guest_user_id); },
       "GOOD1",
       ok1,
       2,
       {fast_failed_unknown, std::string(kApproved) + " after repair user=member4"},
       true},
      {"sharing off",
       [&] {
         change([](config::Settings& s) { s.jellyfin.share_with_syncplay = false; });
         // Runs the pass so that the changed setting has taken effect before the code is asked
         // for.
         sync();
       },
       "GOOD1",
       refused("GOOD1", "Jellyfin sharing is off on this server"),
       0,
       {},
       false},
  };
  int member = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Read after before(), which deletes the account but leaves the old id in the settings, so a
    // change seen later was made by the approval.
    const auto guest = app->settings().jellyfin.guest_user_id;
    const auto asked = authorizations();
    const auto mark = log_mark();
    EXPECT_EQ(ask(c.code, "member" + std::to_string(member++)), c.answer);
    EXPECT_EQ(authorizations() - asked, c.authorizations);
    std::vector<std::string> logs;
    // Reads the log once for both prefixes to keep their order. Searching for them one after the
    // other would not show that the failure came before the approval.
    for (const auto& e : logging::app_log().snapshot())
      if (e.seq > mark && (e.message.starts_with(kApproved) || e.message.starts_with(kFastPathFailed)))
        logs.push_back(e.message);
    EXPECT_EQ(logs, c.logs);
    const auto now = app->settings().jellyfin.guest_user_id;
    ASSERT_TRUE(now);
    EXPECT_EQ(*now != *guest, c.new_guest);
    // The approvals name the guest the settings keep.
    if (c.authorizations > 0) {
      // After a repair the last request must carry the new guest's id, since repeating the old one
      // would fail again.
      EXPECT_NE(
          fake->requests("/QuickConnect/Authorize").back()["path"].get<std::string>().find("userId=" + *now),
          std::string::npos);
    }
  }
}

TEST_F(QuickConnectTest, TheHookWhenJellyfinStopsAfterA401AndOnceAppIsGone) {
  // The hook must not keep App alive: the last part of this test drops App and expects the hook to
  // notice.
  auto hook = orchestrator::quick_connect_hook(app);

  set_phase("off");
  auto stopped = through_hook(hook, "GOOD1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Jellyfin is not running");
  // The stopped state is recognised without sending anything.
  EXPECT_EQ(authorizations(), 0u);

  // Jellyfin rejects the key once: one new key, one repeat, no repair.
  set_phase("running");
  const auto before = app->jellyfin_token();
  ASSERT_TRUE(fake->script(answer_once("POST /QuickConnect/Authorize", 401)));
  const auto mark = log_mark();
  auto approved = through_hook(hook, "GOOD1");
  EXPECT_TRUE(approved) << approved.error();
  EXPECT_EQ(logged(mark, kTokenRejected).size(), 1u);
  EXPECT_TRUE(logged(mark, kFastPathFailed).empty());
  EXPECT_EQ(logged(mark, kApproved), std::vector<std::string>{std::string(kApproved) + " user=hooked"});
  const auto sent = fake->requests("/QuickConnect/Authorize");
  ASSERT_EQ(sent.size(), 2u);
  // The repeat must carry the new key; sending the rejected one again would prove nothing about
  // the renewal.
  EXPECT_NE(sent[0]["authorization"], sent[1]["authorization"]);
  EXPECT_NE(app->jellyfin_token(), before);

  app.reset();
  auto gone = through_hook(hook, "GOOD1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The server is shutting down");
  // Still the two requests from before, so the call without App sent none.
  EXPECT_EQ(fake->requests("/QuickConnect/Authorize").size(), 2u);
}

// A loopback port whose number holds "404" and where nothing listens.
std::uint16_t quiet_port_with_404() {
  boost::asio::io_context io;
  // The digits 404 occur in all of these, as in 1-404-0 or 404-02, so the port puts them into the
  // error text.
  for (std::uint16_t p : {14040, 14041, 14042, 14043, 24040, 24041, 34040, 40400, 40401, 40402}) {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), p}, ec);
    // A refusal shows that nothing listens there. A successful connection means the port is in
    // use, and another error settles nothing, so both move on to the next candidate.
    if (ec == boost::asio::error::connection_refused) return p;
  }
  return 0;
}

TEST_F(QuickConnectTest, TheApprovalRequestDecidesOnTheStatus) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::optional<std::string> error;
  };
  // Among the successful answers only the JSON value false refuses; 0 and text that is not JSON
  // are approvals. The last case keeps the error of its status 500, although its body reads like a
  // 404.
  const std::vector<Case> cases = {
      {"204 with an empty body", 204, "", std::nullopt},
      {"200 true", 200, "true", std::nullopt},
      {"200 with another JSON value", 200, "0", std::nullopt},
      {"200 with a body that is not JSON", 200, "approved!", std::nullopt},
      {"200 false", 200, "false", "Jellyfin refused the Quick Connect code"},
      {"404", 404, "", "Unknown or expired Quick Connect code"},
      {"500 whose body says 404 Not Found", 500, "404 Not Found",
       "Quick Connect: 500 Internal Server Error: 404 Not Found"},
  };
  jellyfin::api::JellyfinApi a(port, "test-device", app->jellyfin_token());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->script(answer_once("POST /QuickConnect/Authorize", c.status, c.body)));
    auto r = run(jellyfin::api::authorize_quick_connect(a, "CODE1", "0123456789abcdef"));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().text;
    }
  }
  // The code and the user travel in the query, and the body stays empty.
  const auto last = fake->requests("/QuickConnect/Authorize").back();
  EXPECT_EQ(last["path"], "/QuickConnect/Authorize?code=CODE1&userId=0123456789abcdef");
  EXPECT_EQ(last["body"], "");

  // A transport failure naming a port with 404 in it is no expired code.
  const auto quiet = quiet_port_with_404();
  ASSERT_NE(quiet, 0);
  jellyfin::api::JellyfinApi nowhere(quiet, "test-device", std::string("t"));
  auto r = run(jellyfin::api::authorize_quick_connect(nowhere, "CODE1", "0123456789abcdef"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Quick Connect: Jellyfin is not reachable (")) << r.error().text;
  // Confirms that the text really contains the port, and with it 404; otherwise the check above
  // would not cover the mix-up.
  EXPECT_NE(r.error().text.find(std::to_string(quiet)), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace hostdesk::test
