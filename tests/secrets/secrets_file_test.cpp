// The secrets store when no secret service answers: the owner-only file,
// the DuckDNS override and registration for redaction.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "logging/app_log.h"
#include "logging/console.h"
#include "logging/redaction.h"
#include "secrets/secrets.h"
#include "support/sandbox.h"

namespace hostdesk::secrets {
namespace {

namespace fs = std::filesystem;

// No session bus at all: every secret-service call fails at once.
class NoSecretService : public ::testing::Environment {
 public:
  // Runs once before the first test. The last argument, 1, replaces a bus address inherited from
  // the session, so the tests cannot reach a developer's real secret service.
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hostdesk-no-bus", 1);
    unsetenv("DISPLAY");
  }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NoSecretService);

// Compares whole entries, so "ab" does not count as registered because a longer entry contains it.
// The fixture does not clear the redaction list, so the tests use distinct token texts.
bool registered(std::string_view text) {
  const auto all = logging::redaction_list().entries();
  return std::find(all.begin(), all.end(), text) != all.end();
}

class SecretsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override test leaves this variable set, and a later load of the DuckDNS token in the
    // same process would return it instead of the stored value.
    unsetenv(std::string(kDuckdnsTokenVariable).c_str());
    // Lets a test take the first logged message as its own.
    logging::app_log().clear();
  }
  fs::path file() const { return box_.path("config/secrets.json"); }
  test::Sandbox box_{false};
};

TEST_F(SecretsFile, RegistrationTrimsAndSkipsShortTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> entry;
  };
  // Trimming comes before the length check: "  ab  " has six bytes but only two count. The
  // ideographic and no-break spaces show that trimming covers more than ASCII.
  const std::vector<Case> cases = {
      {"abc", std::nullopt},
      {"    ", std::nullopt},
      {"  ab  ", std::nullopt},
      {"  reg-token-1\n", "reg-token-1"},
      {"\u3000reg-tok2\u00A0", "reg-tok2"},
      {"ünï", "ünï"},  // 6 bytes: long enough
  };
  for (const auto& c : cases) {
    register_for_redaction(c.text);
    if (c.entry) {
      EXPECT_TRUE(registered(*c.entry)) << c.text;
    }
  }
  // The loop checks accepted texts only. Refused ones are looked up here in trimmed form, the form
  // they would have been entered in.
  EXPECT_FALSE(registered("abc"));
  EXPECT_FALSE(registered("ab"));
  // The padded case above already entered this text, so a second registration must not add a
  // duplicate.
  register_for_redaction("reg-token-1");
  const auto all = logging::redaction_list().entries();
  EXPECT_EQ(std::count(all.begin(), all.end(), "reg-token-1"), 1);
}

TEST_F(SecretsFile, StoreFallsBackToAnOwnerOnlyFileAndNeverLogsTheToken) {
  // An in-memory file takes the console output, so the test can read back what was printed.
  const int console = ::memfd_create("console", 0);
  logging::set_console_fd(console);
  ASSERT_TRUE(store(file(), kPlexToken, "plex-secret-value"));
  ASSERT_TRUE(store(file(), kDuckdnsToken, "duck\"secret\\value"));
  // The console returns to stderr before the descriptor is closed below, or later log lines would
  // go to a closed descriptor.
  logging::set_console_fd(STDERR_FILENO);

  // The second store keeps the first key. The keys come out sorted, not in the order stored, and
  // the quote and backslash are escaped.
  EXPECT_EQ(test::Sandbox::read(file()),
            R"({"duckdns-token":"duck\"secret\\value","plex-token":"plex-secret-value"})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(registered("plex-secret-value"));

  const auto logged = logging::app_log().snapshot();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].level, log::Level::warn);
  EXPECT_EQ(logged[0].target, "secrets");
  EXPECT_EQ(logged[0].message,
            "OS credential store unavailable, storing secret in an owner-only file key=plex-token");
  // Seeking to the end yields the size for the buffer; pread then reads from offset 0 whatever the
  // file position is.
  std::string text(static_cast<std::size_t>(::lseek(console, 0, SEEK_END)), '\0');
  ::pread(console, text.data(), text.size(), 0);
  ::close(console);
  EXPECT_EQ(text.find("plex-secret-value"), std::string::npos) << text;
  for (const auto& e : logged) EXPECT_EQ(e.message.find("secret-value"), std::string::npos) << e.message;

  EXPECT_EQ(load(file(), kPlexToken), "plex-secret-value");
  EXPECT_EQ(load(file(), kJellyfinToken), std::nullopt);
}

