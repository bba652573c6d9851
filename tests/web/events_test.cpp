// The event stream over real sockets and its step function: framing, order,
// keep-alive on a stepped clock, resync after lagging, and the end when the
// panel stops, with what was queued before the stop still delivered.

#include "web/events.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "logging/app_log.h"
#include "orchestrator/status.h"
#include "panel_fixture.h"
#include "platform/clock.h"
#include "platform/http/sse.h"
#include "stream_client.h"
#include "support/wait_for.h"

namespace web = hostdesk::web;
namespace asio = boost::asio;
using hostdesk::test::StreamClient;
using hostdesk::test::wait_for;
using namespace std::chrono_literals;

namespace {

// One step of `stream` on a strand, as a connection runs it.
std::future<std::optional<hostdesk::platform::http::SseEvent>> start_next(hostdesk::platform::Runtime& rt,
                                                                          web::EventStream& stream) {
  return asio::co_spawn(asio::make_strand(rt.executor()), web::event_stream_next(stream), asio::use_future);
}

std::optional<hostdesk::platform::http::SseEvent> next_of(hostdesk::platform::Runtime& rt,
                                                          web::EventStream& stream) {
  auto f = start_next(rt, stream);
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the step did not finish");
  return f.get();
}

hostdesk::logging::LogEntry entry(std::uint64_t seq) {
  hostdesk::logging::LogEntry e;
  e.seq = seq;
  e.time = 1700000000000;
  e.target = "web";
  e.message = "line " + std::to_string(seq);
  return e;
}

std::string log_event(std::uint64_t seq) { return "event: log\ndata: " + entry(seq).json() + "\n\n"; }

std::string status_event(const hostdesk::orchestrator::StateSnapshot& s) {
  return "event: status\ndata: " + s.json_text() + "\n\n";
}

class EventStreamTest : public hostdesk::test::PanelTest {
 protected:
  void TearDown() override {
    PanelTest::TearDown();
    web::hub().clock.store(&hostdesk::platform::system_clock());
  }

  std::unique_ptr<StreamClient> open_stream(std::uint16_t port, const std::string& cookie) {
    return hostdesk::test::open_event_stream(port, cookie);
  }

