// One event's way: the console line, the in-app entry, the sink.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "logging/app_log.h"
#include "logging/console.h"
#include "logging/filter.h"
#include "logging/log.h"
#include "logging/redaction.h"
#include "logging/setup.h"

namespace hostdesk::logging {
namespace {

// Captures the console in a memory file and steps the entries' clock.
class LogPipeline : public ::testing::Test {
 protected:
  // The ring, filter, clock and console descriptor outlive a single test, so each is set here
  // anew. Sequence numbers are not reset, which is why the tests compare them only with one
  // another.
  void SetUp() override {
    fd_ = ::memfd_create("console", 0);
    ASSERT_GE(fd_, 0);
    set_console_fd(fd_);
    set_log_clock(clock_);
    set_filter(Filter::default_filter());
    app_log().clear();
  }
  // The console has to leave fd_ before it is closed, or later lines would go to a dead or reused
  // descriptor. The clock goes back because clock_ ends with the fixture, and the sink is removed
  // because it may refer to local variables of a test.
  void TearDown() override {
    set_console_fd(STDERR_FILENO);
    set_log_clock(platform::system_clock());
    detail::reset_sink_for_tests();
    ::close(fd_);
  }
  std::string console() const {
    // Seeking to the end gives the size and leaves the offset where the next line is to be
    // written; pread then reads from 0 without moving it. Reading in the middle of a test thus
    // does not disturb later output.
    std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    ::pread(fd_, out.data(), out.size(), 0);
    return out;
  }
  std::vector<LogEntry> entries() const { return app_log().snapshot(); }

  int fd_ = -1;
  // Stands still until a test advances it. The value is in milliseconds and appears on the console
  // as 2023-11-14T22:13:20.123000Z.
  platform::ManualClock clock_{platform::WallTime(std::chrono::milliseconds(1'700'000'000'123))};
};

TEST_F(LogPipeline, EntryCarriesShortTargetTextAndWallTime) {
  log::warn(
      "secrets", "OS credential store unavailable, storing secret in an owner-only file",
      {{"key", "plex-token"}, {"port", 8999}, {"ratio", 1.0}, {"ok", true}, {"name", log::quoted("a b")}});
  // With no target of its own, the event is filed under the bare "corvanithhostdesk_lib".
  log::info("", "at the root");
  auto got = entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "secrets");
  EXPECT_EQ(got[0].level, log::Level::warn);
  EXPECT_EQ(got[0].time, 1'700'000'000'123);
  EXPECT_EQ(got[0].message,
            "OS credential store unavailable, storing secret in an owner-only file key=plex-token port=8999 "
            "ratio=1.0 ok=true name=\"a b\"");
  EXPECT_EQ(got[1].target, "corvanithhostdesk_lib");
  EXPECT_EQ(got[1].seq, got[0].seq + 1);
  const std::string line = console();
  EXPECT_NE(line.find("2023-11-14T22:13:20.123000Z  WARN corvanithhostdesk_lib::secrets: OS credential"),
            std::string::npos)
      << line;
}

TEST_F(LogPipeline, JsonFormIsCompactInFixedOrder) {
  LogEntry e{7, 1234, log::Level::error, "web", "say \"hi\"\n\x01 é"};
  EXPECT_EQ(e.json(),
            R"({"seq":7,"time":1234,"level":"error","target":"web","message":"say \"hi\"\n\u0001 é"})");
  // A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD, so the JSON stays valid
  // UTF-8.
  LogEntry bad{1, 0, log::Level::info, "t", "\xFF"};
  EXPECT_EQ(bad.json(),
            "{\"seq\":1,\"time\":0,\"level\":\"info\",\"target\":\"t\",\"message\":\"\xEF\xBF\xBD\"}");
}

// A target counts as this program's own if it starts with the 17 characters "corvanithhostdesk",
// so "corvanithhostdesk_other" is kept at info and the name one character shorter is not.
// write_external takes the target as it is, without the program's prefix.
TEST_F(LogPipeline, OtherComponentsAreKeptOnlyAtWarnAndError) {
  struct Case {
    log::Level level;
    const char* target;
    bool kept;
  };
  const std::vector<Case> cases = {
      {log::Level::info, "hyper", false},
      {log::Level::warn, "hyper", true},
      {log::Level::error, "gtk", true},
      {log::Level::info, "corvanithhostdesk", true},  // 17 characters
      {log::Level::info, "corvanithhostdes", false},  // 16
      {log::Level::info, "corvanithhostdesk_other", true},
  };
  for (const auto& c : cases) {
    app_log().clear();
    log::write_external(c.level, c.target, "event");
    EXPECT_EQ(entries().size(), c.kept ? 1u : 0u) << c.target;
  }
  // Both reached the console (the filter passes info from everyone).
  EXPECT_NE(console().find(" INFO hyper: event"), std::string::npos);
  // This program's debug events are kept whenever the filter passes them.
  app_log().clear();
  // The default filter passes debug but not trace for this program, so one of these two events is
  // left.
  log::debug("config", "debug line");
  log::trace("config", "trace line");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].message, "debug line");
}

