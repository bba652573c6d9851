// The Plex sharing pass over both stand-ins on a stepped clock: the
// ownership look-up and its 30 s hold, the server's custom connections read
// once, rewritten and restored, the invited users' shares kept in line with
// the chosen libraries, their removal when sharing stops, the sign-in rules,
// and the identifiers sent percent-encoded in the account service's paths.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <future>

#include "logging/app_log.h"
#include "orchestrator/app.h"
#include "orchestrator/status_watcher.h"
#include "plex/account.h"
#include "plex/plex_fixture.h"
#include "plex/sharing.h"

namespace hostdesk::plex {
namespace {

using nlohmann::json;

// The XML pairs each library's key with a different id. Settings hold keys, while share updates
// carry ids, so choosing key "2" must come out as 102.
constexpr std::string_view kXml =
    R"(<MediaContainer><Server><Section id="101" key="1"/><Section id="102" key="2"/></Server></MediaContainer>)";

// The share id is the field that ends up in request paths. The other values are fixed filler that
// these cases don't check.
config::PlexInvite invite(std::string share_id, std::string username = "bob") {
  return config::PlexInvite{"55", std::move(username), "ann", std::move(share_id), 1700000000};
}

// The using declarations make the fixture's members public. The lambdas in the case table are not
// members of the class and reach them through a PlexSharingTest reference.
class PlexSharingTest : public test::PlexFixture {
 public:
  using PlexFixture::account_;
  using PlexFixture::app_;
  using PlexFixture::manual_;
  using PlexFixture::plex_;

  // Leaves a linked app with sharing on, a local server the account owns and two libraries. Each
  // case then changes just what it is about.
  void SetUp() override {
    // The log outlives a single test and the cases check exact warning counts, so entries left by
    // an earlier test would break them.
    logging::app_log().clear();
    // Set before the app is made, so that the 30 s holds run on the clock the test steps by hand.
    clock_ = &manual_;
    make_linked_app();
    ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.share_with_syncplay = true; }));
    owned_by_account("machine-1");
    account_.set_server_xml(std::string(kXml));
  }
  // Lists an owned server that is not the local one ahead of the entry under test. A look-up that
  // took the first owned server, or compared "provides" as a whole instead of finding "server" in
  // "server,player", would give the wrong answer.
  void owned_by_account(const std::string& machine, bool owned = true) {
    account_.set_resources(json::array(
        {{{"name", "Other"}, {"provides", "server"}, {"clientIdentifier", "elsewhere"}, {"owned", true}},
         {{"name", "Here"}, {"provides", "server,player"}, {"clientIdentifier", machine}, {"owned", owned}}}));
  }
  // Copies the current status and replaces one field, so the phase and the rest stay as the
  // fixture set them.
  void set_machine(const std::string& machine) {
    auto st = app_->plex_status();
    st.machine_id = machine;
    app_->plex()->status.set(st);
  }
  // A failed assertion returns from this helper alone. The test is marked as failed, but the
  // calling lambda goes on.
  void edit(const std::function<void(config::PlexSettings&)>& change) {
    ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) { change(s.plex); }));
  }
  std::string lan() const { return "http://192.168.1.10:" + std::to_string(plex_.port()); }

  // One pass; the requests it sent to the account service ("A ...") and to
  // the local server ("L ..."), raw paths.
  std::vector<std::string> pass() {
    // Both logs grow for the whole test. Remembering their lengths first limits the result to what
    // this pass sent.
    const auto a0 = account_.requests().size();
    const auto l0 = plex_.requests().size();
    run(app_->sync_plex_sharing());
    std::vector<std::string> out;
    const auto a = account_.requests();
    const auto l = plex_.requests();
    // Account requests are listed before local ones whatever order they were really sent in. An
    // expected list therefore proves the order within one server, not between the two.
    for (auto i = a0; i < a.size(); ++i) out.push_back("A " + a[i].method + " " + a[i].path);
    for (auto i = l0; i < l.size(); ++i) out.push_back("L " + l[i].method + " " + l[i].path);
    return out;
  }
  // Covers the whole test rather than one pass, so with two passes of two updates the indexes run
  // from 0 to 3.
  std::vector<test::LoggedRequest> account_puts() const {
    std::vector<test::LoggedRequest> out;
    for (auto& r : account_.requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  // Reads the JSON of the app's snapshot instead of internal state, so the cases check the
  // published form, nulls included.
  json share() const { return json::parse(app_->snapshot().json_text())["plexShare"]; }
  json account_error() const { return json::parse(app_->snapshot().json_text())["plexAccount"]["error"]; }
  // Counts matching warnings rather than just finding one. That lets a case show that a held or
  // settled pass does not log the same trouble again.
  std::size_t warnings(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& e : logging::app_log().snapshot())
      if (e.level == log::Level::warn && e.message.find(text) != std::string::npos) ++n;
    return n;
  }
};