  hostdesk::platform::ManualClock clock_;
};

TEST_F(EventStreamTest, StatusAndLogArriveFramedAndInOrder) {
  const auto port = start_panel();
  const auto cookie = sign_in(port);
  auto stream = open_stream(port, cookie);
  EXPECT_NE(stream->head().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(stream->head().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(stream->head().find("Cache-Control: no-cache\r\n"), std::string::npos);

  const hostdesk::orchestrator::StateSnapshot snap;
  web::broadcast_status(snap);
  web::publish_log(entry(7));
  ASSERT_TRUE(stream->read_until_contains(log_event(7))) << stream->raw().substr(0, 400);
  EXPECT_EQ(stream->body(), status_event(snap) + log_event(7));

  // A second browser subscribed now sees only what comes after.
  auto later = open_stream(port, cookie);
  web::publish_log(entry(8));
  ASSERT_TRUE(later->read_until_contains(log_event(8)));
  EXPECT_EQ(later->body(), log_event(8));
  ASSERT_TRUE(stream->read_until_contains(log_event(8)));
}

TEST_F(EventStreamTest, JsonIsBuiltOncePerPublicationAndNotAtAllWithoutListeners) {
  const auto port = start_panel();
  ASSERT_EQ(web::hub().events.receiver_count(), 0u);
  const auto before = web::hub().serialised.load();
  web::broadcast_status(hostdesk::orchestrator::StateSnapshot{});
  web::publish_log(entry(1));
  EXPECT_EQ(web::hub().serialised.load(), before);

  // Two open streams share the one text each publication builds.
  const auto cookie = sign_in(port);
  auto a = open_stream(port, cookie);
  auto b = open_stream(port, cookie);
  web::publish_log(entry(2));
  for (auto* s : {a.get(), b.get()}) ASSERT_TRUE(s->read_until_contains(log_event(2)));
  EXPECT_EQ(web::hub().serialised.load(), before + 1);
}

// The step function on a receiver of its own: more than the channel holds is
// a resync, then the oldest message still held; exactly what it holds is not.
TEST_F(EventStreamTest, AReceiverThatLagsIsToldToResyncAndGoesOn) {
  const struct {
    int sent;
    bool resync;
    int first;  // the first message read after any resync
  } cases[] = {
      {static_cast<int>(web::kEventCapacity), false, 0},
      {static_cast<int>(web::kEventCapacity) + 1, true, 1},
      {600, true, 600 - static_cast<int>(web::kEventCapacity)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    web::StopSignal stop(false);
    web::EventStream stream{web::hub().events.subscribe(), stop.subscribe(), {}};
    for (int i = 0; i < c.sent; ++i) web::hub().events.send(web::PanelEvent{"log", std::to_string(i)});
    auto next = [&] { return next_of(rt_, stream); };
    auto got = next();
    ASSERT_TRUE(got);
    if (c.resync) {
      EXPECT_EQ(hostdesk::platform::http::format_sse(*got), "event: resync\ndata:\n\n");
      got = next();
      ASSERT_TRUE(got);
    }
    EXPECT_EQ(got->event, "log");
    EXPECT_EQ(got->data, std::to_string(c.first));
    got = next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, std::to_string(c.first + 1));
  }
}

TEST_F(EventStreamTest, ASlowBrowserGetsResyncOverTheWire) {
  const auto port = start_panel();
  auto stream = open_stream(port, sign_in(port));
  // Far more than the socket buffers and the channel hold while the client reads nothing.
  const std::string filler(2048, 'x');
  for (int i = 0; i < 20000; ++i) web::hub().events.send(web::PanelEvent{"log", filler});
  web::hub().events.send(web::PanelEvent{"log", "last"});
  ASSERT_TRUE(stream->read_until(
      [](const std::string& d) { return d.ends_with("event: log\ndata: last\n\n"); }, 30s));
  // Every event is whole: a log line or a resync; the stream goes on with
  // log lines after a resync (more than one resync when it lagged again).
  const std::string log = "event: log\ndata: " + filler + "\n\n";
  const std::string resync = "event: resync\ndata:\n\n";
  std::string_view rest = stream->body();
  int resyncs = 0;
  bool log_after_resync = false;
  while (rest != "event: log\ndata: last\n\n") {
    if (rest.starts_with(resync)) {
      ++resyncs;
      rest.remove_prefix(resync.size());
    } else {
      ASSERT_TRUE(rest.starts_with(log)) << rest.substr(0, 80);
      log_after_resync |= resyncs > 0;
      rest.remove_prefix(log.size());
    }
  }
  EXPECT_GE(resyncs, 1);
  EXPECT_TRUE(log_after_resync);
}

// Messages a stream still has queued when the stop comes go out first; a
// stream parked in its wait gets the last one even when the stop wakes it
// in the same moment.
TEST_F(EventStreamTest, WhatWasSentBeforeTheStopGoesOutThenTheStreamEnds) {
  {
    web::StopSignal stop(false);
    web::EventStream stream{web::hub().events.subscribe(), stop.subscribe(), {}};
    for (int i = 0; i < 3; ++i) web::hub().events.send(web::PanelEvent{"log", std::to_string(i)});
    stop.set(true);
    for (int i = 0; i < 3; ++i) {
      auto got = next_of(rt_, stream);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, std::to_string(i));
    }
    EXPECT_FALSE(next_of(rt_, stream));
  }
  {
    // The marker of the panel's stop ends the stream there, stop seen or not.
    web::StopSignal stop(false);
    web::EventStream stream{web::hub().events.subscribe(), stop.subscribe(), {}};
    web::hub().events.send(web::PanelEvent{"status", "final"});
    web::hub().events.send(web::PanelEvent{web::kEndOfRun, ""});
    web::hub().events.send(web::PanelEvent{"log", "after the stop"});
    auto got = next_of(rt_, stream);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, std::optional<std::string>("final"));
    EXPECT_FALSE(next_of(rt_, stream));
  }
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    web::StopSignal stop(false);
    web::EventStream stream{web::hub().events.subscribe(), stop.subscribe(), {}};
    auto pending = start_next(rt_, stream);
    // Give the step a moment to park on both waits (either way the message must come).
    for (int i = 0; i < round % 4; ++i) std::this_thread::yield();
    web::hub().events.send(web::PanelEvent{"status", "final"});
    stop.set(true);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto got = pending.get();
    ASSERT_TRUE(got) << "the last message was lost with the stop";
    EXPECT_EQ(got->data, std::optional<std::string>("final"));
    EXPECT_FALSE(next_of(rt_, stream));
  }
}

