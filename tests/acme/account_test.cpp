/*
 * Drives account loading against a local pebble authority and judges it by what it leaves on disk,
 * in the log and in the error text. The tests load once to get a genuine account file, then load
 * again from that file or from an altered copy, so the file is all that links one load to the
 * next. Records that cannot be read lead to a new account, while readable ones that cannot be
 * restored fail the attempt and stay as they were. The last two tests need no authority: they
 * check the contact list and the exact JSON text of a record.
 */
#include <sys/stat.h>

#include "acme_fixture.h"
#include "net/acme/certificate_files.h"
#include "platform/encoding.h"
#include "platform/json.h"

namespace hostdesk::test {
namespace {

using net::acme::AccountCredentials;
using net::acme::kAccountFile;
using net::acme::load_or_create_account;

class AcmeAccount : public PebbleTest {
 protected:
  // Each call builds its directories and its account afresh, so two calls in a row act like two
  // starts of the program. Without `staging`, the staging directory is port 1 on loopback, where a
  // staging job finds nobody listening.
  Result<net::acme::Account> load(const tls::CertificateJob& job, const PebblePeer* staging = nullptr) {
    const auto dirs = directories(staging);
    return run_task(io_, load_or_create_account(job, dirs, platform::system_clock()));
  }
};

// Permission bits only, the file type masked off. A failed stat gives 0, so a missing file also
// fails a comparison with 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(AcmeAccount, CreatedOnceThenRestoredFromItsFile) {
  const auto job = duck_job(acme_);
  const auto path = acme_ / kAccountFile;
  // The folder must not exist yet: the first load has to make it as well as the file.
  ASSERT_FALSE(std::filesystem::exists(acme_));
  auto first = load(job);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->id().starts_with("https://127.0.0.1:")) << first->id();
  const std::string text = Sandbox::read(path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(text.ends_with("\n"));
  // Members in order, two-space indent, the directory always, the urls as
  // this client supplies them.
  auto doc = platform::json::parse_ordered(text);
  ASSERT_TRUE(doc) << text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "key_pkcs8", "directory", "urls"}));
  // The ordered parse keeps the members as they stand in the file, so dumping them again must give
  // the same bytes.
  EXPECT_EQ(platform::json::dump_pretty(*doc), text);
  EXPECT_TRUE(text.starts_with("{\n  \"id\": ")) << text;
  EXPECT_EQ((*doc)["directory"], pebble_->directory_url());
  EXPECT_EQ((*doc)["id"], first->id());
  EXPECT_EQ(count_with(log_lines(), "ACME account created"), 1u);

  // The log is not cleared in between, so a count that is still 1 shows that the second load
  // registered nothing. Equal thumbprints show that the key came back from the file too.
  auto second = load(job);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id(), first->id());
  EXPECT_EQ(second->thumbprint(), first->thumbprint());
  EXPECT_EQ(Sandbox::read(path), text);
  EXPECT_EQ(count_with(log_lines(), "ACME account created"), 1u);
  // The key never reaches the log.
  const std::string key = (*doc)["key_pkcs8"].get<std::string>();
  for (const auto& l : log_lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
}

TEST_F(AcmeAccount, StagingHasItsOwnAccountFolder) {
  PebblePeer staging(ca_);
  ASSERT_TRUE(staging.ok()) << staging.error();
  auto prod = load(duck_job(acme_));
  ASSERT_TRUE(prod) << prod.error();
  // The fourth argument makes this a staging job. Both authorities share one test CA, so what
  // differs is the directory, the account folder and the key made for each.
  auto stage = load(duck_job(acme_, "me", std::nullopt, true), &staging);
  ASSERT_TRUE(stage) << stage.error();
  EXPECT_NE(prod->thumbprint(), stage->thumbprint());
  const auto stage_text = Sandbox::read(acme_ / "staging" / kAccountFile);
  auto doc = platform::json::parse(stage_text);
  ASSERT_TRUE(doc) << stage_text;
  EXPECT_EQ((*doc)["directory"], staging.directory_url());
  EXPECT_EQ((*doc)["id"], stage->id());
  EXPECT_EQ(mode_of(acme_ / "staging" / kAccountFile), 0600u);
}