using Requests = std::vector<std::string>;
const std::string kResources = "A GET /api/v2/resources";
const std::string kReadPrefs = "L GET /:/prefs";
const std::string kWritePrefs = "L PUT /:/prefs";

// One pass and what leads up to it: the clock moves, then the hook runs, then the pass. An empty
// list of requests is an expectation too: the pass must stay silent.
struct Step {
  std::chrono::seconds after{0};  // the stepped clock moves this far first
  std::function<void(PlexSharingTest&)> before{};
  Requests sent{};
};
// The steps share one app, so a later step starts from what the earlier ones saved, cached or put
// on hold. Either outer hook may be null.
struct PassCase {
  std::string name;
  std::function<void(PlexSharingTest&)> given;
  std::vector<Step> steps;
  std::function<void(PlexSharingTest&)> then;
};

class PlexSharingPasses : public PlexSharingTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PlexSharingPasses, SendsWhatTheStateCallsFor) {
  const auto& c = GetParam();
  if (c.given) c.given(*this);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& step = c.steps[i];
    // The clock moves before the hook, so a hook can look at the state inside a hold, after time
    // has passed but before the pass can change it.
    manual_.advance(step.after);
    if (step.before) step.before(*this);
    // EXPECT rather than ASSERT: after a mismatch the later steps still run, and the pass number
    // tells which one differed.
    EXPECT_EQ(pass(), step.sent) << "pass " << i + 1;
  }
  if (c.then) c.then(*this);
}