TEST_F(EventStreamTest, StreamsEndWhenBrowserAccessIsSwitchedOff) {
  const auto port = start_panel();
  const auto cookie = sign_in(port);
  auto a = open_stream(port, cookie);
  auto b = open_stream(port, cookie);
  stop_panel();
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(s->read_to_close());
    EXPECT_TRUE(s->body_ended());
    EXPECT_EQ(s->body(), "");
  }
  EXPECT_TRUE(wait_for([] { return web::hub().events.receiver_count() == 0; }));
  EXPECT_TRUE(wait_for([] { return web::hub().servers.count() == 0; }));
}

// The final status pushed right before the switch-off reaches every open
// stream as its last event, whatever the timing; many runs so that the stop
// lands at different points of the streams' work.
TEST_F(EventStreamTest, TheLastStatusBeforeTheSwitchOffReachesOpenStreams) {
  hostdesk::orchestrator::StateSnapshot off;
  off.settings.browser.enabled = false;
  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE(run);
    const auto port = start_panel();
    const auto cookie = sign_in(port);
    auto a = open_stream(port, cookie);
    auto b = open_stream(port, cookie);
    // Some traffic so that the status may queue behind other messages.
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(run % 5); ++i) web::publish_log(entry(i));
    web::broadcast_status(off);
    stop_panel();
    // What is published after the stop (the log line of the stop itself)
    // does not follow the final status.
    web::publish_log(entry(99));
    for (auto* s : {a.get(), b.get()}) {
      ASSERT_TRUE(s->read_to_close());
      EXPECT_TRUE(s->body_ended());
      EXPECT_TRUE(s->body().ends_with(status_event(off))) << s->body().substr(0, 300);
    }
    ASSERT_TRUE(wait_for([] { return web::hub().servers.count() == 0; }));
  }
}

// Keep-alive on the panel's clock, stepped by hand: a comment once 15 s pass
// without a write, none before, and every event starts the interval again.
TEST_F(EventStreamTest, IdleStreamCarriesAKeepAliveEveryFifteenSeconds) {
  web::hub().clock.store(&clock_);
  const auto port = start_panel();
  auto stream = open_stream(port, sign_in(port));
  // An event first: once it has arrived, the interval has started.
  web::publish_log(entry(1));
  ASSERT_TRUE(stream->read_until_contains(log_event(1)));
  clock_.advance(14s);
  web::publish_log(entry(2));
  ASSERT_TRUE(stream->read_until_contains(log_event(2)));
  clock_.advance(14s);  // 28 s since the first event, 14 s since the last
  web::publish_log(entry(3));
  ASSERT_TRUE(stream->read_until_contains(log_event(3)));
  EXPECT_EQ(stream->body(), log_event(1) + log_event(2) + log_event(3));

  clock_.advance(15s);
  ASSERT_TRUE(stream->read_until([](const std::string& b) { return b.ends_with("\n\n:\n\n"); }));
  clock_.advance(15s);
  ASSERT_TRUE(stream->read_until([](const std::string& b) { return b.ends_with(":\n\n:\n\n"); }));
  EXPECT_EQ(stream->body(), log_event(1) + log_event(2) + log_event(3) + ":\n\n:\n\n");
}

}  // namespace
