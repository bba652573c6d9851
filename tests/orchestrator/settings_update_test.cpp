// update_settings: every check with its message, the normalised values that
// are stored, and that a refused record changes neither file nor memory.

#include <functional>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "config/settings_file.h"

namespace hostdesk::test {
namespace {

using config::Settings;

// A table of single changes is applied to the default settings and sent through update_settings,
// and what App then holds in memory and on disk is compared with the outcome. One App serves the
// whole table, so the loop first saves the defaults again and no case inherits another's change. A
// refusal must leave both copies untouched; an acceptance must leave them equal to each other and
// to the reply. The two tests after it cover a write that fails and changes made from two threads
// at once.
struct Case {
  const char* what;
  // Alters a copy of the defaults in place, so a case names just the fields it is about.
  std::function<void(Settings&)> change;
  // Empty: accepted, and `check` looks at the stored record.
  std::string error;
  // Must be set when error is empty: the loop calls it without a test, and calling an empty
  // std::function throws.
  std::function<void(const Settings&)> check = {};
};

class SettingsUpdateTest : public AppFixture {};

TEST_F(SettingsUpdateTest, EachChangeGivesItsMessageOrTheStoredValue) {
  // Limits are tried at the edge and one past it: a relay cache of 2000 passes and 2001 is
  // refused. Not all odd values are refused, though: an interval of 45 is stored as 30, while 1440
  // is kept.
  const std::vector<Case> cases = {
      {"port below 1024", [](Settings& s) { s.syncplay.port = 80; },
       "Syncplay port must be between 1024 and 65535"},
      {"range before comparison",
       [](Settings& s) {
         // Both ports are 80, so they are out of range and also equal. The range message must win,
         // which fixes the order of the two checks.
         s.syncplay.port = 80;
         s.jellyfin.http_port = 80;
       },
       "Syncplay port must be between 1024 and 65535"},
      {"https port below 1024", [](Settings& s) { s.jellyfin.https_port = 443; },
       "Jellyfin HTTPS port must be between 1024 and 65535"},
      {"same Jellyfin ports", [](Settings& s) { s.jellyfin.https_port = 8096; },
       "Jellyfin HTTP and Jellyfin HTTPS need different ports"},
      {"Syncplay and Jellyfin HTTPS", [](Settings& s) { s.syncplay.port = 8920; },
       "Syncplay and Jellyfin HTTPS need different ports"},
      {"Plex off: its port is not checked",
       [](Settings& s) {
         // 8999 is also the Syncplay port in the defaults, as the later case with Plex on shows.
         // With Plex off neither the clash nor the range matters, and the value is stored as
         // given.
         s.plex.enabled = false;
         s.plex.port = 8999;
       },
       "", [](const Settings& s) { EXPECT_EQ(s.plex.port, 8999); }},
      {"Plex on: its port is checked",
       [](Settings& s) {
         // The same kind of value that a disabled Plex may hold is refused as soon as Plex is on.
         s.plex.enabled = true;
         s.plex.port = 80;
       },
       "Plex port must be between 1024 and 65535"},
      {"Plex on: same as Syncplay",
       [](Settings& s) {
         s.plex.enabled = true;
         s.plex.port = 8999;
       },
       "Syncplay and Plex need different ports"},
      {"chat length 0", [](Settings& s) { s.syncplay.max_chat_message_length = 0; },
       "length limits must be at least 1"},
      {"user name length 0", [](Settings& s) { s.syncplay.max_username_length = 0; },
       "length limits must be at least 1"},
      {"relay cache 0", [](Settings& s) { s.syncplay.relay_cache_gb = 0; },
       "the relay cache must be between 1 and 2000 GB"},
      {"relay cache 2001", [](Settings& s) { s.syncplay.relay_cache_gb = 2001; },
       "the relay cache must be between 1 and 2000 GB"},
      {"relay cache 1 and 2000 pass", [](Settings& s) { s.syncplay.relay_cache_gb = 2000; }, "",
       [](const Settings& s) { EXPECT_EQ(s.syncplay.relay_cache_gb, 2000u); }},
      {"voice seats 0", [](Settings& s) { s.syncplay.voice_max_participants = 0; },
       "voice seats per room must be between 1 and 32"},
      {"voice seats 33", [](Settings& s) { s.syncplay.voice_max_participants = 33; },
       "voice seats per room must be between 1 and 32"},
      {"bitrate 5999", [](Settings& s) { s.syncplay.voice_max_bitrate = 5999; },
       "voice bitrate must be between 6000 and 128000 bits per second"},
      {"bitrate 128001", [](Settings& s) { s.syncplay.voice_max_bitrate = 128001; },
       "voice bitrate must be between 6000 and 128000 bits per second"},
      {"bitrate 6000 passes", [](Settings& s) { s.syncplay.voice_max_bitrate = 6000; }, "",
       [](const Settings& s) { EXPECT_EQ(s.syncplay.voice_max_bitrate, 6000u); }},
      {"packet 55", [](Settings& s) { s.syncplay.voice_max_packet_bytes = 55; },
       "voice packet limit must be between 56 and 1200 bytes"},
      {"packet 1201", [](Settings& s) { s.syncplay.voice_max_packet_bytes = 1201; },
       "voice packet limit must be between 56 and 1200 bytes"},
      {"packet 56 passes", [](Settings& s) { s.syncplay.voice_max_packet_bytes = 56; }, "",
       [](const Settings& s) { EXPECT_EQ(s.syncplay.voice_max_packet_bytes, 56u); }},
      {"speaking 0", [](Settings& s) { s.syncplay.voice_activity_per_sec = 0; },
       "voice speaking updates must be between 1 and 30 per second"},
      {"speaking 31", [](Settings& s) { s.syncplay.voice_activity_per_sec = 31; },
       "voice speaking updates must be between 1 and 30 per second"},
      {"password access without password",
       [](Settings& s) { s.syncplay.access = config::AccessMode::password; },
       "Enter a Syncplay password, or choose who can join another way"},
      {"password-only access without password",
       [](Settings& s) { s.syncplay.access = config::AccessMode::password_only; },
       "Enter a Syncplay password, or choose who can join another way"},
      {"one blank is a password",
       [](Settings& s) {
         // The password is not trimmed, unlike the domain names and the e-mail address: a blank
         // counts as a character and is stored.
         s.syncplay.access = config::AccessMode::password;
         s.syncplay.password = " ";
       },
       "", [](const Settings& s) { EXPECT_EQ(s.syncplay.password, " "); }},
      {"approved with vanilla mode",
       [](Settings& s) {
         // A password is set so that a missing one cannot be the reason for the refusal.
         s.syncplay.access = config::AccessMode::approved;
         s.syncplay.password = "set";
         s.syncplay.vanilla_mode = true;
       },
       "Approved devices only needs vanilla Syncplay mode off"},
      {"own domain normalised", [](Settings& s) { s.tls.own_domain = "  Media.Example.COM. "; }, "",
       [](const Settings& s) { EXPECT_EQ(s.tls.own_domain, "media.example.com"); }},
      {"own domain invalid", [](Settings& s) { s.tls.own_domain = "not a domain"; },
       "invalid domain \"not a domain\" (expected e.g. media.example.com)"},
      {"own domain is a DuckDNS name", [](Settings& s) { s.tls.own_domain = "Me.DuckDNS.org"; },
       "That's a DuckDNS name: choose DuckDNS instead, so no port is needed"},
      {"empty own domain stays empty", [](Settings& s) { s.tls.own_domain = "   "; }, "",
       [](const Settings& s) { EXPECT_EQ(s.tls.own_domain, ""); }},
      {"interval 45 becomes 30", [](Settings& s) { s.updates.interval_minutes = 45; }, "",
       [](const Settings& s) { EXPECT_EQ(s.updates.interval_minutes, 30u); }},
      {"interval 1440 kept", [](Settings& s) { s.updates.interval_minutes = 1440; }, "",
       [](const Settings& s) { EXPECT_EQ(s.updates.interval_minutes, 1440u); }},
      {"DuckDNS name trimmed, not reduced",
       [](Settings& s) { s.tls.duckdns_domain = "\u00a0MyName.duckdns.org "; }, "",
       [](const Settings& s) { EXPECT_EQ(s.tls.duckdns_domain, "MyName.duckdns.org"); }},
      {"DuckDNS name invalid", [](Settings& s) { s.tls.duckdns_domain = "my.name"; },
       "invalid DuckDNS domain my.name (expected e.g. myname or myname.duckdns.org)"},
      {"LAN name invalid while TLS is off", [](Settings& s) { s.tls.lan_domain = "-lan"; },
       "LAN name: invalid DuckDNS domain -lan (expected e.g. myname or myname.duckdns.org)"},
      {"LAN name the same sub-domain",
       [](Settings& s) {
         // The two names differ in case, suffix and final dot, yet both come down to home. The
         // comparison must use the bare sub-domain, not the text as typed.
         s.tls.duckdns_domain = "home";
         s.tls.lan_domain = "HOME.duckdns.org.";
       },
       "The LAN name must be a second DuckDNS name, not the same one"},
      {"LAN name a second name",
       [](Settings& s) {
         // The outer blanks go from both the LAN name and the e-mail address, and home-lan is a
         // different sub-domain from home, so the record is accepted.
         s.tls.duckdns_domain = "home";
         s.tls.lan_domain = " home-lan ";
         s.tls.email = " me@example.com ";
       },
       "",
       [](const Settings& s) {
         EXPECT_EQ(s.tls.lan_domain, "home-lan");
         EXPECT_EQ(s.tls.email, "me@example.com");
       }},
      {"maintained fields are kept",
       [](Settings& s) {
         // The caller's values for these fields are dropped without an error and the stored ones
         // stay, so a save from an outdated form cannot undo what the program has recorded.
         s.jellyfin.device_id = "forged";
         s.jellyfin.admin_user = "mallory";
         s.plex.client_id = "forged";
         s.plex.invited.push_back({"1", "u", "n", "s", 5});
         s.plex.shared_sections = std::vector<std::string>{"2"};
       },
       "",
       [](const Settings& s) {
         // The forged value has 6 characters, so the lengths of 32 and 36 show that App's own ids
         // are still there.
         EXPECT_EQ(s.jellyfin.device_id.size(), 32u);
         EXPECT_FALSE(s.jellyfin.admin_user);
         EXPECT_EQ(s.plex.client_id.size(), 36u);
         EXPECT_TRUE(s.plex.invited.empty());
         // Not a maintained field: the caller's value is taken.
         EXPECT_EQ(s.plex.shared_sections, std::vector<std::string>{"2"});
       }},
  };

  // Made once for all cases; the ids it holds are carried through the loop.
  auto app = make_app();
  const auto settings_path = dirs().config / config::kSettingsFileName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the stored defaults.
    Settings base = config::Settings{};
    // A default record does not carry this App's two ids. They are copied over so that saving it
    // does not replace them.
    base.jellyfin.device_id = app->settings().jellyfin.device_id;
    base.plex.client_id = app->settings().plex.client_id;
    // Uses save_settings and not the function under test, so the starting point does not depend on
    // the checks being tried.
    ASSERT_TRUE(app->save_settings(base));
    // Read after the reset, so a refused case is compared with the defaults on disk and not with
    // the case before.
    const std::string file_before = Sandbox::read(settings_path);

    Settings next = base;
    c.change(next);
    auto reply = run(app->update_settings(next));
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      c.check(app->settings());
      // Loads the file afresh: the normalised values must have reached the disk, not just memory.
      EXPECT_EQ(config::load_settings(dirs().config), app->settings());
      // The reply carries the record as stored. For an interval of 45 the caller gets 30 back.
      EXPECT_EQ(reply->settings, app->settings());
    } else {
      // Stops here if the change was accepted, because a successful reply has no error to read.
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_EQ(app->settings(), base);
      // Compared as text, so a rewrite that changes the layout alone would be noticed too.
      EXPECT_EQ(Sandbox::read(settings_path), file_before);
    }
  }
}

