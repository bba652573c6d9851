// The settings record: the file's exact text, what strict reading accepts and
// rejects, and that writing then reading gives the same record back.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "config/settings_file.h"
#include "support/sandbox.h"

namespace hostdesk::config {
namespace {

TEST(SettingsText, DefaultsMatchTheGoldenFileByteForByte) {
  const std::string golden = test::Sandbox::read(HOSTDESK_TEST_DATA_DIR "/config/defaults-settings.json");
  // A golden file that yields no text is reported here, before the comparison turns it into one
  // long difference.
  ASSERT_FALSE(golden.empty());
  // The whole text is compared, so a changed default, key order or indentation fails here, and the
  // golden file has to change along with it.
  EXPECT_EQ(settings_file_text(Settings{}), golden);
}

TEST(SettingsText, BuiltInValuesHaveTheirForm) {
  // The identifier is kept as text, so its length and its digits are checked separately. The
  // length stops the test first if it is wrong.
  ASSERT_EQ(kDefaultDiscordAppId.size(), 19u);
  for (char c : kDefaultDiscordAppId) EXPECT_TRUE(c >= '0' && c <= '9') << kDefaultDiscordAppId;
  // No development origin (any local program on that port would pass the
  // browser-origin checks): only the viewer's own HTTPS origin.
  EXPECT_EQ(SyncplaySettings{}.web_origins,
            std::vector<std::string>{"https://" + std::string(kViewerOriginHost)});
}

TEST(SettingsText, TextsUseShortEscapesAndKeepUtf8) {
  Settings s;
  // The text mixes characters that need an escape with two that do not, the slash and the letter
  // outside ASCII.
  s.syncplay.motd = "line one\nZoë \"quoted\" back\\slash /solidus \x01 tab\t";
  // The list is set but empty, which must be written as [] and not as null, because reading treats
  // the two differently.
  s.plex.shared_sections = std::vector<std::string>{};
  // The values are given by position, so reordering the members of the invitation would change
  // what this line means.
  s.plex.invited.push_back({"u1", "ann", "Ann", "sh", 1700000000});
  const std::string text = settings_file_text(s);
  EXPECT_NE(text.find(R"("motd": "line one\nZoë \"quoted\" back\\slash /solidus \u0001 tab\t",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"sharedSections\": [],\n"), std::string::npos);
  // An invitation's keys stand eight spaces deep.
  EXPECT_NE(text.find("    \"invited\": [\n      {\n        \"plexUserId\": \"u1\",\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("        \"at\": 1700000000\n      }\n    ],\n"), std::string::npos) << text;
  // The text ends with its closing brace; an added line end would also break the golden
  // comparison.
  EXPECT_FALSE(text.ends_with("\n"));
}

// The name is only printed when a case fails. The text is a std::string because the deep nesting
// case is put together at run time.
struct Rejected {
  const char* name;
  std::string text;
};

TEST(SettingsRead, RejectsWholeDocumentOnAnyBrokenRule) {
  // One bad value is enough to refuse the document; it is not replaced by its default. The numbers
  // sit just past their limits: 4294967296 is one above the largest 32-bit value and
  // 18446744073709551616 one above the largest 64-bit value. 8999.0 and 9e3 are whole in value but
  // not written as integers. The last case has one object and 70 arrays, so 71 levels.
  const std::vector<Rejected> cases = {
      {"port above u16", R"({"syncplay":{"port":70000}})"},
      {"negative port", R"({"syncplay":{"port":-1}})"},
      {"port with fraction", R"({"syncplay":{"port":8999.0}})"},
      {"port with exponent", R"({"syncplay":{"port":9e3}})"},
      {"port as text", R"({"syncplay":{"port":"8999"}})"},
      {"u32 above its width", R"({"syncplay":{"maxChatMessageLength":4294967296}})"},
      {"u64 beyond any width", R"({"plex":{"invited":[{"at":18446744073709551616}]}})"},
      {"negative u64", R"({"plex":{"invited":[{"at":-5}]}})"},
      {"provider in lower case", R"({"tls":{"provider":"duckdns"}})"},
      {"access capitalised", R"({"syncplay":{"access":"Open"}})"},
      {"access not a string", R"({"syncplay":{"access":1}})"},
      {"motd null", R"({"syncplay":{"motd":null}})"},
      {"keepSorted null", R"({"jellyfin":{"keepSorted":null}})"},
      {"invited null", R"({"plex":{"invited":null}})"},
      {"boolean null", R"({"browser":{"enabled":null}})"},
      {"port null", R"({"plex":{"port":null}})"},
      {"boolean as number", R"({"syncplay":{"enabled":1}})"},
      {"boolean as text", R"({"syncplay":{"voice":"true"}})"},
      {"text as number", R"({"tls":{"email":5}})"},
      {"optional text as number", R"({"jellyfin":{"adminUser":5}})"},
      {"list with a number", R"({"syncplay":{"webOrigins":["https://a",1]}})"},
      {"list as a string", R"({"jellyfin":{"keepSorted":"/media"}})"},
      {"shared sections with null", R"({"plex":{"sharedSections":[null]}})"},
      {"invitation not an object", R"({"plex":{"invited":["ann"]}})"},
      {"invitation field wrong", R"({"plex":{"invited":[{"username":false}]}})"},
      {"section not an object", R"({"syncplay":[]})"},
      {"section null", R"({"tls":null})"},
      {"document an array", R"([])"},
      {"document null", "null"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"second document", "{}{}"},
      {"comment", "{/* c */}"},
      {"line comment", "{}\n// c"},
      {"trailing comma", R"({"browser":{"enabled":true,}})"},
      {"empty file", ""},
      {"cut short", R"({"syncplay":{"port":8999)"},
      {"invalid UTF-8 in a string", "{\"syncplay\":{\"motd\":\"\xC3\x28\"}}"},
      {"invalid UTF-8 outside strings", "{}\xFF"},
      {"nesting beyond 64 levels", "{\"x\":" + std::string(70, '[') + std::string(70, ']') + "}"},
  };
  for (const auto& c : cases) {
    auto r = parse_settings_text(c.text);
    // This does not stop the loop, so one run shows all cases that are wrongly accepted.
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r) {
      // The error is what reaches the log when a file is moved aside, so an empty one would leave
      // the user without a reason.
      EXPECT_FALSE(r.error().empty()) << c.name;
    }
  }
}

TEST(SettingsRead, ErrorNamesTheKeyWithoutQuotingTheFile) {
  // The first invitation is empty and valid, the second is wrong. The path counts from zero, hence
  // the index 1.
  auto wrong_type = parse_settings_text(R"({"plex":{"invited":[{},{"at":"soon"}]}})");
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().find("plex.invited[1].at"), std::string::npos) << wrong_type.error();
  auto syntax = parse_settings_text(R"({"syncplay":{"password":"hunter2secret" x}})");
  // The stray x follows directly after the password, where a parser message that quotes its last
  // input would repeat it. As reading a file logs the error, the password would end up in the log.
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().find("hunter2"), std::string::npos) << syntax.error();
}

