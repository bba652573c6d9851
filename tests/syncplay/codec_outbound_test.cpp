// The outbound queue and the writer's outbox: order, batching, the voice
// caps and age limit, closing, and the bound on unsent text.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "syncplay/server/outbound.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
const platform::MonoTime t0{std::chrono::seconds(1000)};

std::string packet(char tag) { return std::string(60, tag); }
std::string fmt_line(int t, int i) { return std::to_string(t) + ":" + std::to_string(i); }

TEST(OutboundQueue, LinesBatchAheadOfVoiceAndCloseDiscardsTheRest) {
  auto q = OutboundQueue::make("peer");
  q.sender.send_line(std::make_shared<const std::string>("a\r\n"));
  q.sender.push(OutFrame::voice(packet('1'), t0));
  q.sender.send_line(std::make_shared<const std::string>("b\r\n"));
  q.sender.send_close();
  q.sender.send_line(std::make_shared<const std::string>("after\r\n"));

  Outbox box;
  EXPECT_EQ(box.receive_ready(q.receiver), 4u);  // stops at the close
  EXPECT_TRUE(box.closing());
  EXPECT_EQ(box.take_text(), "a\r\nb\r\n");  // every waiting line in one write
  EXPECT_FALSE(box.has_text());
  // The writer ends at the close; the line queued after it is never taken.
  EXPECT_FALSE(q.receiver.empty());
}

TEST(OutboundQueue, PushFailsOnceTheReceiverIsGoneAndFinishesWhenSendersGo) {
  auto q = OutboundQueue::make();
  std::optional<OutboundSender> extra(q.sender);
  int wakes = 0;
  q.receiver.set_waker([&] { ++wakes; });
  EXPECT_TRUE(extra->send_close());
  EXPECT_GE(wakes, 1);
  EXPECT_TRUE(q.receiver.try_pop().has_value());
  EXPECT_FALSE(q.receiver.finished());  // two senders left
  q.sender = OutboundSender();
  EXPECT_FALSE(q.receiver.finished());
  const int before = wakes;
  extra.reset();
  EXPECT_TRUE(q.receiver.finished());
  EXPECT_GT(wakes, before);  // the writer is woken to notice

  auto q2 = OutboundQueue::make();
  OutboundSender s = q2.sender;
  { OutboundReceiver gone = std::move(q2.receiver); }
  EXPECT_FALSE(s.send_json(nlohmann::json::object()));
  EXPECT_FALSE(s.is_open());
}

TEST(OutboundQueue, VoiceAgeAndCountLimits) {
  struct Case {
    std::chrono::milliseconds waited;
    bool fresh;
  };
  for (const auto& c : {Case{0ms, true}, Case{300ms, true}, Case{301ms, false}, Case{-5ms, true}}) {
    Outbox box;
    box.push_voice(std::make_shared<const std::string>(packet('x')), t0);
    EXPECT_EQ(box.pop_batch(t0 + c.waited).has_value(), c.fresh) << c.waited.count();
    EXPECT_EQ(box.take_dropped_recent(), c.fresh ? 0u : 1u);
  }

  // 130 frames at once: the two oldest go before any is written.
  auto q = OutboundQueue::make();
  for (int i = 0; i < 130; ++i) q.sender.push(OutFrame::voice(std::string(60, static_cast<char>(i)), t0));
  Outbox box;
  box.receive_ready(q.receiver);
  EXPECT_EQ(box.voice_count(), 128u);
  EXPECT_EQ(box.take_dropped_recent(), 2u);
  auto first = box.pop_batch(t0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first->packet)[0], static_cast<char>(2));

  // The first drop of a connection is reported once.
  EXPECT_TRUE(box.note_dropped(2));
  EXPECT_FALSE(box.note_dropped(3));
  EXPECT_FALSE(box.note_dropped(0));
  EXPECT_EQ(box.dropped_total(), 5u);
}

