/*
 * Pins the text boundary between the page and the program. Messages from the page are parsed into
 * a ready, invoke or clipboard message, and replies and events are turned into JSON or script for
 * the way back. A queue holds events until the page reports ready, and request paths are resolved
 * to embedded content. All of it runs here without a window.
 */
#include <gtest/gtest.h>

#include "platform/shell/page_bridge.h"

namespace shell = hostdesk::platform::shell;
using nlohmann::json;

TEST(ShellBridge, PageMessages) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
    // Null in a row that parses means a ready message is expected; the clipboard row leaves it
    // empty.
    const char* command;
    // JSON text for an invoke, compared after parsing so that spacing does not matter; for a
    // clipboard message it is the bare text.
    const char* args;
    bool bytes;
  };
  // Arguments left out become an empty object, except with bytes set, where they are null. Cut-off
  // JSON gives the same error as JSON that is not an object.
  const Case cases[] = {
      {R"({"kind":"ready"})", nullptr, nullptr, nullptr, false},
      {R"({"kind":"invoke","cmd":"get_state","args":{"a":1}})", nullptr, "get_state", R"({"a":1})", false},
      {R"({"kind":"invoke","cmd":"get_state"})", nullptr, "get_state", "{}", false},
      {R"({"kind":"invoke","cmd":"x","args":[1,2]})", nullptr, "x", "[1,2]", false},
      {R"({"kind":"invoke","cmd":"x","bytes":true})", nullptr, "x", "null", true},
      {R"({"kind":"clipboard","text":"host:8999"})", nullptr, "", "host:8999", false},
      {R"({"kind":"invoke"})", "the bridge message names no command", nullptr, nullptr, false},
      {R"({"kind":"clipboard"})", "the clipboard message holds no text", nullptr, nullptr, false},
      {R"({"kind":"other"})", "unknown bridge message kind", nullptr, nullptr, false},
      {R"([1])", "the bridge message is not a JSON object", nullptr, nullptr, false},
      {R"({"kind":)", "the bridge message is not a JSON object", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    auto m = shell::parse_page_message(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    if (c.command == nullptr) {
      EXPECT_TRUE(std::holds_alternative<shell::ReadyMessage>(*m));
      continue;
    }
    if (auto* clip = std::get_if<shell::ClipboardMessage>(&*m)) {
      EXPECT_EQ(clip->text, c.args);
      continue;
    }
    const auto& call = std::get<shell::Invoke>(*m);
    EXPECT_EQ(call.command, c.command);
    EXPECT_EQ(call.args, json::parse(c.args)) << c.text;
    EXPECT_EQ(call.bytes_payload, c.bytes);
  }
}

TEST(ShellBridge, RepliesAndEventsReachThePageAsData) {
  // A successful reply embeds its text as JSON, a failed one embeds it as a string. Both sides are
  // parsed first, so key order is free.
  EXPECT_EQ(json::parse(shell::reply_envelope(true, R"({"a":[1]})")),
            json::parse(R"({"ok":true,"value":{"a":[1]}})"));
  EXPECT_EQ(json::parse(shell::reply_envelope(false, "bad \"x\"\n")),
            json::parse(R"({"ok":false,"error":"bad \"x\"\n"})"));
  // A payload that would end a string or the call stays inside one string literal.
  const std::string hostile = R"({"m":"\"));alert(1);//</script>"})";
  // The payload is already JSON text and is dumped once more as a string, which JSON.parse turns
  // back into the object. The leading check makes the script do nothing on a page without the
  // bridge object.
  EXPECT_EQ(
      shell::event_script("log", hostile),
      "window.__hostdesk && window.__hostdesk._emit(\"log\", JSON.parse(" + json(hostile).dump() + "));");
}

TEST(ShellBridge, EventsWaitForThePageAndAreBounded) {
  shell::EventQueue q;
  // An empty result means the event was queued. Once the page is ready, push hands the event
  // straight back for delivery.
  EXPECT_FALSE(q.push({"status", "1"}));
  EXPECT_FALSE(q.push({"log", "2"}));
  auto queued = q.mark_ready();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].event, "status");
  EXPECT_EQ(queued[1].payload_json, "2");
  auto now = q.push({"status", "3"});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->payload_json, "3");

  // A reload: events wait again until the new page reports ready.
  q.mark_not_ready();
  // With a limit of N, the numbers 0 to N+2 are pushed. The three oldest, 0, 1 and 2, fall out, so
  // the front is 3 and the back is N+2.
  for (std::size_t i = 0; i < shell::EventQueue::kMaxQueuedEvents + 3; ++i)
    q.push({"log", std::to_string(i)});
  EXPECT_EQ(q.queued(), shell::EventQueue::kMaxQueuedEvents);
  queued = q.mark_ready();
  EXPECT_EQ(queued.front().payload_json, "3") << "the oldest are dropped";
  EXPECT_EQ(queued.back().payload_json, std::to_string(shell::EventQueue::kMaxQueuedEvents + 2));
}

TEST(ShellBridge, SchemeServesTheEmbeddedPage) {
  // The query string plays no part in the lookup, and a path without a file extension, such as
  // /dashboard, gets the page as well.
  for (const char* path : {"/", "/index.html", "/index.html?x=1", "/dashboard"}) {
    auto a = shell::resolve_asset(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.mime, "text/html; charset=utf-8") << path;
    EXPECT_NE(a.body.find("<html"), std::string_view::npos) << path;
  }
  // A missing script or style sheet gives 404 and is not answered with the page.
  EXPECT_EQ(shell::resolve_asset("/missing.js").status, 404);
  EXPECT_EQ(shell::resolve_asset("/assets/missing.css").status, 404);
}
