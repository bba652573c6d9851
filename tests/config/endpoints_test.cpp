// The outside-services table: public defaults, a replacement file read over
// them, its faults, and the test-build switch.
#include "config/endpoints.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace hostdesk::config {
namespace {

TEST(Endpoints, PublicTableNamesTheRealServicesOverHttps) {
  // The entries are visited through pointers to the shared table, so a new service has to be added
  // to this list by hand to be checked.
  const auto& e = public_endpoints();
  for (const auto* entry : {&e.jellyfin_download, &e.plex_account, &e.duckdns, &e.doh_google, &e.doh_cloudflare,
                            &e.acme_production, &e.acme_staging, &e.release_feed}) {
    EXPECT_TRUE(entry->base.starts_with("https://")) << entry->base;
    EXPECT_FALSE(entry->base.ends_with("/")) << entry->base;
    // Without a file of its own here, an entry asks for no special certificate authority.
    EXPECT_FALSE(entry->ca_file.has_value()) << entry->base;
  }
  EXPECT_EQ(e.jellyfin_download.base, kJellyfinDownloadBase);
  // The same address entered twice would pass the loop above, so the difference needs its own
  // check.
  EXPECT_NE(e.acme_production.base, e.acme_staging.base);
  EXPECT_FALSE(e.jellyfin_manifest.has_value());
  EXPECT_FALSE(e.release_key.has_value()) << "the built-in release key stands";
  EXPECT_FALSE(e.managed_by_marker.has_value()) << "the package manager's own marker stands";
}

TEST(Endpoints, ReplacementFileReplacesOnlyTheEntriesItNames) {
  // The text names five of the table's entries: one with both fields, one with only an address,
  // and three that are plain strings rather than objects.
  auto table = parse_endpoints(R"({"duckdns": {"base": "https://127.0.0.1:4431", "ca_file": "/t/ca.pem"},
                                   "acme_staging": {"base": "https://127.0.0.1:14000/dir"},
                                   "jellyfin_manifest": "/t/manifest.json",
                                   "release_key": "a2V5",
                                   "managed_by_marker": "/t/managed-by"})");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->duckdns, (Endpoint{"https://127.0.0.1:4431", "/t/ca.pem"}));
  // A left-out "ca_file" ends up unset, and the path "/dir" stays part of the base.
  EXPECT_EQ(table->acme_staging, (Endpoint{"https://127.0.0.1:14000/dir", std::nullopt}));
  EXPECT_EQ(table->jellyfin_manifest, "/t/manifest.json");
  EXPECT_EQ(table->release_key, "a2V5");
  EXPECT_EQ(table->managed_by_marker, "/t/managed-by");
  // Entries the text does not mention are equal to the public ones, which shows that parsing
  // starts from that table and not from an empty one.
  EXPECT_EQ(table->plex_account, public_endpoints().plex_account);
  EXPECT_EQ(table->acme_production, public_endpoints().acme_production);
}

TEST(Endpoints, FaultsOfAReplacementFileAreNamed) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // This reader is stricter than the one for the settings file: unknown keys and duplicates are
  // faults here, while settings skip the first and let the last of the second win. A misspelt name
  // such as "duckdsn" would otherwise leave the public service in use unnoticed. Null is refused
  // as well, so an entry keeps its default only by being left out.
  const Case cases[] = {
      {R"({"duckdsn": {"base": "https://127.0.0.1:1"}})", "unknown endpoint `duckdsn`"},
      {R"({"duckdns": {"ca_file": "/t/ca.pem"}})", "missing field `base`"},
      {R"({"duckdns": {"base": "https://127.0.0.1:1", "cafile": "x"}})", "unknown field `cafile`"},
      {R"({"duckdns": {"base": "127.0.0.1:1"}})", "not an http or https address"},
      {R"({"duckdns": "https://127.0.0.1:1"})", "invalid type"},
      {R"({"jellyfin_manifest": 5})", "invalid type"},
      {R"({"release_key": null})", "invalid type"},
      {R"({"managed_by_marker": ["/t/m"]})", "invalid type"},
      {R"({"duckdns": {"base": "https://a"}, "duckdns": {"base": "https://b"}})", "duplicate"},
      {R"([1])", "invalid type"},
      {"{", ""},
  };
  for (const auto& c : cases) {
    auto table = parse_endpoints(c.text);
    ASSERT_FALSE(table) << c.text;
    // Only a part of the message is compared, so the text around it, such as a position, may
    // change freely.
    EXPECT_NE(table.error().find(c.error_part), std::string::npos) << c.text << " -> " << table.error();
  }
}

TEST(Endpoints, TestBuildsReadTheFileNamedByTheVariable) {
  // The test suites are only built with HOSTDESK_TESTS, which turns it on.
  ASSERT_TRUE(test_endpoints_honoured());
  test::Sandbox box(false);
  {
    // Each value of the variable lives in a block of its own, so its guard object is destroyed
    // before the next one is made.
    test::ScopedEnv unset(std::string(kTestEndpointsVariable), "");
    auto table = program_endpoints();
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, public_endpoints());
  }
  auto good = box.write("endpoints.json", R"({"plex_account": {"base": "https://127.0.0.1:9"}})");
  {
    test::ScopedEnv env(std::string(kTestEndpointsVariable), good.string());
    auto table = program_endpoints();
    ASSERT_TRUE(table) << table.error();
    // The address comes from the file just written, which shows that the variable leads all the
    // way to the parsed table.
    EXPECT_EQ(table->plex_account.base, "https://127.0.0.1:9");
  }
  // This is well-formed JSON, but "plex" is not an entry; the known name is "plex_account".
  auto bad = box.write("bad.json", R"({"plex": {}})");
  // A faulty file and a missing one must both give an error. Falling back to the public table
  // would send a test run to the real services without a word.
  for (const auto& path : {bad, box.path("missing.json")}) {
    test::ScopedEnv env(std::string(kTestEndpointsVariable), path.string());
    auto table = program_endpoints();
    ASSERT_FALSE(table);
    // The path comes first in the message, so the reader knows which file to look at before the
    // fault itself.
    EXPECT_TRUE(table.error().starts_with("test endpoints file " + path.string() + ": ")) << table.error();
  }
}

}  // namespace
}  // namespace hostdesk::config