// The table copies the request constants above while the program's globals are being initialised.
// They must stay defined before it in this file, or the copies would be taken from strings not yet
// built.
const std::vector<PassCase> kPassCases = {
    {"FirstPassReadsAndSavesTheServersValueOnceThenNothingIsSent",
     [](PlexSharingTest& t) { t.plex_.set_custom_connections(" x , ,y,x"); },
     {{.sent = {kResources, kReadPrefs, kWritePrefs}}, {.after = std::chrono::seconds(40), .sent = {}}},
     [](PlexSharingTest& t) {
       // The saved text is the server's raw value, with its blanks and its duplicate, so that
       // switching sharing off can put back exactly what was there.
       const auto s = t.app_->settings();
       EXPECT_EQ(s.plex.saved_custom_connections, " x , ,y,x");
       EXPECT_EQ(s.plex.machine_id, "machine-1");
       // The written list is the tidied form. " x , ,y,x" splits into x, a blank, y and x; the
       // blank and the second x drop out, and the app's address goes first.
       EXPECT_EQ(t.plex_.custom_connections(), t.lan() + ",x,y");
       EXPECT_EQ(t.plex_.requests().back().pairs(), (platform::http::Pairs{{"customConnections", t.lan() + ",x,y"}}));
       EXPECT_EQ(t.share(), json({{"active", true}, {"error", nullptr}}));
     }},
    {"NoCustomConnectionsEntrySavesTheEmptyText",
     nullptr,
     {{.sent = {kResources, kReadPrefs, kWritePrefs}}},
     [](PlexSharingTest& t) {
       // An unset optional would not compare equal here, so this shows that a value was recorded
       // even though the server had no entry.
       EXPECT_EQ(t.app_->settings().plex.saved_custom_connections, "");
       EXPECT_EQ(t.plex_.custom_connections(), t.lan());
     }},
    {"ASavedValueIsNotReadAgainSoAddressesNeverPileUp",
     [](PlexSharingTest& t) {
       // With a saved value present the pass skips the read and builds the list from "own". The
       // stale address on the server is overwritten. Had it been read back, each change of address
       // would leave another old one behind.
       t.edit([](config::PlexSettings& p) { p.saved_custom_connections = "own"; });
       t.plex_.set_custom_connections("http://stale:1,own");
     },
     {{.sent = {kResources, kWritePrefs}}},
     [](PlexSharingTest& t) { EXPECT_EQ(t.plex_.custom_connections(), t.lan() + ",own"); }},
    {"AServerOfAnotherAccountIsNotSharedAndTheAnswerIsKept",
     [](PlexSharingTest& t) { t.owned_by_account("machine-1", false); },
     {{.sent = {kResources}}, {.after = std::chrono::seconds(60), .sent = {}}},
     [](PlexSharingTest& t) {
       // The second pass comes after 60 s, twice the hold for failures, and still asks nothing. A
       // clear "not owned" is an answer and is kept, unlike a failed look-up.
       EXPECT_EQ(t.warnings("the local Plex server is not owned by the linked 127.0.0.1 account"), 1u);
       EXPECT_EQ(t.share()["active"], false);
     }},
    {"ANewMachineIdLooksTheOwnerUpAgain",
     nullptr,
     {{.sent = {kResources, kReadPrefs, kWritePrefs}},
      {.before = [](PlexSharingTest& t) { t.set_machine("machine-2"); }, .sent = {kResources}}},
     [](PlexSharingTest& t) {
       // The kept answer belongs to one machine id. The new id is recorded and looked up at once,
       // with no wait for a hold.
       EXPECT_EQ(t.app_->settings().plex.machine_id, "machine-2");
       EXPECT_EQ(t.share()["active"], false);  // machine-2 is not in the account's list
     }},
    {"AFailedLookUpIsTriedAgainOnlyAfter30sAndShowsItsErrorMeanwhile",
     [](PlexSharingTest& t) { t.account_.script().script("GET /api/v2/resources", {{.status = 500}}); },
     {{.sent = {kResources}},
      {.after = std::chrono::seconds(29), .before = [](PlexSharingTest& t) {
         // At 29 s the hold still stands, and the error is read before the pass runs. One more
         // second makes 30, and the retry goes out. The scripted 500 is used up by then, so it
         // succeeds.
         EXPECT_EQ(t.account_error(), "Plex servers: 500 Internal Server Error");
       }, .sent = {}},
      {.after = std::chrono::seconds(1), .sent = {kResources, kReadPrefs, kWritePrefs}}},
     [](PlexSharingTest& t) {
       // One warning for three passes: the held pass adds none. A 500 also leaves the token in
       // place, unlike a 401 from the account service.
       EXPECT_EQ(t.warnings("could not look the Plex server up on 127.0.0.1"), 1u);
       EXPECT_TRUE(t.app_->plex_token());
       EXPECT_EQ(t.account_error(), nullptr);
     }},
    {"AResourceListThatDoesNotDecodeIsAFailedLookUp",
     [](PlexSharingTest& t) { t.account_.set_resources(json{{"not", "a list"}}); },
     {{.sent = {kResources}}, {.after = std::chrono::seconds(5), .sent = {}}},
     [](PlexSharingTest& t) {
       // The reply arrives, but it is an object and not a list. It is handled like a failed
       // request, which is why the pass 5 s later sends nothing.
       EXPECT_EQ(t.warnings("Plex servers: expected a list of resources"), 1u);
     }},
    {"AFailedWriteHoldsFor30sKeepsTheSavedValueAndShowsItsError",
     [](PlexSharingTest& t) {
       // The value is read and saved before the write fails. The retry at 10 + 20 = 30 s therefore
       // sends the write alone and still ends with "own" after the app's address.
       t.plex_.set_custom_connections("own");
       t.plex_.script().script("PUT /:/prefs", {{.status = 500}});
     },
     {{.sent = {kResources, kReadPrefs, kWritePrefs}},
      {.after = std::chrono::seconds(10), .before = [](PlexSharingTest& t) {
         // Inside the hold sharing counts as inactive and shows the error of the failed write.
         EXPECT_EQ(t.share(), json({{"active", false}, {"error", "Plex settings: 500 Internal Server Error"}}));
       }, .sent = {}},
      {.after = std::chrono::seconds(20), .sent = {kWritePrefs}}},
     [](PlexSharingTest& t) {
       EXPECT_EQ(t.warnings("could not update Plex sharing"), 1u);
       EXPECT_EQ(t.share(), json({{"active", true}, {"error", nullptr}}));
       EXPECT_EQ(t.plex_.custom_connections(), t.lan() + ",own");
     }},
    {"InvitedUsersGetTheChosenLibrariesUnderEncodedIds",
     [](PlexSharingTest& t) {
       // The slash and the space make the id unfit for a raw path: "m/1 x" must travel as
       // m%2F1%20x, or the slash would split it into two segments.
       t.set_machine("m/1 x");
       t.owned_by_account("m/1 x");
       t.edit([](config::PlexSettings& p) {
         // Key "2" maps to id 102. Key "9" is not in the server's XML and drops out without
         // failing the update.
         p.shared_sections = std::vector<std::string>{"2", "9"};
         p.invited = {invite("s/2"), invite("77", "carol")};
       });
     },
     {{.sent = {kResources, "A GET /api/servers/m%2F1%20x", "A PUT /api/servers/m%2F1%20x/shared_servers/s%2F2",
                "A PUT /api/servers/m%2F1%20x/shared_servers/77", kReadPrefs, kWritePrefs}},
      // Every library when the choice is null.
      {.before = [](PlexSharingTest& t) { t.edit([](config::PlexSettings& p) { p.shared_sections.reset(); }); },
       .sent = {"A GET /api/servers/m%2F1%20x", "A PUT /api/servers/m%2F1%20x/shared_servers/s%2F2",
                "A PUT /api/servers/m%2F1%20x/shared_servers/77", kWritePrefs}}},
     [](PlexSharingTest& t) {
       // Two users over two passes give four updates: index 0 is "s/2" with the chosen library,
       // index 3 is "77" with every library. The second pass needs no new ownership look-up, but
       // it reads the sections again and repeats the preferences write.
       const auto puts = t.account_puts();
       ASSERT_EQ(puts.size(), 4u);
       // Percent-encoding is for the path alone. The body carries the raw machine id, and the
       // section ids go out as numbers although the XML holds them as text.
       EXPECT_EQ(puts[0].body, R"({"server_id":"m/1 x","shared_server":{"library_section_ids":[102]}})");
       EXPECT_EQ(puts[3].body, R"({"server_id":"m/1 x","shared_server":{"library_section_ids":[101,102]}})");
       EXPECT_EQ(puts[0].headers.get("Content-Type"), "application/json");
       for (const auto& r : t.account_.requests()) EXPECT_EQ(r.headers.get("X-Plex-Token"), "tok-approved");
     }},
    {"AFailedShareUpdateLeavesTheRestForTheRetry",
     [](PlexSharingTest& t) {
       // The update of "a" fails, so "b" is not tried in that pass, while the local server's
       // preferences are still written. After 30 s the retry starts over with both shares and
       // writes the preferences once more.
       t.edit([](config::PlexSettings& p) { p.invited = {invite("a"), invite("b")}; });
       t.account_.script().script("PUT /api/servers/{id}/shared_servers/{id}",
                                  {{.status = 422, .body = R"({"errors":[{"message":"No such share"}]})"}});
     },
     {{.sent = {kResources, "A GET /api/servers/machine-1", "A PUT /api/servers/machine-1/shared_servers/a",
                kReadPrefs, kWritePrefs}},
      {.after = std::chrono::seconds(30),
       .sent = {"A GET /api/servers/machine-1", "A PUT /api/servers/machine-1/shared_servers/a",
                "A PUT /api/servers/machine-1/shared_servers/b", kWritePrefs}}},
     [](PlexSharingTest& t) { EXPECT_EQ(t.share()["error"], nullptr); }},
    {"TurningSharingOffRemovesTheSharesAndRestoresTheServersValue",
     [](PlexSharingTest& t) {
       t.account_.set_shares({"a"});  // "b" is gone already: its 404 counts as removed
       // The saved value is what the final write puts back, so it has to be in the settings before
       // the pass.
       t.edit([](config::PlexSettings& p) {
         p.share_with_syncplay = false;
         p.saved_custom_connections = "own";
         p.invited = {invite("a"), invite("b")};
       });
     },
     {{.sent = {kResources, "A DELETE /api/v2/shared_servers/a", "A DELETE /api/v2/shared_servers/b", kWritePrefs}},
      {.after = std::chrono::seconds(60), .sent = {}}},
     [](PlexSharingTest& t) {
       // Clearing the saved value matters as much as restoring it: a later start then reads the
       // server afresh instead of reusing old text. With the invites gone too, the pass 60 s later
       // has nothing to do.
       const auto s = t.app_->settings();
       EXPECT_TRUE(s.plex.invited.empty());
       EXPECT_EQ(s.plex.saved_custom_connections, std::nullopt);
       EXPECT_EQ(t.plex_.custom_connections(), "own");
       EXPECT_EQ(t.share()["active"], false);
     }},
    {"AFailedRemovalKeepsItsInviteAndTheSavedValue",
     [](PlexSharingTest& t) {
       t.account_.set_shares({"a", "c/d"});
       // The first removal succeeds and the second fails. The invite for "a" is dropped straight
       // away, so the retry asks for "c/d" alone. The server's value is restored only once no
       // invite is left, which is why the first pass sends no preferences write.
       t.account_.script().script("DELETE /api/v2/shared_servers/{id}", {{}, {.status = 500}});
       t.edit([](config::PlexSettings& p) {
         p.share_with_syncplay = false;
         p.saved_custom_connections = "own";
         p.invited = {invite("a"), invite("c/d")};
       });
     },
     {{.sent = {kResources, "A DELETE /api/v2/shared_servers/a", "A DELETE /api/v2/shared_servers/c%2Fd"}},
      {.after = std::chrono::seconds(30), .sent = {"A DELETE /api/v2/shared_servers/c%2Fd", kWritePrefs}}},
     [](PlexSharingTest& t) {
       EXPECT_EQ(t.warnings("could not update Plex sharing"), 1u);
       EXPECT_TRUE(t.app_->settings().plex.invited.empty());
       EXPECT_EQ(t.app_->settings().plex.saved_custom_connections, std::nullopt);
     }},
    {"VanillaModeIsSharingOff",
     [](PlexSharingTest& t) {
       // The sharing setting stays on here, yet the invite's share is removed: vanilla mode
       // overrides it. No preferences write follows, because no value was saved and there is
       // nothing to restore.
       ASSERT_TRUE(t.app_->modify_settings([](config::Settings& s) { s.syncplay.vanilla_mode = true; }));
       t.edit([](config::PlexSettings& p) { p.invited = {invite("a")}; });
       t.account_.set_shares({"a"});
     },
     {{.sent = {kResources, "A DELETE /api/v2/shared_servers/a"}}},
     [](PlexSharingTest& t) { EXPECT_EQ(t.share(), json({{"active", false}, {"error", nullptr}})); }},
    {"WithoutALinkNothingIsAsked",
     [](PlexSharingTest& t) {
       // An invite is present, so a pass that ignored the missing token would have a removal or an
       // update to send.
       t.app_->set_plex_token(std::nullopt);
       t.edit([](config::PlexSettings& p) { p.invited = {invite("a")}; });
     },
     {{.sent = {}}},
     [](PlexSharingTest& t) {
       EXPECT_EQ(t.share()["active"], false);
       // The machine id comes from the local status, so it is recorded even without a linked
       // account.
       EXPECT_EQ(t.app_->settings().plex.machine_id, "machine-1");
     }},
    {"APlexThatIsNotRunningIsNotLookedUp",
     [](PlexSharingTest& t) {
       // The status still carries a machine id, but while the server is not running the pass
       // neither records it nor asks about it.
       auto st = t.app_->plex_status();
       st.phase = "notRunning";
       t.app_->plex()->status.set(st);
     },
     {{.sent = {}}},
     [](PlexSharingTest& t) { EXPECT_EQ(t.app_->settings().plex.machine_id, std::nullopt); }},
    {"ALocal401KeepsTheLink",
     [](PlexSharingTest& t) { t.plex_.script().script("GET /:/prefs", {{.status = 401}}); },
     {{.sent = {kResources, kReadPrefs}}},
     [](PlexSharingTest& t) {
       // A 401 from the local server says nothing about the account's sign-in, so the token
       // survives. Since the read failed, no write follows: there would be no saved value to
       // restore later.
       EXPECT_EQ(t.share()["error"], "Plex settings: not signed in to Plex (401)");
       EXPECT_TRUE(t.app_->plex_token());
     }},
    {"IdsThatWouldLeaveTheirSegmentAreNeverSentNorCountAsRemoved",
     [](PlexSharingTest& t) {
       t.account_.set_shares({"a"});
       // The good id stands between bad ones, which shows that the removal goes on past an id it
       // refuses. Encoding cannot help here, since dots stay as they are and an empty id leaves no
       // segment at all.
       t.edit([](config::PlexSettings& p) {
         p.share_with_syncplay = false;
         p.invited = {invite(""), invite("."), invite("a"), invite("..")};
       });
     },
     {{.sent = {kResources, "A DELETE /api/v2/shared_servers/a"}}},
     [](PlexSharingTest& t) {
       std::vector<std::string> left;
       for (const auto& i : t.app_->settings().plex.invited) left.push_back(i.share_id);
       // The refused invites stay, in their old order. Dropping them would claim a removal that
       // was not carried out.
       EXPECT_EQ(left, (std::vector<std::string>{"", ".", ".."}));
       // Sharing is off, so the page shows no share error; the log says why.
       EXPECT_EQ(t.warnings(R"(Plex share: ".." is not a valid identifier)"), 1u);
     }},
    {"ADotShareIdEndsTheShareUpdateBeforeItsRequest",
     [](PlexSharingTest& t) { t.edit([](config::PlexSettings& p) { p.invited = {invite("..")}; }); },
     {{.sent = {kResources, "A GET /api/servers/machine-1", kReadPrefs, kWritePrefs}}},
     [](PlexSharingTest& t) {
       // With sharing on, the refused id surfaces as the share error. The section list was already
       // fetched by then, and the preferences are still written.
       EXPECT_EQ(t.share()["error"], R"(Plex share: ".." is not a valid identifier)");
     }},
    {"AnAccount401ForgetsTheLink",
     [](PlexSharingTest& t) {
       t.edit([](config::PlexSettings& p) {
         p.account_user = "alice";
         p.invited = {invite("a")};
       });
       // The look-up succeeds and the next account request gets the 401, so the link goes in the
       // middle of a pass. That pass still updates the local server; the one 60 s later has no
       // token and sends nothing.
       t.account_.script().script("GET /api/servers/{id}", {{.status = 401}});
     },
     {{.sent = {kResources, "A GET /api/servers/machine-1", kReadPrefs, kWritePrefs}},
      {.after = std::chrono::seconds(60), .sent = {}}},
     [](PlexSharingTest& t) {
       EXPECT_EQ(t.share()["error"], std::string(kSignInExpired));
       // The link card says why the link went.
       EXPECT_EQ(t.account_error(), std::string(kSignInExpired));
       // Everything tied to the old sign-in goes together: token, user name and the kept ownership
       // answer. A leftover answer could otherwise be applied to the next account linked.
       EXPECT_FALSE(t.app_->plex_token());
       EXPECT_EQ(t.app_->settings().plex.account_user, std::nullopt);
       EXPECT_EQ(t.app_->plex_ownership(), std::nullopt);
     }},
};