TEST_F(AcmeAccount, UnusableRecordsAreReplacedWithAWarning) {
  const auto job = duck_job(acme_);
  const auto path = acme_ / kAccountFile;
  auto good = load(job);
  ASSERT_TRUE(good) << good.error();
  auto record = platform::json::parse_ordered(Sandbox::read(path));
  ASSERT_TRUE(record);
  const std::string key = (*record)["key_pkcs8"].get<std::string>();
  auto der = platform::base64url_decode(key);
  ASSERT_TRUE(der);
  std::string standard = platform::base64_encode(*der);  // '=' padding and maybe '+' or '/'
  // Works on a copy, so each case differs from the good record in its key alone.
  auto with_key = [&](const std::string& k) {
    auto r = *record;
    r["key_pkcs8"] = k;
    return platform::json::dump_pretty(r);
  };
  // Written by hand because a JSON object in memory cannot hold the member "id" twice.
  const std::string dup =
      "{\"id\": \"x\", \"id\": \"y\", \"key_pkcs8\": \"" + key + "\", \"directory\": null}";
  // The table is filled before the loop overwrites the file, so "trailing text" extends the good
  // record. If the key's standard base64 happens to contain none of '+', '/' and '=', the key with
  // a '+' appended takes its place, which is still outside the URL-safe alphabet.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty object", "{}"},
      {"no id", "{\"key_pkcs8\": \"" + key + "\"}"},
      {"bad JSON", "{\"id\": "},
      {"a member twice", dup},
      {"padded key", with_key(key + "=")},
      {"standard base64 key",
       with_key(standard.find_first_of("+/=") != std::string::npos ? standard : key + "+")},
      {"trailing text", Sandbox::read(path) + " x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the counts of exactly one below belong to this load.
    logging::app_log().clear();
    box_.write("acme/account.json", c.text);
    auto account = load(job);
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(count_with(log_lines(), "ACME account file unreadable, creating a new account"), 1u);
    EXPECT_EQ(count_with(log_lines(), "ACME account created"), 1u);
    EXPECT_NE(Sandbox::read(path), c.text);
    // The replacement must be on disk, not just in memory, or the next start would create yet
    // another account.
    auto again = platform::json::parse(Sandbox::read(path));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["id"], account->id());
  }
  // A file that is not text at all: a new account, no warning.
  logging::app_log().clear();
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this is not text even though it ends
  // in "{}", which alone would give the warning.
  box_.write("acme/account.json", std::string("\xff\xfe{}", 4));
  ASSERT_TRUE(load(job));
  EXPECT_EQ(count_with(log_lines(), "unreadable"), 0u);
  EXPECT_EQ(count_with(log_lines(), "ACME account created"), 1u);
}

// These records parse, so they are not taken for unreadable ones: the load fails, names the file
// and leaves it untouched, and no new account takes the place of the stored one.
TEST_F(AcmeAccount, RecordsThatCannotBeRestoredFailTheAttempt) {
  const auto job = duck_job(acme_);
  const auto path = acme_ / kAccountFile;
  ASSERT_TRUE(load(job));
  auto record = platform::json::parse_ordered(Sandbox::read(path));
  ASSERT_TRUE(record);
  auto no_directory = *record;
  no_directory["directory"] = nullptr;
  no_directory.erase("urls");
  auto unreachable = *record;
  // "urls" is still in this record, so the case also shows that a stored directory is not passed
  // over in favour of them when it cannot be reached.
  unreachable["directory"] = "https://127.0.0.1:1/dir";
  auto bad_key = *record;
  // Valid base64url, so it gets past the decoding that stops the padded key in the test above and
  // fails only as a key.
  bad_key["key_pkcs8"] = platform::base64url_encode(std::string_view("not a key"));
  const struct {
    const char* name;
    platform::json::OrderedJson doc;
  } cases[] = {{"neither directory nor urls", no_directory},
               {"directory unreachable", unreachable},
               {"key unusable", bad_key}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::app_log().clear();
    const std::string text = platform::json::dump_pretty(c.doc);
    box_.write("acme/account.json", text);
    auto account = load(job);
    ASSERT_FALSE(account);
    EXPECT_TRUE(account.error().starts_with("restore ACME account " + path.string() + ": "))
        << account.error();
    EXPECT_EQ(Sandbox::read(path), text);
    EXPECT_EQ(count_with(log_lines(), "ACME account created"), 0u);
  }
  // "urls" alone is enough when "directory" is null.
  auto urls_only = *record;
  urls_only["directory"] = nullptr;
  box_.write("acme/account.json", platform::json::dump_pretty(urls_only));
  auto restored = load(job);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->id(), (*record)["id"].get<std::string>());
}

