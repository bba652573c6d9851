// Lines written by the pushing thread while the writer is parked: when they
// go, what is left for the writer, and that the two never write at once or
// out of order.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "syncplay/server/outbound.h"

namespace hostdesk::syncplay {
namespace {

const platform::MonoTime t0{std::chrono::seconds(1000)};

// A transport that takes at most `room` bytes per send (then reports itself
// full), or fails with `error`. Several threads may call it; a second call
// while one is running is a fault (the writer's turn was broken).
class FakeSink final : public DirectSink {
 public:
  std::size_t send_now(std::string_view bytes, int& error) override {
    if (busy_.exchange(true)) overlaps_.fetch_add(1);
    std::lock_guard lock(mutex_);
    ++sends_;
    std::size_t n = 0;
    if (error_ != 0) {
      error = error_;
    } else {
      n = std::min(bytes.size(), room_);
      written_.append(bytes.substr(0, n));
    }
    busy_ = false;
    return n;
  }
  void set_room(std::size_t room) {
    std::lock_guard lock(mutex_);
    room_ = room;
  }
  void fail_with(int error) { error_ = error; }
  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int sends() {
    std::lock_guard lock(mutex_);
    return sends_;
  }
  int overlaps() const { return overlaps_.load(); }
  // What the writer wrote itself goes to the same transport.
  void writer_wrote(std::string_view bytes) {
    if (busy_.exchange(true)) overlaps_.fetch_add(1);
    std::lock_guard lock(mutex_);
    written_.append(bytes);
    busy_ = false;
  }

 private:
  std::mutex mutex_;
  std::string written_;
  std::size_t room_ = std::string::npos;
  int sends_ = 0;
  std::atomic<int> error_{0};
  std::atomic<bool> busy_{false};
  std::atomic<int> overlaps_{0};
};

std::shared_ptr<const std::string> line(std::string text) {
  return std::make_shared<const std::string>(std::move(text) + "\r\n");
}

struct Fixture {
  OutboundQueue q = OutboundQueue::make("peer");
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  int wakes = 0;