// The function changes a default record into the expected one, so each case states only what
// differs from the defaults.
struct Accepted {
  const char* name;
  std::string text;
  std::function<void(Settings&)> expect;  // applied to the defaults
};

TEST(SettingsRead, AcceptsWithDefaultsForMissingKeys) {
  // Leniency covers missing and unknown keys, not wrong types. With duplicates the later value
  // replaces the earlier as a whole, so the second, empty "browser" object brings back that
  // section's defaults. The last case is one object around 63 arrays, exactly the 64 levels
  // allowed.
  const std::vector<Accepted> cases = {
      {"empty object", "{}", [](Settings&) {}},
      {"white space around", " \n\t{}\r\n ", [](Settings&) {}},
      {"empty sections", R"({"syncplay":{},"jellyfin":{},"plex":{},"tls":{},"browser":{},"updates":{}})",
       [](Settings&) {}},
      {"unknown keys at every level",
       R"({"extra":[1,{"a":null}],"syncplay":{"nope":null,"port":9000},"plex":{"invited":[{"who":1,"username":"a"}]}})",
       [](Settings& s) {
         s.syncplay.port = 9000;
         // The invitation has an unknown key beside its name. The key is skipped, the entry stays,
         // and its other members keep their defaults.
         PlexInvite inv;
         inv.username = "a";
         s.plex.invited = {inv};
       }},
      {"last duplicate wins", R"({"syncplay":{"port":1,"port":2},"browser":{"enabled":true},"browser":{}})",
       [](Settings& s) { s.syncplay.port = 2; }},
      {"widest values",
       R"({"syncplay":{"port":65535,"relayCacheGb":4294967295},"plex":{"invited":[{"at":18446744073709551615}]}})",
       [](Settings& s) {
         // These are the largest values for 16, 32 and 64 bits. They must be taken exactly, which
         // a detour through a floating-point number could not do for the last one.
         s.syncplay.port = 65535;
         s.syncplay.relay_cache_gb = 4294967295u;
         PlexInvite inv;
         inv.at = 18446744073709551615ull;
         s.plex.invited = {inv};
       }},
      {"null optional texts",
       R"({"jellyfin":{"adminUser":null,"guestUserId":null},"plex":{"machineId":null}})", [](Settings&) {}},
      {"empty optional text is a value", R"({"jellyfin":{"adminUser":""}})",
       [](Settings& s) { s.jellyfin.admin_user = ""; }},
      {"shared sections null", R"({"plex":{"sharedSections":null}})", [](Settings&) {}},
      {"shared sections empty", R"({"plex":{"sharedSections":[]}})",
       [](Settings& s) { s.plex.shared_sections = std::vector<std::string>{}; }},
      {"enumerations", R"({"syncplay":{"access":"passwordOnly"},"tls":{"provider":"domain"}})",
       [](Settings& s) {
         s.syncplay.access = AccessMode::password_only;
         s.tls.provider = TlsProvider::domain;
       }},
      {"interval outside the effective set kept", R"({"updates":{"intervalMinutes":45,"auto":true}})",
       [](Settings& s) {
         // Reading keeps the number as written and does not round or reject it.
         s.updates.interval_minutes = 45;
         s.updates.auto_ = true;
       }},
      {"password without access key migrates", R"({"syncplay":{"password":"pw"}})",
       [](Settings& s) {
         s.syncplay.password = "pw";
         // A file without the access key but with a password was meant to be protected, so it must
         // not come out as open. The next case shows that an explicit "open" is respected.
         s.syncplay.access = AccessMode::password;
       }},
      {"password with access open stays open", R"({"syncplay":{"password":"pw","access":"open"}})",
       [](Settings& s) { s.syncplay.password = "pw"; }},
      {"empty password without access stays open", R"({"syncplay":{"password":""}})", [](Settings&) {}},
      {"64 levels of nesting", "{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}",
       [](Settings&) {}},
  };
  for (const auto& c : cases) {
    auto r = parse_settings_text(c.text);
    // The test stops here on a rejection, because the comparison below needs the parsed record.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    Settings want;
    c.expect(want);
    EXPECT_EQ(*r, want) << c.name;
  }
}

