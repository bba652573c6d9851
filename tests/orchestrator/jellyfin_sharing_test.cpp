// The Jellyfin sharing pass through App against the stand-in Jellyfin, on
// the stepped clock: what it asks of Jellyfin, what it logs, the exposure
// and the error the status shows, the descriptor a Syncplay client hears
// of, and when it calls the change hook. Then the guest account's own
// cases, one stand-in per case.
#include <gtest/gtest.h>

#include <functional>

#include "jellyfin_share_fixture.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUpdated = "Jellyfin guest account updated";
constexpr const char* kNotUpdated = "could not update the Jellyfin guest account";

// Adds one connected client to the shared fixture, so a test can see which descriptors a pass
// pushes out while it moves the clock between passes.
class JellyfinSharingTest : public JellyfinShareFixture {
 protected:
  // Moves the clock on. The client leaves first and a new one joins after:
  // the server would drop a client that has been silent that long.
  void advance(std::chrono::seconds d) {
    leave(client);
    clock_.advance(d);
    // The count rises before it is used, so the first replacement is guest1 and the test's own
    // guest0 is not taken twice.
    client = join("guest" + std::to_string(++joins));
  }
  // Collects the outcome lines written after mark. Successes come first and failures after them,
  // whatever order they were logged in, which is enough here because no step expects more than one
  // line.
  std::vector<std::string> pass_logs(std::uint64_t mark) const {
    auto out = logged(mark, kUpdated);
    for (auto& l : logged(mark, kNotUpdated)) out.push_back(l);
    return out;
  }

  // The test must join a client before the first advance(), which hands this one to leave().
  std::unique_ptr<LineClient> client;
  int joins = 0;
};