// One secret lies inside the other. Replacing just the inner one would leave "tok-outer-"
// readable, which the search for "tok-" would catch. The fixture does not reset redaction_list(),
// so new secrets here should not occur in the texts other tests expect.
TEST_F(LogPipeline, SecretsAreRedactedOnTheConsoleAndInTheRing) {
  redaction_list().add("tok-outer-INNER-9");
  redaction_list().add("INNER");
  log::info("secrets", "token tok-outer-INNER-9 in the message", {{"error", "server said INNER"}});
  const auto got = entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "token <redacted> in the message error=server said <redacted>");
  const std::string line = console();
  EXPECT_EQ(line.find("INNER"), std::string::npos) << line;
  EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
  EXPECT_NE(line.find("error=server said <redacted>\n"), std::string::npos) << line;
}

TEST_F(LogPipeline, ControlCharactersAreEscapedOnTheConsoleOnly) {
  // The secret holds a real newline, so it has to be matched before the console escapes control
  // characters; after escaping, the text would no longer equal the registered one.
  redaction_list().add("line\nbreak-secret");
  log::warn("web", "request",
            {{"user", "eve\n2026-01-01T00:00:00Z ERROR forged"},
             {"k", "line\nbreak-secret"},
             {"esc", "\x1b[31mred"}});
  const std::string line = console();
  // The one newline is the end of the line itself, so a user name with a line break cannot start a
  // second, forged log line.
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_NE(line.find("user=eve\\n2026-01-01T00:00:00Z ERROR forged k=<redacted> esc=\\x1b[31mred\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(entries().back().message,
            "request user=eve\n2026-01-01T00:00:00Z ERROR forged k=<redacted> esc=\x1b[31mred");
}

TEST_F(LogPipeline, InvalidUtf8BecomesReplacementCharacters) {
  // The result counts the bytes handed in, 4 + 2 + 4 + 1 = 11, although the replacement makes the
  // output two bytes longer. Only C3 is replaced; the 28 after it is a valid "(" and stays.
  EXPECT_EQ(RedactingStderr::write("bad \xC3\x28 end\n"), 11u);
  log::info("x", "field", {{"bytes", "\xFF\xFE"}});
  const std::string line = console();
  EXPECT_TRUE(line.starts_with("bad \xEF\xBF\xBD( end\n")) << line;
  EXPECT_EQ(entries().back().message, "field bytes=\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(LogPipeline, RingKeepsTheLast2000WithRisingSeq) {
  // Sequence numbers run on from earlier tests, so a probe event finds out where this one starts.
  const std::uint64_t first = [] {
    log::info("x", "probe");
    return app_log().snapshot().back().seq;
  }();
  for (int i = 0; i < 2001; ++i) log::info("x", "event", {{"i", i}});
  auto got = entries();
  ASSERT_EQ(got.size(), kLogRingCapacity);
  // The probe and 2001 events make 2002 entries for 2000 places, so the probe and i=0 fall out and
  // i=1, numbered first + 2, is the oldest left.
  EXPECT_EQ(got.front().seq, first + 2);
  EXPECT_EQ(got.back().seq, first + 2001);
  EXPECT_EQ(got.back().message, "event i=2000");
  app_log().clear();
  EXPECT_TRUE(entries().empty());
  log::info("x", "after clear");
  // clear() empties the ring but does not restart the numbering.
  EXPECT_EQ(entries().at(0).seq, first + 2002);
}

// Number and time have to be taken in one step. Otherwise a thread could read the clock, be
// overtaken, and then store an older time under a higher number. The 8 * 200 = 1600 entries fit
// into the ring, so none is pushed out.
TEST_F(LogPipeline, SeqAndTimeRiseTogetherAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        clock_.advance(std::chrono::milliseconds(1));
        log::info("x", "tick");
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto got = entries();
  ASSERT_EQ(got.size(), 1600u);
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].seq, got[i - 1].seq + 1);
    // Equal times are allowed: two threads can both advance the clock before either of them logs.
    ASSERT_GE(got[i].time, got[i - 1].time);
  }
}

TEST_F(LogPipeline, SinkGetsEachEntryOnceAndCannotRecurse) {
  std::vector<std::string> forwarded;
  ASSERT_TRUE(install_log_sink([&](const LogEntry& e) {
    forwarded.push_back(e.message);
    // This event comes from inside the sink. Forwarding it would call the sink again without end,
    // so it goes to the ring alone.
    log::info("shell", "logged while forwarding");  // kept, not forwarded
  }));
  EXPECT_FALSE(install_log_sink([](const LogEntry&) { FAIL() << "second sink must be dropped"; }));
  log::info("x", "one");
  EXPECT_EQ(forwarded, std::vector<std::string>{"one"});
  const auto got = entries();
  // "one" is stored before the sink runs, so the nested event comes second.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].message, "logged while forwarding");
}

TEST_F(LogPipeline, FilterFromTheVariableGovernsEveryOutput) {
  // Replaces the default filter from SetUp, which the next test's SetUp puts back.
  set_filter(filter_from_variable("warn"));
  log::info("config", "hidden");
  log::warn("config", "shown");
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(console().find("hidden"), std::string::npos);
  EXPECT_FALSE(log::enabled(log::Level::info, "config"));
}

}  // namespace
}  // namespace hostdesk::logging