TEST(SettingsRead, MigrationBelongsToTheFileNotTheMapping) {
  auto doc = nlohmann::json::parse(R"({"syncplay":{"password":"pw"}})");
  // The mapping is called directly, past parse_settings_text, and leaves the access mode at its
  // default. A caller with a document that did not come from the file thus gets no silent change
  // of access.
  auto s = Settings::deserialize(doc);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->syncplay.access, AccessMode::open);
}

// Random valid records, with texts that need every kind of escape.
class RandomSettings {
 public:
  // The same seed gives the same sequence of records, so a failure can be repeated.
  explicit RandomSettings(unsigned seed) : rng_(seed) {}

  // Members are set one by one. One that is not assigned here keeps its default, and the round
  // trip would not notice if it got lost on the way, so new members belong here too. The order of
  // the draws decides the records a seed gives.
  Settings make() {
    Settings s;
    auto& y = s.syncplay;
    y.enabled = flip();
    // The cast keeps the low 16 bits, so the whole range of ports can occur, zero included.
    y.port = static_cast<std::uint16_t>(rng_());
    // The cast from 0 to 3 relies on each of these numbers being a valid mode; the divisor has to
    // follow if the modes change.
    y.access = static_cast<AccessMode>(rng_() % 4);
    y.password = text();
    y.auto_approve_password = flip();
    y.motd = text();
    y.isolate_rooms = flip();
    y.disable_chat = flip();
    y.disable_ready = flip();
    y.max_chat_message_length = u32();
    y.max_username_length = u32();
    y.upnp = flip();
    y.vanilla_mode = flip();
    y.file_relay = flip();
    y.discord_app_id = text();
    y.voice = flip();
    y.voice_max_participants = u32();
    y.voice_max_bitrate = u32();
    y.voice_max_packet_bytes = u32();
    y.voice_activity_per_sec = u32();
    y.voice_diagnostics = flip();
    y.voice_fec = flip();
    y.voice_dtx = flip();
    y.relay_cache_gb = u32();
    y.managed_rooms = flip();
    y.web_origins = texts();
    auto& j = s.jellyfin;
    j.enabled = flip();
    j.http_port = static_cast<std::uint16_t>(rng_());
    j.https_port = static_cast<std::uint16_t>(rng_());
    j.upnp = flip();
    j.setup_complete = flip();
    j.admin_user = maybe_text();
    j.admin_user_id = maybe_text();
    j.device_id = text();
    j.share_with_syncplay = flip();
    j.guest_user_id = maybe_text();
    j.keep_sorted = texts();
    auto& p = s.plex;
    p.enabled = flip();
    p.port = static_cast<std::uint16_t>(rng_());
    p.upnp = flip();
    p.client_id = text();
    p.account_user = maybe_text();
    p.machine_id = maybe_text();
    p.share_with_syncplay = flip();
    // About half of the records leave this unset. As texts() can also return an empty list, both
    // "no list" and "empty list" are tried.
    if (flip()) p.shared_sections = texts();
    // The start value is drawn once and counted down, which gives none, one or two invitations.
    // The last member takes a full 64-bit number.
    for (auto n = rng_() % 3; n > 0; --n) p.invited.push_back({text(), text(), text(), text(), rng_()});
    p.saved_custom_connections = maybe_text();
    auto& t = s.tls;
    t.enabled = flip();
    t.provider = static_cast<TlsProvider>(rng_() % 2);
    t.duckdns_domain = text();
    t.own_domain = text();
    t.email = text();
    t.staging = flip();
    t.ipv6 = flip();
    t.lan_domain = text();
    s.browser.enabled = flip();
    s.updates.auto_ = flip();
    s.updates.interval_minutes = u32();
    return s;
  }