TEST_F(JellyfinSharingTest, ThePassFollowsTheSettingsJellyfinAndItsFailures) {
  start_fake();
  make_running_app();
  start_syncplay();
  // This client joins before any pass has run, so the first descriptor it hears must say that
  // nothing is available.
  json first;
  client = join("guest0", &first);
  EXPECT_EQ(first, json({{"available", false}}));

  // {guest} stands for the id of the guest account in the settings. The configuration is read but
  // not written here, because the first step has already turned Quick Connect on.
  const std::vector<std::string> kEnable = {"GET /System/Configuration", "GET /Users", "GET /Users/{guest}",
                                            "POST /Users/{guest}/Policy"};
  // Disabling leaves the server configuration alone, so this list starts at the user list.
  const std::vector<std::string> kDisable = {"GET /Users", "GET /Users/{guest}",
                                             "POST /Users/{guest}/Policy"};
  // One text serves for both the log line and the status error, which must carry the same words:
  // the request's label, the HTTP status and the body.
  const std::string kBoom = "users: 500 Internal Server Error: boom";
  // The 500 is given for one request. The retry at 30 s can then succeed without the script being
  // cleared first.
  auto fail_users = [&] { ASSERT_TRUE(fake->script(answer_once("GET /Users", 500, "boom"))); };
  const json off = {{"available", false}};
  // A JSON string never equals a descriptor object, so this value can stand for silence in the
  // same field. The loop also uses it to pick the shorter wait.
  const json no_line = "no line";

  // One step of the chain: what is changed before the pass, and all that must be seen after it.
  struct Step {
    const char* name;
    std::function<void()> action;
    std::vector<std::string> requests;  // what the pass asked of Jellyfin
    std::vector<std::string> logs;
    bool active;  // the status's jellyfinShare
    // The error in the status, which can be empty although the pass failed: with sharing turned
    // off the failure is logged and not shown.
    std::optional<std::string> error;
    json line;  // the client's next Jellyfin descriptor
    // What sync() must return, that is, whether the pass called the change hook.
    bool hook;
    // Left empty when the step writes no policy, and the loop then does not look at one.
    std::optional<bool> disabled;  // IsDisabled of the policy written
  };
  // The order matters: a new step changes what the later ones start from. The clock adds up too,
  // so advance(29s) followed by advance(1s) reaches exactly 30 s after the failure, the first
  // moment at which the pass tries again.
  const std::vector<Step> steps = {
      {"the first pass creates the guest",
       [] {},
       {"GET /System/Configuration", "POST /System/Configuration", "GET /Users", "POST /Users/New",
        "GET /Users/{guest}", "POST /Users/{guest}/Policy"},
       {"Jellyfin guest account updated sharing=true"},
       true,
       std::nullopt,
       shared_descriptor(),
       true,
       false},
      {"the next does nothing", [] {}, {}, {}, true, std::nullopt, no_line, false, std::nullopt},
      {"vanilla mode on",
       [&] { change([](config::Settings& s) { s.syncplay.vanilla_mode = true; }); },
       kDisable,
       {"Jellyfin guest account updated sharing=false"},
       false,
       std::nullopt,
       off,
       true,
       true},
      {"vanilla mode off, Jellyfin failing",
       [&] {
         // Sharing is wanted again, but the scripted 500 ends the pass at the user list, before
         // any policy is written. The client was told that sharing is off in the step before, so
         // it hears nothing new.
         change([](config::Settings& s) { s.syncplay.vanilla_mode = false; });
         fail_users();
       },
       {"GET /System/Configuration", "GET /Users"},
       {std::string(kNotUpdated) + " error=" + kBoom},
       false,
       kBoom,
       no_line,
       true,
       std::nullopt},
      {"29 s after the failure", [&] { advance(29s); }, {}, {}, false, kBoom, no_line, false, std::nullopt},
      {"30 s after the failure",
       [&] { advance(1s); },
       kEnable,
       {"Jellyfin guest account updated sharing=true"},
       true,
       std::nullopt,
       shared_descriptor(),
       true,
       false},
      {"sharing off, Jellyfin failing",
       [&] {
         // The client must hear that sharing is off even though Jellyfin could not be told.
         // Withdrawing the exposure does not wait for the account to be disabled.
         change([](config::Settings& s) { s.jellyfin.share_with_syncplay = false; });
         fail_users();
       },
       {"GET /Users"},
       {std::string(kNotUpdated) + " error=" + kBoom},
       false,
       std::nullopt,
       off,
       true,
       std::nullopt},
      {"Jellyfin stopped",
       [&] { set_phase("off"); },
       {},
       {},
       false,
       std::nullopt,
       no_line,
       true,
       std::nullopt},
      {"Jellyfin running again 5 s later",
       [&] {
         // Only 5 s have gone by since the failed disable, less than the 30 s wait seen above. The
         // pass still goes ahead, so a stop and start of Jellyfin ends the wait, and the guest
         // left enabled gets disabled.
         advance(5s);
         set_phase("running");
       },
       kDisable,
       {"Jellyfin guest account updated sharing=false"},
       false,
       std::nullopt,
       no_line,
       true,
       true},
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The action comes before both marks, so requests and log lines it causes itself are not
    // counted as the pass's.
    step.action();
    const auto from = request_count();
    const auto mark = log_mark();
    EXPECT_EQ(sync(), step.hook);
    EXPECT_EQ(requests_since(from), step.requests);
    EXPECT_EQ(pass_logs(mark), step.logs);
    const auto snap = app->snapshot();
    EXPECT_EQ(snap.jellyfin_share.active, step.active);
    EXPECT_EQ(snap.jellyfin_share.error, step.error);
    // Silence can be shown only by waiting, so that wait is kept to 300 ms. An expected line may
    // take up to 5 s, and the read ends when it arrives.
    EXPECT_EQ(next_descriptor(*client, step.line == no_line ? 300ms : 5s), step.line);
    // Without this guard a step that writes nothing would be compared with the policy an earlier
    // step wrote.
    if (step.disabled) {
      // Read after the pass, because the first step has no guest until its pass has made one.
      const auto guest = app->settings().jellyfin.guest_user_id;
      ASSERT_TRUE(guest);
      EXPECT_EQ(last_body("POST", "/Users/" + *guest + "/Policy")["IsDisabled"], *step.disabled);
    }
  }
  // One guest, made by the first pass, whose id the settings keep.
  const auto guest = app->settings().jellyfin.guest_user_id;
  ASSERT_TRUE(guest);
  EXPECT_TRUE(guest->starts_with("c0ffee")) << *guest;
  // Counted over all the steps: disabling and enabling again must reuse the account, not create a
  // second one.
  EXPECT_EQ(fake->requests("/Users/New").size(), 1u);
}