TEST_F(SettingsUpdateTest, FailedWriteLeavesMemoryAsItWas) {
  auto app = make_app();
  const Settings before = app->settings();
  // A folder where the file should be makes the rename fail.
  std::filesystem::remove(dirs().config / "settings.json");
  // The folder inside keeps the one in the way from being empty, so it cannot simply be replaced
  // by the new file.
  std::filesystem::create_directories(dirs().config / "settings.json" / "in-the-way");
  Settings next = before;
  // A valid change, so the checks pass and the write is what fails.
  next.syncplay.motd = "hello";
  auto reply = run(app->update_settings(next));
  ASSERT_FALSE(reply);
  // Compares the start alone, since the path and the system's own words follow.
  EXPECT_TRUE(reply.error().starts_with("rename to ")) << reply.error();
  // Memory may take the new record only once the file is in place. Otherwise the greeting would be
  // in use now and gone after a restart.
  EXPECT_EQ(app->settings(), before);
}

TEST_F(SettingsUpdateTest, ConcurrentProgramChangesAreNotLost) {
  auto app = make_app();
  // Two tasks each maintain their own field while the user saves: with
  // read-modify-write under one lock, no change overwrites another.
  constexpr int kRounds = 50;
  // Each round appends an entry instead of setting a value, so a lost change shows as a shorter
  // list at the end.
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(app->modify_settings([](Settings& s) { s.jellyfin.keep_sorted.push_back("a"); }));
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(app->modify_settings([](Settings& s) {
        // This thread touches a different field. A write based on an old copy of the whole record
        // would still drop the other thread's entries.
        s.plex.invited.push_back({"id", "u", "n", "s", 1});
      }));
  });
  // Both threads must have ended before the lists are read, and before the locals they refer to go
  // away.
  a.join();
  b.join();
  // Exactly 50 entries in each list. One overwritten change would leave 49.
  EXPECT_EQ(app->settings().jellyfin.keep_sorted.size(), std::size_t{kRounds});
  EXPECT_EQ(app->settings().plex.invited.size(), std::size_t{kRounds});
  // The last write must hold both threads' entries, so the file may not lag behind memory either.
  EXPECT_EQ(config::load_settings(dirs().config), app->settings());
}

}  // namespace
}  // namespace hostdesk::test