  Fixture() {
    q.receiver.set_waker([this] { ++wakes; });
    q.receiver.set_direct_sink(sink);
  }
  // What the writer would take now, as its Outbox sees it.
  std::string writer_takes(bool* closing = nullptr) {
    Outbox box;
    box.receive_ready(q.receiver);
    if (closing) *closing = box.closing();
    return box.take_text();
  }
};

TEST(OutboundDirect, LinesOfOneScopeLeaveTogetherWhenItEnds) {
  Fixture f;
  ASSERT_FALSE(f.q.receiver.ready_or_park());  // the writer waits
  {
    OutboundFlushScope scope;
    EXPECT_TRUE(f.q.sender.send_line(line("a")));
    {
      OutboundFlushScope inner;  // nested scopes flush with the outermost
      EXPECT_TRUE(f.q.sender.send_line(line("b")));
    }
    EXPECT_EQ(f.sink->written(), "");
    EXPECT_TRUE(f.q.sender.send_line(line("c")));
  }
  EXPECT_EQ(f.sink->written(), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(f.sink->sends(), 1);
  EXPECT_EQ(f.wakes, 0);  // the writer was never needed
  EXPECT_TRUE(f.q.receiver.empty());
  EXPECT_FALSE(f.q.receiver.ready_or_park());
}

// A deferred connection writes nothing and wakes nobody until it is handed
// back; what other threads push meanwhile, in scopes or not, waits with it
// and goes in the same write. Without a transport of its own the deferred
// thing is its writer's wake-up.
TEST(OutboundDirect, ADeferredConnectionWaitsUntilHandedBackAndTakesLaterLinesAlong) {
  for (const bool with_sink : {true, false}) {
    SCOPED_TRACE(with_sink ? "direct transport" : "writer only");
    Fixture f;
    if (!with_sink) f.q.receiver.set_direct_sink(nullptr);
    ASSERT_FALSE(f.q.receiver.ready_or_park());
    std::vector<DeferredFlush> deferred;
    {
      OutboundFlushScope scope;
      OutboundDeferScope defer(deferred);
      EXPECT_TRUE(f.q.sender.send_line(line("a")));
      EXPECT_TRUE(f.q.sender.send_line(line("b")));
    }
    ASSERT_EQ(deferred.size(), 1u) << "one entry per connection";
    std::thread([&] {
      OutboundFlushScope scope;
      EXPECT_TRUE(f.q.sender.send_line(line("c")));
    }).join();
    EXPECT_TRUE(f.q.sender.send_line(line("d")));
    EXPECT_EQ(f.sink->written(), "");
    EXPECT_EQ(f.wakes, 0);
    flush_deferred(std::move(deferred.front()));
    if (with_sink) {
      EXPECT_EQ(f.sink->written(), "a\r\nb\r\nc\r\nd\r\n");
      EXPECT_EQ(f.sink->sends(), 1);
      EXPECT_EQ(f.wakes, 0);
    } else {
      EXPECT_EQ(f.wakes, 1);
      EXPECT_EQ(f.writer_takes(), "a\r\nb\r\nc\r\nd\r\n");
    }
    // Handed back, it writes at once again.
    {
      OutboundFlushScope scope;
      EXPECT_TRUE(f.q.sender.send_line(line("e")));
    }
    if (with_sink)
      EXPECT_TRUE(f.sink->written().ends_with("d\r\ne\r\n"));
    else
      EXPECT_EQ(f.wakes, 2);
  }
}

TEST(OutboundDirect, WhatTheDirectPathDoesNotWriteGoesToTheWriterInOrder) {
  // A 60-byte voice packet as it goes on the wire: marker, length, bytes.
  const std::string packet(60, 'v');
  const std::string framed = std::string("\x1E", 1) + std::string(1, '\0') + "\x3C" + packet;
  struct Case {
    const char* name;
    bool writer_parked;
    bool in_scope;
    std::size_t room;  // bytes the transport takes
    bool then_close;
    bool then_voice;
    std::string direct;  // written by the pushing thread
    std::string left;    // text left for the writer, in order
    bool writer_woken;
    bool voice_left;  // the voice frame waits for the writer
  };
  const Case cases[] = {
      {"parked, all taken", true, true, 100, false, false, "a\r\nb\r\n", "", false, false},
      {"parked, transport full", true, true, 4, false, false, "a\r\nb", "\r\n", true, false},
      {"parked, transport takes nothing", true, true, 0, false, false, "", "a\r\nb\r\n", true, false},
      {"a close stays with the writer", true, true, 100, true, false, "a\r\nb\r\n", "", true, false},
      {"voice follows the lines in the same send", true, true, 100, false, true, "a\r\nb\r\n" + framed, "",
       false, false},
      {"the rest of a split voice frame goes first", true, true, 8, false, true,
       ("a\r\nb\r\n" + framed).substr(0, 8), framed.substr(2), true, false},
      {"voice behind a close stays with the writer", true, true, 100, true, true, "a\r\nb\r\n", "", true,
       true},
      {"writer busy: the writer writes", false, true, 100, false, false, "", "a\r\nb\r\n", true, false},
      {"no scope: the writer writes", true, false, 100, false, false, "", "a\r\nb\r\n", true, false},
      {"no scope: voice goes to the writer", true, false, 100, false, true, "", "a\r\nb\r\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.sink->set_room(c.room);
    if (c.writer_parked) {
      ASSERT_FALSE(f.q.receiver.ready_or_park());
    } else {
      ASSERT_TRUE(f.q.sender.send_line(line("x")));  // the writer has taken this and is writing it
      ASSERT_TRUE(f.q.receiver.ready_or_park());
      ASSERT_EQ(f.writer_takes(), "x\r\n");
      f.wakes = 0;
    }
    {
      std::optional<OutboundFlushScope> scope;
      if (c.in_scope) scope.emplace();
      f.q.sender.send_line(line("a"));
      f.q.sender.send_line(line("b"));
      if (c.then_voice) f.q.sender.push(OutFrame::voice(packet, t0));
      if (c.then_close) f.q.sender.send_close();
    }
    EXPECT_EQ(f.sink->written(), c.direct);
    EXPECT_EQ(f.wakes > 0, c.writer_woken);
    ASSERT_EQ(f.q.receiver.ready_or_park(), c.writer_woken);
    bool closing = false;
    Outbox box;
    box.receive_ready(f.q.receiver);
    closing = box.closing();
    EXPECT_EQ(box.take_text(), c.left);
    EXPECT_EQ(closing, c.then_close);
    EXPECT_EQ(box.has_voice(), c.voice_left);
  }
}

TEST(OutboundDirect, AFailedSendEndsTheWriterAndLateLinesStayUnwritten) {
  Fixture f;
  f.sink->fail_with(ECONNRESET);
  ASSERT_FALSE(f.q.receiver.ready_or_park());
  {
    OutboundFlushScope scope;
    f.q.sender.send_line(line("a"));
  }
  EXPECT_GT(f.wakes, 0);
  EXPECT_TRUE(f.q.receiver.ready_or_park());
  EXPECT_EQ(f.q.receiver.take_direct_error(), ECONNRESET);
  EXPECT_EQ(f.q.receiver.take_direct_error(), 0);
}

TEST(OutboundDirect, TheQueueFinishesOnlyAfterTheLastHeldLinesAreWritten) {
  Fixture f;
  ASSERT_FALSE(f.q.receiver.ready_or_park());
  {
    OutboundFlushScope scope;
    OutboundSender last = std::move(f.q.sender);
    last.send_line(line("bye"));
    last = OutboundSender();  // every sender gone before the scope ends
    EXPECT_FALSE(f.q.receiver.finished());
  }
  EXPECT_EQ(f.sink->written(), "bye\r\n");
  EXPECT_TRUE(f.q.receiver.ready_or_park());
  EXPECT_TRUE(f.q.receiver.finished());
}

TEST(OutboundDirect, TheTextBoundStillClosesAClientWhoseTransportIsFull) {
  Fixture f;
  f.sink->set_room(0);
  ASSERT_FALSE(f.q.receiver.ready_or_park());
  const auto chunk = std::make_shared<const std::string>(std::string(1024 * 1024, 'x'));
  // The first chunk stays at the head (the transport took none of it) and
  // does not count; five more put more than 4 MiB behind it.
  for (int i = 0; i < 6; ++i) {
    OutboundFlushScope scope;
    EXPECT_TRUE(f.q.sender.send_line(chunk)) << i;
  }
  {
    OutboundFlushScope scope;
    EXPECT_FALSE(f.q.sender.send_line(line("y")));
  }
  EXPECT_TRUE(f.q.receiver.overflowed());
  bool closing = false;
  EXPECT_EQ(f.writer_takes(&closing), "");
  EXPECT_TRUE(closing);
}

TEST(OutboundDirect, AFlushToManyConnectionsSharesTheSendsWithTheHelper) {
  // How many connections a flush holds, how many posts go to the helper and
  // how many connections the pushing thread writes itself.
  struct Case {
    int connections;
    std::size_t posts;
    int here;
    FlushSpread spread{};
  };
  const FlushSpread voice{.per_share = 96, .max_shares = 3};
  const FlushSpread never{.per_share = 32, .max_shares = 1};
  for (const Case c : {Case{31, 0, 31}, Case{40, 1, 20}, Case{100, 2, 34}, Case{500, 2, 167},
                       Case{95, 0, 95, voice}, Case{200, 1, 100, voice}, Case{300, 2, 100, voice},
                       Case{500, 0, 500, never}}) {
    SCOPED_TRACE(testing::Message() << c.connections << " connections, " << c.spread.per_share << " a share");
    std::vector<std::unique_ptr<Fixture>> conns;
    for (int i = 0; i < c.connections; ++i) {
      conns.push_back(std::make_unique<Fixture>());
      ASSERT_FALSE(conns.back()->q.receiver.ready_or_park());
    }
    std::vector<std::function<void()>> handed;
    const FlushHelper helper = [&](std::function<void()> work) { handed.push_back(std::move(work)); };
    {
      OutboundFlushScope scope(&helper, c.spread);
      for (auto& conn : conns) conn->q.sender.send_line(line("all"));
    }
    ASSERT_EQ(handed.size(), c.posts);
    int written = 0;
    for (auto& conn : conns) written += conn->sink->written() == "all\r\n";
    EXPECT_EQ(written, c.here);
    // The posts run side by side; together they write everyone else once.
    std::vector<std::thread> threads;
    for (auto& work : handed) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    for (auto& conn : conns) {
      EXPECT_EQ(conn->sink->written(), "all\r\n");
      EXPECT_EQ(conn->wakes, 0);
    }
  }

  constexpr int kConnections = 40;
  std::vector<std::unique_ptr<Fixture>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<Fixture>());
    ASSERT_FALSE(conns.back()->q.receiver.ready_or_park());
  }
  std::vector<std::function<void()>> handed;
  const FlushHelper helper = [&](std::function<void()> work) { handed.push_back(std::move(work)); };
  {
    OutboundFlushScope scope(&helper);
    for (auto& c : conns) c->q.sender.send_line(line("all"));
  }
  ASSERT_EQ(handed.size(), 1u);
  // A line for a connection still waiting on the helper joins its send.
  conns.back()->q.sender.send_line(line("more"));
  EXPECT_EQ(conns.back()->wakes, 0);
  std::thread([&] { handed[0](); }).join();
  for (auto& c : conns) {
    EXPECT_TRUE(c->sink->written().starts_with("all\r\n"));
    EXPECT_EQ(c->wakes, 0);
  }
  EXPECT_EQ(conns.back()->sink->written(), "all\r\nmore\r\n");

  // A small flush stays on the pushing thread.
  handed.clear();
  Fixture one;
  ASSERT_FALSE(one.q.receiver.ready_or_park());
  {
    OutboundFlushScope scope(&helper);
    one.q.sender.send_line(line("x"));
  }
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(one.sink->written(), "x\r\n");
}

// Threads push numbered lines in scopes while a writer thread takes its
// turns; the transport sometimes takes only part. Every line must arrive
// whole, once, in each thread's order, and no two writes may overlap.
TEST(OutboundDirect, PushersAndTheWriterTakeTurnsWithoutMixingBytes) {
  auto q = OutboundQueue::make("peer");
  auto sink = std::make_shared<FakeSink>();
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  q.receiver.set_waker([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_one();
  });
  q.receiver.set_direct_sink(sink);
  constexpr int kThreads = 4, kEach = 3000;

  std::thread writer([&] {
    Outbox box;
    while (true) {
      while (!q.receiver.ready_or_park()) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return woken; });
        woken = false;
      }
      if (q.receiver.finished()) return;
      box.receive_ready(q.receiver);
      if (box.has_text()) sink->writer_wrote(box.take_text());
    }
  });
  std::atomic<std::size_t> room_knob{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([s = q.sender, t, &sink, &room_knob] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kEach;) {
        OutboundFlushScope scope;
        for (int k = 0; k < 3 && i < kEach; ++k, ++i)
          s.send_line(line(std::to_string(t) + ":" + std::to_string(i)));
        // Now and then the transport is nearly full.
        sink->set_room(rng() % 8 == 0 ? 5 : std::string::npos);
        room_knob.fetch_add(1);
      }
    });
  }
  for (auto& p : pushers) p.join();
  q.sender = OutboundSender();  // the writer finishes once everything is out
  writer.join();

  EXPECT_EQ(sink->overlaps(), 0);
  const std::string all = sink->written();
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0, lines = 0;
  while (pos < all.size()) {
    const auto end = all.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string l = all.substr(pos, end - pos);
    const auto colon = l.find(':');
    ASSERT_NE(colon, std::string::npos) << l;
    const int t = std::stoi(l.substr(0, colon));
    ASSERT_EQ(std::stoi(l.substr(colon + 1)), next[t]++) << l;
    pos = end + 2;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace hostdesk::syncplay