constexpr const char* kGuest = "0123456789abcdef0123456789abcdef";
// The parentheses keep this marker from being mistaken for a real id.
constexpr const char* kNew = "(created)";
// The policy written for a user whose Policy is null, byte for byte.
constexpr const char* kThirteen =
    R"({"EnableCollectionManagement":false,"EnableContentDeletion":false,"EnableContentDeletionFromFolders":[],)"
    R"("EnableLiveTvManagement":false,"EnableLyricManagement":false,"EnableRemoteAccess":true,)"
    R"("EnableRemoteControlOfOtherUsers":false,"EnableSharedDeviceControl":false,"EnableSubtitleManagement":false,)"
    R"("EnableUserPreferenceAccess":false,"IsAdministrator":false,"IsDisabled":false,"IsHidden":true})";

// The default name is the one the pass searches for. Cases pass another id or another spelling to
// make an entry that must not be accepted.
json guest_account(const std::string& id = kGuest, const std::string& name = "Syncplay guests") {
  return {{"Id", id}, {"Name", name}, {"Policy", {{"IsAdministrator", false}}}};
}

TEST_F(JellyfinSharingTest, TheGuestAccountCases) {
  const json admin = admin_account();
  // The guest is found either by its stored id or by its name. Both ways cost the same requests,
  // since the user list is read first in either case.
  const std::vector<std::string> kFound = {"GET /System/Configuration", "GET /Users", "GET /Users/{guest}",
                                           "POST /Users/{guest}/Policy"};
  // A created account still has its policy read and written afterwards, just like one that was
  // found.
  const std::vector<std::string> kCreated = {"GET /System/Configuration", "GET /Users", "POST /Users/New",
                                             "GET /Users/{guest}", "POST /Users/{guest}/Policy"};
  const std::vector<std::string> kFoundQuickConnectWritten = {
      "GET /System/Configuration", "POST /System/Configuration", "GET /Users", "GET /Users/{guest}",
      "POST /Users/{guest}/Policy"};
  const json quick_connect_on = {{"QuickConnectAvailable", true}};
  // The expected result of merging: the pass's thirteen values win, so the case's IsHidden false
  // and EnableRemoteAccess false both end up true, while the two members added below survive. The
  // json type keeps its keys sorted, so dump() gives the order in which the body is sent.
  json policy_kept = json::parse(kThirteen);
  policy_kept["BlockedTags"] = json::array({"x"});
  policy_kept["MaxActiveSessions"] = 3;
  struct Case {
    const char* name;
    json modes;  // the stand-in's configuration besides the administrator
    // The guest id put in the settings before the pass, which may be stale, malformed or the
    // administrator's.
    std::optional<std::string> stored;
    bool sharing;
    std::vector<std::string> requests;
    std::optional<std::string> guest = {};        // the id the settings keep after the pass; kNew: a new one
    std::optional<std::string> error = {};        // the share's error; one ending in "..." is a prefix
    std::optional<std::string> policy = {};       // the policy written, byte for byte
    std::optional<std::string> config_body = {};  // the configuration written, byte for byte
  };
  // An omitted guest means the settings must hold no id afterwards, so an unusable creation reply
  // may not be stored. An unreadable user list, by contrast, must leave the stored id as it was.
  const std::vector<Case> cases = {
      {"Quick Connect already on: one GET, no POST",
       {{"server_configuration", quick_connect_on}, {"accounts", {admin, guest_account()}}},
       kGuest,
       true,
       kFound,
       kGuest},
      {"Quick Connect off: the whole document comes back with the member",
       {{"server_configuration",
         {{"QuickConnectAvailable", false},
          {"ServerName", "Den"},
          {"Unknown", {{"Nested", json::array({1, "x"})}}}}},
        {"accounts", {admin, guest_account()}}},
       kGuest,
       true,
       kFoundQuickConnectWritten,
       kGuest,
       std::nullopt,
       std::nullopt,
       R"({"QuickConnectAvailable":true,"ServerName":"Den","Unknown":{"Nested":[1,"x"]}})"},
      {"Quick Connect missing: the member is added",
       {{"server_configuration", {{"ServerName", "Den"}}}, {"accounts", {admin, guest_account()}}},
       kGuest,
       true,
       kFoundQuickConnectWritten,
       kGuest,
       std::nullopt,
       std::nullopt,
       R"({"QuickConnectAvailable":true,"ServerName":"Den"})"},
      {"a null Policy gives exactly the thirteen members",
       {{"server_configuration", quick_connect_on},
        {"accounts", {admin, {{"Id", kGuest}, {"Name", "Syncplay guests"}, {"Policy", nullptr}}}}},
       kGuest,
       true,
       kFound,
       kGuest,
       std::nullopt,
       kThirteen},
      {"another Policy keeps its other members",
       {{"server_configuration", quick_connect_on},
        {"accounts",
         {admin,
          {{"Id", kGuest},
           {"Name", "Syncplay guests"},
           {"Policy",
            {{"BlockedTags", json::array({"x"})},
             {"IsHidden", false},
             {"MaxActiveSessions", 3},
             {"EnableRemoteAccess", false}}}}}}},
       kGuest,
       true,
       kFound,
       kGuest,
       std::nullopt,
       policy_kept.dump()},
      {"a stored id that is gone: the guest is found by name",
       {{"server_configuration", quick_connect_on}, {"accounts", {admin, guest_account()}}},
       "deadbeefdeadbeef",
       true,
       kFound,
       kGuest},
      {"a stored id that is no id: the guest is found by name",
       {{"server_configuration", quick_connect_on}, {"accounts", {admin, guest_account()}}},
       "../System/Configuration",
       true,
       kFound,
       kGuest},
      {"the administrator named Syncplay guests is never the guest",
       {{"server_configuration", quick_connect_on}, {"accounts", {admin_account("Syncplay guests")}}},
       std::nullopt,
       true,
       kCreated,
       kNew},
      {"the administrator's id stored as the guest's is not used",
       {{"server_configuration", quick_connect_on}, {"accounts", {admin}}},
       kAdminId,
       true,
       kCreated,
       kNew},
      {"a user named syncplay guests is not taken",
       {{"server_configuration", quick_connect_on},
        {"accounts", {admin, guest_account(kGuest, "syncplay guests")}}},
       std::nullopt,
       true,
       kCreated,
       kNew},
      {"a user entry whose id is no id is passed over",
       {{"server_configuration", quick_connect_on},
        {"accounts", {admin, guest_account("../../System/Configuration")}}},
       std::nullopt,
       true,
       kCreated,
       kNew},
      {"sharing off without a guest: the user list alone",
       {{"accounts", {admin}}},
       std::nullopt,
       false,
       {"GET /Users"},
       std::nullopt},
      {"sharing off with the guest: it is disabled",
       {{"accounts", {admin, guest_account()}}},
       kGuest,
       false,
       {"GET /Users", "GET /Users/{guest}", "POST /Users/{guest}/Policy"},
       kGuest},
      {"a creation reply without Id",
       {{"server_configuration", quick_connect_on}, {"script", answer_once("POST /Users/New", 200, "{}")}},
       std::nullopt,
       true,
       {"GET /System/Configuration", "GET /Users", "POST /Users/New"},
       std::nullopt,
       "create user: no id in reply"},
      {"a creation reply whose Id is no id",
       {{"server_configuration", quick_connect_on},
        {"script", answer_once("POST /Users/New", 200, R"({"Id":"a/../b"})")}},
       std::nullopt,
       true,
       {"GET /System/Configuration", "GET /Users", "POST /Users/New"},
       std::nullopt,
       "create user: no id in reply"},
      {"a user list that is not JSON",
       {{"server_configuration", quick_connect_on},
        {"accounts", {admin, guest_account()}},
        {"script", answer_once("GET /Users", 200, "<html>")}},
       "deadbeefdeadbeef",
       true,
       {"GET /System/Configuration", "GET /Users"},
       "deadbeefdeadbeef",
       "error decoding response body: ..."},
      {"a user list that is not a list",
       {{"server_configuration", quick_connect_on}, {"script", answer_once("GET /Users", 200, "{}")}},
       std::nullopt,
       true,
       {"GET /System/Configuration", "GET /Users"},
       std::nullopt,
       "error decoding response body: ..."},
      {"a user reply that is not JSON",
       {{"server_configuration", quick_connect_on},
        {"accounts", {admin, guest_account()}},
        {"script", answer_once(std::string("GET /Users/") + kGuest, 200, "nope")}},
       kGuest,
       true,
       {"GET /System/Configuration", "GET /Users", "GET /Users/{guest}"},
       kGuest,
       "error decoding response body: ..."},
      {"a configuration that is not JSON: only logged",
       {{"accounts", {admin, guest_account()}},
        {"script", answer_once("GET /System/Configuration", 200, "x")}},
       kGuest,
       true,
       kFound,
       kGuest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    start_fake(c.modes);
    make_running_app(c.sharing);
    change([&](config::Settings& s) { s.jellyfin.guest_user_id = c.stored; });
    // Taken after the setup, so requests made while App starts are left out.
    const auto from = request_count();
    const auto mark = log_mark();
    sync();
    const auto guest = app->settings().jellyfin.guest_user_id;
    // An empty optional does not equal kNew, so cases that expect no guest take the other branch
    // and are compared exactly.
    if (c.guest == kNew) {
      ASSERT_TRUE(guest);
      EXPECT_TRUE(guest->starts_with("c0ffee")) << *guest;
    } else {
      EXPECT_EQ(guest, c.guest);
    }
    // With the guest's id known, the paths read as expected.
    EXPECT_EQ(requests_since(from), c.requests);
    for (const auto& r : fake->requests()) EXPECT_EQ(r.value("path", "").find(".."), std::string::npos);
    const auto snap = app->snapshot();
    // With sharing off the status error is left out of the comparison; the log check below still
    // tells a good pass from a failed one.
    const auto error = c.sharing ? snap.jellyfin_share.error : std::nullopt;
    if (c.error && c.error->ends_with("...")) {
      ASSERT_TRUE(error);
      // Drops the three dots and compares the rest as a prefix, because the text after it comes
      // from the JSON parser.
      EXPECT_TRUE(error->starts_with(c.error->substr(0, c.error->size() - 3))) << *error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // A failed pass exposes nothing; a good one exposes while sharing.
    EXPECT_EQ(snap.jellyfin_share.active, c.sharing && !c.error);
    // Exactly one outcome line per pass. An unreadable server configuration still counts as
    // updated, since it does not stop the account from being set up.
    EXPECT_EQ(logged(mark, c.error ? kNotUpdated : kUpdated).size(), 1u);
    // With no guest, or after a failed pass, there is no policy to look at.
    if (guest && !c.error) {
      const json written = last_body("POST", "/Users/" + *guest + "/Policy");
      EXPECT_EQ(written["IsDisabled"], !c.sharing);
      EXPECT_EQ(written["IsHidden"], true);
      if (c.policy) {
        // The raw text is compared, since a parsed comparison would not notice a change in spacing
        // or member order.
        EXPECT_EQ(last_raw_body("POST", "/Users/" + *guest + "/Policy"), *c.policy);
      }
    }
    if (c.config_body) {
      EXPECT_EQ(last_raw_body("POST", "/System/Configuration"), *c.config_body);
    }
  }
}

}  // namespace
}  // namespace hostdesk::test
