/*
 * Checks how a page's command call becomes one answer: the name is looked up in a fixed table, the
 * body reads its JSON arguments, and a reply carries back a value or a refusal. No App or window
 * is involved. Commands that run as tasks are handed to a runner supplied by the test, a plain
 * vector, so the test decides when and in which order they run. Error texts are compared word for
 * word.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using hostdesk::commands::Args;
using hostdesk::commands::command_table;
using hostdesk::commands::Dispatcher;
using hostdesk::commands::Runs;
using hostdesk::platform::shell::Invoke;
using hostdesk::platform::shell::Reply;
using nlohmann::json;

namespace {

// The answered flag tells a call still waiting from a refused one, as ok is false in both.
struct Answer {
  bool answered = false;
  bool ok = false;
  std::string text;
};

// The reply writes through a reference, so the Answer must outlive every copy of it; even dropping
// the reply unanswered writes there.
Reply capture(Answer& a) {
  return Reply([&a](bool ok, std::string text) {
    a.answered = true;
    a.ok = ok;
    a.text = std::move(text);
  });
}

// Brings readers of different value types to one result type for the table below. An error passes
// through untouched and f is not called then.
template <class T, class F>
hostdesk::Result<json> as_json(hostdesk::Result<T> r, F f) {
  if (!r) return hostdesk::fail(r.error());
  return f(*r);
}

}  // namespace

// The set would swallow a repeated name while the two sums would still count it, so the three
// numbers check one another.
TEST(CommandTable, HoldsTheFiftyOneCommandsWithTheirRoads) {
  std::set<std::string_view> names;
  int at_once = 0, browser = 0;
  for (const auto& c : command_table()) {
    names.insert(c.name);
    // A bool adds 0 or 1, which makes this a count of the matching rows.
    at_once += c.runs == Runs::at_once;
    browser += c.browser;
  }
  EXPECT_EQ(names.size(), 51u);
  EXPECT_EQ(at_once, 19);
  EXPECT_EQ(browser, 49);
  // These two account for the whole difference between 51 names and 49 open to the browser.
  for (auto window_only : {"open_url", "open_in_browser"}) {
    EXPECT_FALSE(hostdesk::commands::find_command(window_only)->browser) << window_only;
  }
  const auto* browse = hostdesk::commands::find_command("jellyfin_browse");
  // Must be an ASSERT, because the checks after it index into args.
  ASSERT_EQ(browse->args.size(), 3u);
  EXPECT_EQ(browse->args[1].key, "start");
  EXPECT_EQ(browse->args[1].kind, hostdesk::commands::ArgKind::u32);
}

// Every reader against the JSON forms it must accept or refuse, with the
// exact rejection text the page sees.
TEST(CommandArgs, ReadersAcceptAndRefuseByTheRules) {
  enum class Read { text, optional_text, boolean, u32 };
  struct Case {
    const char* what;
    Read read;
    const char* args;          // JSON text; "bytes" for a raw byte payload
    const char* expect_value;  // the value read, as JSON text, or nullptr for an error
    const char* expect_error;
  };
  const Case cases[] = {
      {"text", Read::text, R"({"k":"abc","extra":1})", R"("abc")", nullptr},
      {"text missing", Read::text, R"({})", nullptr,
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {"text from a number", Read::text, R"({"k":5})", nullptr,
       "invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string"},
      {"text from null", Read::text, R"({"k":null})", nullptr,
       "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
      {"arguments not an object", Read::text, R"(["k"])", nullptr,
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {"bytes payload", Read::text, "bytes", nullptr,
       "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC call used a "
       "bytes "
       "payload"},
      {"optional text absent", Read::optional_text, R"({})", "null", nullptr},
      {"optional text null", Read::optional_text, R"({"k":null})", "null", nullptr},
      {"optional text empty", Read::optional_text, R"({"k":""})", R"("")", nullptr},
      {"optional text from a map", Read::optional_text, R"({"k":{}})", nullptr,
       "invalid args `k` for command `cmd`: invalid type: map, expected a string"},
      {"boolean", Read::boolean, R"({"k":false})", "false", nullptr},
      {"boolean from the word", Read::boolean, R"({"k":"true"})", nullptr,
       "invalid args `k` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {"u32 zero", Read::u32, R"({"k":0})", "0", nullptr},
      {"u32 largest", Read::u32, R"({"k":4294967295})", "4294967295", nullptr},
      {"u32 too large", Read::u32, R"({"k":4294967296})", nullptr,
       "invalid args `k` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", Read::u32, R"({"k":-1})", nullptr,
       "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u32"},
      {"u32 fraction", Read::u32, R"({"k":1.5})", nullptr,
       "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected u32"},
      {"u32 exponent", Read::u32, R"({"k":1e3})", nullptr,
       "invalid args `k` for command `cmd`: invalid type: floating point `1000.0`, expected u32"},
      {"u32 from a list", Read::u32, R"({"k":[1]})", nullptr,
       "invalid args `k` for command `cmd`: invalid type: sequence, expected u32"},
  };
  for (const auto& c : cases) {
    // The word is a marker and not JSON, so it has to be caught before json::parse, which would
    // throw on it. Such a call carries null and the flag instead.
    const bool bytes = std::string_view(c.args) == "bytes";
    Args args("cmd", bytes ? json(nullptr) : json::parse(c.args), bytes);
    hostdesk::Result<json> got;
    switch (c.read) {
      case Read::text:
        got = as_json(args.text("k"), [](auto v) { return json(v); });
        break;
      case Read::optional_text:
        // An absent or null argument becomes JSON null and an empty string stays "", so the table
        // can tell the two apart.
        got = as_json(args.optional_text("k"), [](auto v) { return v ? json(*v) : json(nullptr); });
        break;
      case Read::boolean:
        got = as_json(args.boolean("k"), [](auto v) { return json(v); });
        break;
      case Read::u32:
        got = as_json(args.u32("k"), [](auto v) { return json(v); });
        break;
    }
    if (c.expect_value != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      // Both sides are compared as parsed values, so spacing in the expected text does not count.
      EXPECT_EQ(*got, json::parse(c.expect_value)) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), c.expect_error) << c.what;
    }
  }
}

TEST(Dispatcher, RoutesByExactNameAndRunsTaskCommandsOnTheRunner) {
  std::vector<std::function<void()>> tasks;
  Dispatcher d([&tasks](std::function<void()> t) { tasks.push_back(std::move(t)); });
  int approve_calls = 0;
  // A name is accepted here only if the table holds it, which is why not_a_command is turned down
  // below. The counter sits behind the argument check, so it counts only calls that got a usable
  // fingerprint.
  ASSERT_TRUE(d.add("syncplay_device_approve", [&](const Args& a, Reply r) {
    auto fp = a.text("fingerprint");
    if (!fp) return r.reject(fp.error());
    ++approve_calls;
    r.resolve(*fp);
  }));
  ASSERT_TRUE(d.add("set_autostart", [](const Args& a, Reply r) {
    auto on = a.boolean("enabled");
    on ? r.resolve(*on) : r.reject(on.error());
  }));
  EXPECT_FALSE(d.add("not_a_command", [](const Args&, Reply) {}));

  struct Call {
    const char* name;
    const char* args;
    bool ok;
    const char* text;
  };
  const Call calls[] = {
      {"get_State", "{}", false, "Command get_State not found"},
      {"get_state", "{}", false, "Command get_state not found"},  // in the table, no body yet
      {"syncplay_device_approve", "{}", false,
       "invalid args `fingerprint` for command `syncplay_device_approve`: command syncplay_device_approve "
       "missing "
       "required key fingerprint"},
      {"syncplay_device_approve", R"({"fingerprint":"ab","other":[1]})", true, R"("ab")"},
  };
  for (const auto& c : calls) {
    Answer a;
    d.invoke(Invoke{c.name, json::parse(c.args)}, capture(a));
    ASSERT_TRUE(a.answered) << c.name << " runs at once";
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
  EXPECT_EQ(approve_calls, 1) << "an argument error never reaches the body";
  // The calls so far were unknown, without a body or marked to run at once, and none of these may
  // reach the runner.
  EXPECT_TRUE(tasks.empty());

  // A task command stays pending until its task runs; several may be in flight.
  Answer first, second;
  // The wrong argument type is found by the body itself, so even this refusal waits for the task.
  d.invoke(Invoke{"set_autostart", json{{"enabled", "yes"}}}, capture(first));
  d.invoke(Invoke{"set_autostart", json{{"enabled", true}}}, capture(second));
  EXPECT_FALSE(first.answered);
  ASSERT_EQ(tasks.size(), 2u);
  // Running the later task first shows that each task holds its own arguments and reply.
  tasks[1]();
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.text, "true");
  tasks[0]();
  EXPECT_EQ(
      first.text,
      "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean");
}

TEST(Reply, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  Answer a;
  {
    Reply r = capture(a);
    Reply copy = r;
    // Copies share one answer. The first call settles it as null, and the reject on the other copy
    // is ignored.
    copy.resolve_null();
    r.reject("late");
  }
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");

  // The inner braces end the reply's life without an answer, which must count as a refusal so that
  // no caller waits forever.
  Answer dropped;
  { Reply r = capture(dropped); }
  EXPECT_TRUE(dropped.answered);
  EXPECT_FALSE(dropped.ok);
}
