// "settings.json" on disk: first start, a file that cannot be understood
// (kept aside, never overwritten), one that cannot be read (left alone).
#include "config/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logging/app_log.h"
#include "support/sandbox.h"

namespace hostdesk::config {
namespace {

namespace fs = std::filesystem;

TEST(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  test::Sandbox box(false);
  auto loaded = read_settings_file(box.path("config/settings.json"));
  EXPECT_EQ(loaded.source, SettingsSource::missing);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_TRUE(loaded.error.empty());
  // Reading must not even create the folder; that is left to the first write.
  EXPECT_FALSE(fs::exists(box.path("config")));
}

TEST(SettingsFile, WrittenRecordReadsBackOwnerOnly) {
  test::Sandbox box(false);
  Settings s;
  s.syncplay.password = "pw";
  // The record has a password and an access mode that is not the plain password one. Both must
  // come back as they are, because the file holds the access key and the migration of older files
  // then stays out of it.
  s.syncplay.access = AccessMode::approved;
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  // A list that is set differs from one that is unset, so the comparison below also covers the
  // optional around it.
  s.plex.shared_sections = std::vector<std::string>{"1", "4"};
  // The "config" folder does not exist yet, so the write has to create it.
  ASSERT_TRUE(write_settings_file(box.path("config/settings.json"), s));
  struct stat st {};
  ASSERT_EQ(::stat(box.path("config/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This call takes the folder, not the file, and adds the file name itself.
  EXPECT_EQ(load_settings(box.path("config")), s);
}

TEST(SettingsFile, AFileThatDoesNotParseIsMovedAsideNotLost) {
  test::Sandbox box(false);
  // The clock stands still, which makes the suffix of the kept copy predictable and lets the
  // second part of the test provoke a clash of names.
  const platform::ManualClock clock(platform::WallTime(std::chrono::seconds(1'750'000'000)));
  // The port is above 65535, so one bad number rejects the document, while the password shows
  // whether the user's text survives.
  const std::string broken = R"({"syncplay":{"port":70000,"password":"keep me"}})";
  const fs::path file = box.write("c/settings.json", broken);
  ::chmod(file.c_str(), 0644);

  // The log is shared by the whole process. Clearing it leaves just the records of the read below
  // to be counted.
  logging::app_log().clear();
  auto loaded = read_settings_file(file, clock);
  EXPECT_EQ(loaded.source, SettingsSource::moved_aside);
  const auto logged = logging::app_log().snapshot();
  // The test stops here on a wrong count, because the lines below index both records.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, log::Level::warn);
  EXPECT_EQ(logged[0].target, "config");
  EXPECT_EQ(logged[0].message, "settings file unreadable, using defaults error=" + loaded.error);
  EXPECT_EQ(logged[1].level, log::Level::warn);
  EXPECT_TRUE(logged[1].message.starts_with("moved the unreadable file aside path=")) << logged[1].message;
  EXPECT_EQ(loaded.settings, Settings{});
  // The error names the key at fault, and the same text has gone to the log above.
  EXPECT_NE(loaded.error.find("syncplay.port"), std::string::npos) << loaded.error;
  const fs::path aside = box.path("c/settings.json.corrupt-1750000000");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(test::Sandbox::read(aside), broken);
  struct stat st {};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  // The original had mode 0644. The copy still holds a password, so it is narrowed to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second broken file in the same second keeps the first copy.
  box.write("c/settings.json", "\xEF\xBB\xBF{}");
  // The mark before the braces makes this text invalid too. The clock has not moved, so the name
  // ending in 1750000000 is taken and the new copy gets "-2" added.
  EXPECT_EQ(read_settings_file(file, clock).source, SettingsSource::moved_aside);
  EXPECT_EQ(test::Sandbox::read(aside), broken);
  EXPECT_EQ(test::Sandbox::read(box.path("c/settings.json.corrupt-1750000000-2")), "\xEF\xBB\xBF{}");
}

TEST(SettingsFile, InvalidUtf8IsKeptAsideToo) {
  test::Sandbox box(false);
  const platform::ManualClock clock(platform::WallTime(std::chrono::seconds(42)));
  // The part before the last byte is a valid document, so only that stray byte can be the reason
  // for the rejection.
  const fs::path file = box.write("settings.json", "{\"syncplay\":{}}\xFF");
  EXPECT_EQ(read_settings_file(file, clock).source, SettingsSource::moved_aside);
  EXPECT_TRUE(fs::exists(box.path("settings.json.corrupt-42")));
}

TEST(SettingsFile, AReadErrorLeavesTheFileWhereItIs) {
  test::Sandbox box(false);
  // A folder in the file's place cannot be read (EISDIR) and is not a broken
  // document: it stays.
  fs::create_directories(box.path("settings.json"));
  auto loaded = read_settings_file(box.path("settings.json"));
  // A failed read says nothing about the content, so this result is kept apart from moved_aside
  // and the caller can tell the two cases from each other.
  EXPECT_EQ(loaded.source, SettingsSource::unreadable);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_NE(loaded.error.find("Is a directory (os error 21)"), std::string::npos) << loaded.error;
  EXPECT_TRUE(fs::is_directory(box.path("settings.json")));
  // One entry in the sandbox means that no copy was made next to the folder and nothing new was
  // written.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.root()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace hostdesk::config