TEST(OutboundQueue, WriterStepsLinesFirstOneVoiceFrameAtATime) {
  Outbox box;
  box.push(OutFrame::voice(packet('a'), t0));
  box.push(OutFrame::voice(std::string(10, 'x'), t0));  // wrong size: refused, skipped
  box.push(OutFrame::voice(packet('b'), t0));
  box.push(OutFrame::voice(packet('c'), t0 - 1s));  // stale by the time it is reached
  box.push(OutFrame::line("l1\r\n"));
  box.push(OutFrame::line("l2\r\n"));
  bool first = false;
  EXPECT_EQ(box.next_write(t0, first), "l1\r\nl2\r\n");
  EXPECT_FALSE(first);
  auto v = box.next_write(t0, first);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->substr(3), packet('a'));
  box.push(OutFrame::line("l3\r\n"));  // a line overtakes the waiting voice
  EXPECT_EQ(box.next_write(t0, first), "l3\r\n");
  v = box.next_write(t0, first);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->substr(3), packet('b'));
  EXPECT_FALSE(box.next_write(t0, first).has_value());
  EXPECT_TRUE(first);  // the stale frame was the connection's first drop
  EXPECT_EQ(box.dropped_total(), 1u);
  // After a close: the lines before it still go, voice frames do not.
  box.push(OutFrame::voice(packet('d'), t0));
  box.push(OutFrame::line("last\r\n"));
  box.push(OutFrame::close());
  EXPECT_EQ(box.next_write(t0, first), "last\r\n");
  EXPECT_FALSE(box.next_write(t0, first).has_value());
  EXPECT_TRUE(box.closing());
}

TEST(OutboundQueue, TextPastTheBoundClosesTheConnection) {
  auto q = OutboundQueue::make("10.0.0.9");
  const auto chunk = std::make_shared<const std::string>(std::string(1024 * 1024, 'x'));
  // One line larger than the bound is the writer's next write: it counts
  // for nothing, and neither does a small line behind it.
  EXPECT_TRUE(q.sender.send_line(std::make_shared<const std::string>(std::string(5 * 1024 * 1024, 'L'))));
  EXPECT_TRUE(q.sender.send_line(std::make_shared<const std::string>("s")));
  EXPECT_FALSE(q.receiver.overflowed());
  // Behind the head, what was waiting when a line arrives counts: the
  // fourth chunk finds 3 MiB and a byte there and is let through...
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.sender.send_line(chunk)) << i;
  EXPECT_FALSE(q.receiver.overflowed());
  // ...then more than 4 MiB waits, and the next line closes the connection.
  EXPECT_FALSE(q.sender.send_line(std::make_shared<const std::string>("y")));
  EXPECT_TRUE(q.receiver.overflowed());
  EXPECT_FALSE(q.sender.is_open());
  EXPECT_FALSE(q.sender.send_line(std::make_shared<const std::string>("z")));  // later lines dropped too
  // What waited is dropped and the writer is handed a close.
  Outbox box;
  EXPECT_EQ(box.receive_ready(q.receiver), 1u);
  EXPECT_TRUE(box.closing());
  EXPECT_FALSE(box.has_text());

  // Text the writer has taken no longer counts.
  auto q2 = OutboundQueue::make();
  Outbox box2;
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(q2.sender.send_line(chunk));
    box2.receive_ready(q2.receiver);
    box2.take_text();
  }
  EXPECT_FALSE(q2.receiver.overflowed());
}

TEST(OutboundQueue, ProducersOnManyThreadsKeepTheirOwnOrder) {
  auto q = OutboundQueue::make();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([s = q.sender, t] {
      for (int i = 0; i < kEach; ++i) s.send_line(std::make_shared<const std::string>(fmt_line(t, i)));
    });
  }
  std::vector<int> next(kThreads, 0);
  int got = 0;
  while (got < kThreads * kEach) {
    auto f = q.receiver.try_pop();
    if (!f) {
      std::this_thread::yield();
      continue;
    }
    const int t = (*f->bytes)[0] - '0';
    EXPECT_EQ(std::stoi(f->bytes->substr(2)), next[t]++);
    ++got;
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace hostdesk::syncplay