TEST_F(AcmeAccount, CreationAndWriteFailures) {
  // The directory refuses connections.
  auto unreachable = load(duck_job(acme_, "me", std::nullopt, true));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("create ACME account: ")) << unreachable.error();
  // The account folder cannot be made: the account exists at the authority,
  // the error is the write's.
  box_.write("blocked", "a file where the folder would be");
  auto blocked = load(duck_job(box_.path("blocked")));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create ")) << blocked.error();
  // Both kinds of error begin with "create ", so this second check is what tells the write's
  // failure from the registration's.
  EXPECT_FALSE(blocked.error().starts_with("create ACME account")) << blocked.error();
}

TEST_F(AcmeAccount, BadNonceRetriedOnceThenFails) {
  // pebble refuses every nonce: the one retry is refused too.
  PebbleOptions options;
  options.nonce_reject_percent = 100;
  PebblePeer refusing(ca_, options);
  ASSERT_TRUE(refusing.ok()) << refusing.error();
  // Built by hand because `load` would go to the fixture's own pebble, not to the refusing one.
  net::acme::AcmeDirectories d;
  d.production = {refusing.directory_url(), refusing.ca_file().string()};
  auto account = run_task(io_, load_or_create_account(duck_job(acme_), d, platform::system_clock()));
  ASSERT_FALSE(account);
  EXPECT_TRUE(account.error().starts_with("create ACME account: API error: ")) << account.error();
  EXPECT_TRUE(account.error().ends_with("(urn:ietf:params:acme:error:badNonce)")) << account.error();
  // A refused registration must leave no file, or the next load would try to restore an account
  // that was never made.
  EXPECT_FALSE(std::filesystem::exists(acme_ / kAccountFile));
}

// Blanks are trimmed before the test for emptiness, so "   \t " gives no contact at all rather
// than a bare "mailto:".
TEST(AcmeAccountRecord, ContactList) {
  const struct {
    std::optional<std::string> email;
    std::vector<std::string> contact;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"   \t ", {}},
      {"  me@corvanith.test ", {"mailto:me@corvanith.test"}},
      {"me@corvanith.test", {"mailto:me@corvanith.test"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::acme::contact_list(c.email), c.contact) << c.email.value_or("<none>");
}

TEST(AcmeAccountRecord, SerialisedWithUrlsOnlyWhenKnown) {
  AccountCredentials c{"https://ca/acct/1", "AAAA", "https://ca/dir", std::nullopt};
  EXPECT_EQ(net::acme::serialize_credentials(c),
            "{\n  \"id\": \"https://ca/acct/1\",\n  \"key_pkcs8\": \"AAAA\",\n  \"directory\": "
            "\"https://ca/dir\"\n}");
  // The two optional members differ when unset: "directory" is written as null, "urls" is left
  // out, as the first text shows.
  c.directory.reset();
  // Inside "urls" an unset address is written as null, and the last value given here does not
  // appear in the text.
  c.urls = net::acme::Directory{"https://ca/nonce",  "https://ca/acct", "https://ca/order", std::nullopt,
                                "https://ca/revoke", std::nullopt,      std::nullopt,       nullptr};
  const std::string text = net::acme::serialize_credentials(c);
  EXPECT_EQ(text,
            "{\n  \"id\": \"https://ca/acct/1\",\n  \"key_pkcs8\": \"AAAA\",\n  \"directory\": null,\n  "
            "\"urls\": {\n"
            "    \"newNonce\": \"https://ca/nonce\",\n    \"newAccount\": \"https://ca/acct\",\n"
            "    \"newOrder\": \"https://ca/order\",\n    \"newAuthz\": null,\n    \"revokeCert\": "
            "\"https://ca/revoke\",\n"
            "    \"keyChange\": null,\n    \"renewalInfo\": null\n  }\n}");
  // Reading the text back must turn the null directory into an unset one, not into an empty
  // string.
  auto back = net::acme::parse_credentials(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->directory);
  ASSERT_TRUE(back->urls);
  EXPECT_EQ(back->urls->new_order, "https://ca/order");
  EXPECT_EQ(back->urls->revoke_cert, "https://ca/revoke");
}

}  // namespace
}  // namespace hostdesk::test