 private:
  bool flip() { return (rng_() & 1) != 0; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }
  // Up to five pieces are joined, and none gives an empty text. Characters outside ASCII are whole
  // pieces, so a cut can never produce invalid UTF-8. The last two pieces look like JSON and must
  // still come back as text.
  std::string text() {
    static const std::vector<std::string> pieces = {"a",    "Z",  "0",    " ",  "\"",   "\\",   "/",
                                                    "\n",   "\t", "\b",   "\f", "\r",   "\x01", "\x1f",
                                                    "\x7f", "é",  "日本", "😀",  "null", "{}"};
    std::string s;
    for (auto n = rng_() % 6; n > 0; --n) s += pieces[rng_() % pieces.size()];
    return s;
  }
  // A value may itself be the empty text, which has to stay distinct from no value.
  std::optional<std::string> maybe_text() {
    return flip() ? std::optional<std::string>(text()) : std::nullopt;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> v;
    for (auto n = rng_() % 4; n > 0; --n) v.push_back(text());
    return v;
  }
  // The engine delivers 64 bits per draw, which lets a single draw fill the widest member.
  std::mt19937_64 rng_;
};

TEST(SettingsRoundTrip, RandomRecordsSurviveTheFileAndBothKeyOrders) {
  // The fixed seed makes all 300 records the same in every run.
  RandomSettings gen(20240611);
  for (int i = 0; i < 300; ++i) {
    const Settings s = gen.make();
    // Random records often pair a password with open access. They survive because the written text
    // names the access mode, which keeps the migration from stepping in.
    auto back = parse_settings_text(settings_file_text(s));
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(*back, s) << settings_file_text(s);
    // The browser panel's form: the same members in ascending key order.
    auto sorted = Settings::deserialize(nlohmann::json::parse(to_json(s).dump()));
    // The parsed document holds its keys sorted by name, not in the order of the file, so success
    // here means that members are found by key and not by position.
    ASSERT_TRUE(sorted.has_value()) << sorted.error();
    ASSERT_EQ(*sorted, s);
  }
}

}  // namespace
}  // namespace hostdesk::config