// Case names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PlexSharingPasses, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return info.param.name; });

// A settings save waits for the network step only: the sharing syncs run in
// the status watcher's reaction, so an account service that holds the
// ownership look-up holds neither the save nor the page's switch.
TEST_F(PlexSharingTest, ASaveAnswersWhileTheSharingPassWaitsOnTheAccountService) {
  // The look-up stays unanswered until end_hangs(), which keeps the pass waiting for as long as
  // the test needs.
  account_.script().script("GET /api/v2/resources", {{.hang = true}});
  orchestrator::WatcherOutputs outputs;
  boost::asio::co_spawn(runtime_.executor(), orchestrator::status_watcher(app_, notify_, outputs),
                        boost::asio::detached);
  app_->changed();
  ASSERT_TRUE(test::wait_for([&] {
    manual_.advance(std::chrono::milliseconds(50));
    return account_.count("GET /api/v2/resources") == 1;
  }));

  auto s = app_->settings();
  s.syncplay.motd = "Film night at eight";
  // The save runs on the app's executor while the test thread holds a future, so a blocked save
  // shows up as a timeout.
  auto save = boost::asio::co_spawn(runtime_.executor(), app_->update_settings(s), boost::asio::use_future);
  // This second is real time, not stepped time. The clock is not advanced here, so the save cannot
  // get through by a timeout in the pass running out.
  ASSERT_EQ(save.wait_for(std::chrono::seconds(1)), std::future_status::ready)
      << "the save waited for the pass";
  const auto answer = save.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->settings.syncplay.motd, "Film night at eight");
  EXPECT_EQ(app_->settings().syncplay.motd, "Film night at eight");
  // The pass still waits on its look-up.
  EXPECT_EQ(account_.count("GET /api/v2/resources"), 1u);
  EXPECT_EQ(warnings("could not look the Plex server up"), 0u);

  // Once the account service answers, the pass ends as a failed look-up.
  account_.end_hangs();
  // Releasing the request lets the pass finish before the test ends. The clock must keep moving
  // while the watcher works through it.
  EXPECT_TRUE(test::wait_for([&] {
    manual_.advance(std::chrono::milliseconds(50));
    return warnings("could not look the Plex server up") >= 1;
  }));
}

}  // namespace
}  // namespace hostdesk::plex