TEST_F(SecretsFile, DeleteCleansTheFileAndRemovesItWhenEmpty) {
  // Deleting an absent secret succeeds and must not create the file or its folder as a side
  // effect.
  ASSERT_TRUE(delete_secret(file(), kJellyfinToken));  // exists nowhere
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file().parent_path()));
  ASSERT_TRUE(store(file(), kJellyfinToken, "jelly-key-1"));
  ASSERT_TRUE(store(file(), kPlexToken, "plex-key-1"));
  ASSERT_TRUE(delete_secret(file(), kJellyfinToken));
  EXPECT_EQ(test::Sandbox::read(file()), R"({"plex-token":"plex-key-1"})");
  // Taking out the last key removes the file instead of leaving an empty object.
  ASSERT_TRUE(delete_secret(file(), kPlexToken));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SecretsFile, DuckdnsVariableOverridesUnlessBlank) {
  ASSERT_TRUE(store(file(), kDuckdnsToken, "stored-duck"));
  struct Case {
    const char* value;
    std::string want;
  };
  // A blank value falls through to the stored token. A value with any text is returned exactly as
  // set, outer spaces included.
  for (const Case& c : {Case{"   ", "stored-duck"}, Case{"", "stored-duck"},
                        Case{"  env-duck-token ", "  env-duck-token "}}) {
    setenv(std::string(kDuckdnsTokenVariable).c_str(), c.value, 1);
    EXPECT_EQ(load(file(), kDuckdnsToken), c.want) << '"' << c.value << '"';
  }
  // Redaction gets the trimmed form, so the token is masked also where it appears without its
  // spaces.
  EXPECT_TRUE(registered("env-duck-token"));
  // Only the DuckDNS token has an override.
  ASSERT_TRUE(store(file(), kPlexToken, "plex-stored"));
  // The variable still holds the DuckDNS value here, so this load would show an override applied
  // to the wrong key.
  EXPECT_EQ(load(file(), kPlexToken), "plex-stored");
}

TEST_F(SecretsFile, AMalformedFileIsMovedAsideAndReadsAsEmpty) {
  // In order: an array instead of an object, a value that is not a string, text after the object,
  // and a byte order mark before it.
  for (const char* bad :
       {R"(["a"])", R"({"plex-token":5})", R"({"plex-token":"x"} trailing)", "\xEF\xBB\xBF{}"}) {
    box_.write("config/secrets.json", bad);
    const platform::ManualClock clock(platform::WallTime(std::chrono::seconds(1'760'000'000)));
    const FileRead read = read_file(file(), clock);
    EXPECT_TRUE(read.secrets.empty()) << bad;
    // A malformed file is not reported as a read error; the caller sees an empty store.
    EXPECT_TRUE(read.error.empty()) << bad;
    EXPECT_FALSE(fs::exists(file())) << bad;
    // Each round uses the same clock time, so what was moved aside is cleared before the next
    // round.
    for (const auto& e : fs::directory_iterator(file().parent_path())) fs::remove(e.path());
  }
  box_.write("config/secrets.json", R"({"a":"1","a":"2"})");
  // A repeated key is not malformed: the last value wins and the file stays readable.
  EXPECT_EQ(read_file(file()).secrets, (SecretMap{{"a", "2"}}));
}

TEST_F(SecretsFile, AFileThatCannotBeReadIsNeverOverwritten) {
  // Reading a folder as a file fails even for root, whom permission bits would not stop.
  fs::create_directories(file());  // a folder in its place: EISDIR
  auto r = store(file(), kPlexToken, "plex-tok-x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Is a directory (os error 21)"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(file()));
  // Unlike store, load gives no error for the same failure, only an absent value.
  EXPECT_EQ(load(file(), kPlexToken), std::nullopt);
}

TEST_F(SecretsFile, WriteErrorsComeFromTheAtomicWrite) {
  // A regular file stands where the parent folder should be, so creating that folder fails, and
  // the error must name it.
  box_.write("plain", "x");
  auto r = store(box_.path("plain/secrets.json"), kPlexToken, "plex-tok-y");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create " + box_.path("plain").string() + ": ")) << r.error();
}

}  // namespace
}  // namespace hostdesk::secrets
