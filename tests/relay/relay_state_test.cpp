/*
 * Drives the relay's bookkeeping directly through a fixture with a manual clock, without sockets
 * or a server. The usual path is an offer that creates an entry, a reader that wants it, a pass
 * that turns the want into upload requests, and progress reports that mark chunks as cached.
 * Results are seen in two ways: the notices queued for rooms and clients, and the entries and
 * uploads that inspect exposes. The last test goes through the service the application uses
 * instead.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "relay_fixture.h"

namespace hostdesk::relay::test {
namespace {

using namespace std::chrono_literals;

// Keeps only the "files" lists sent to one room, in the order they were queued; notices to single
// clients are skipped because get_if returns null for them.
std::vector<nlohmann::json> room_lists(std::vector<RelayNotice> notices, const std::string& room) {
  std::vector<nlohmann::json> out;
  for (auto& n : notices)
    if (auto* r = std::get_if<RoomNotice>(&n); r && r->room == room && r->name == "files")
      out.push_back(r->value);
  return out;
}

// The id comes from room, size and hash, with the hash's letter case ignored. The name is not part
// of it, so a second offer under another name joins the same entry as a source and the first name
// stays.
TEST(RelayState, EntryIdsNameOneFilePerRoom) {
  std::string upper(64, 'A');
  EXPECT_EQ(entry_id("room", 10, upper), entry_id("room", 10, std::string(64, 'a')));
  EXPECT_NE(entry_id("room", 10, upper), entry_id("other", 10, upper));
  EXPECT_NE(entry_id("room", 10, upper), entry_id("room", 11, upper));
  EXPECT_EQ(entry_id("room", 10, upper).size(), 32u);

  Fixture f;
  std::string a = f.offer(1, "room", "first.mkv", kChunkSize, 'a');
  std::string b = f.offer(2, "room", "second.mkv", kChunkSize, 'a');
  EXPECT_EQ(a, b);
  std::string big = f.offer(3, "room", "big.mkv", kChunkSize + 1, 'b');
  f.relay->inspect([&](auto& entries, auto&) {
    EXPECT_EQ(entries.at(a).name, "first.mkv");
    EXPECT_EQ(entries.at(a).sources, (std::vector<ConnId>{1, 2}));
    EXPECT_EQ(entries.at(a).chunk_count(), 1u);
    EXPECT_EQ(entries.at(big).chunk_count(), 2u);
    // A file one byte over a chunk has a second chunk of just that byte.
    EXPECT_EQ(entries.at(big).chunk_len(1), 1u);
    return 0;
  });
}

// The three malformed items come first and do not count towards the limit: of the 250 valid ones
// after them, exactly kMaxOfferItems are still accepted. A size of exactly kMaxOfferSize is
// allowed.
TEST(RelayState, OffersSkipMalformedAndHugeItemsCheaply) {
  Fixture f;
  std::vector<syncplay::FileOffer> offers;
  offers.push_back({"zero", 0, hash_of('a'), 0});
  offers.push_back({"huge", std::uint64_t{1} << 63, hash_of('a'), 0});
  offers.push_back({"bad hash", 10, std::string(64, 'x'), 0});
  for (int i = 0; i < 250; ++i) {
    // 64 hex digits and the terminator; counting up gives each item its own hash, and so its own
    // entry.
    char h[65];
    std::snprintf(h, sizeof h, "%064x", i);
    offers.push_back({"tib" + std::to_string(i), kMaxOfferSize, h, 0});
  }
  f.relay->offer_files(1, "room", offers);
  f.relay->inspect([&](auto& entries, auto&) {
    EXPECT_EQ(entries.size(), kMaxOfferItems);
    std::size_t records = 0;
    for (auto& [id, e] : entries) records += e.chunks.size();
    EXPECT_EQ(records, 0u) << "untouched chunks take no records";
    return 0;
  });
  auto lists = room_lists(f.relay->take_notices(), "room");
  // One offer queues one list, however many files it adds.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].size(), kMaxOfferItems);
}

TEST(RelayState, FileSummaryKeysAndRate) {
  Fixture f;
  std::string id = f.offer(1, "room", "a.mkv", 5'000'000, 'c');
  f.relay->add_reader(id, 0, false);
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  // Progress over the whole of chunk 0 is enough to count it as cached, without the upload being
  // finished.
  f.relay->record_progress(asks[0].id, id, 0, 0, kChunkSize);
  f.clock.advance(1s);
  f.relay->room_joined(2, "room");
  auto notices = f.client_notices("files");
  ASSERT_EQ(notices.size(), 1u);
  // The rate spreads the bytes over five seconds, not over the one that has passed: 4194304 / 5 =
  // 838860, rounded down. The keys are in alphabetical order because nlohmann::json sorts them,
  // which makes comparing the text stable.
  EXPECT_EQ(notices[0].value.dump(), R"([{"cachedBytes":4194304,"duration":0.0,"id":")" + id +
                                         R"(","name":"a.mkv","quickHash":")" + hash_of('c') +
                                         R"(","rate":838860,"size":5000000,"sources":1}])");
  f.clock.advance(5s);
  EXPECT_EQ(f.relay->report(f.clock.now_mono()).active.at(0).rate, 0u) << "the sample is 6 s old";
}

TEST(RelayState, EmptyOfferAndRoomMoveWithdrawTheSource) {
  Fixture f;
  std::string id = f.offer(1, "room", "a.mkv", kChunkSize, 'd');
  f.relay->add_reader(id, 0, false);
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  // An offer replaces the member's previous one, so an empty offer withdraws everything. The
  // upload in progress has to be cancelled under the same id it was asked for with.
  f.relay->offer_files(1, "room", {});
  auto notices = f.relay->take_notices();
  bool cancelled = false;
  for (auto& n : notices)
    if (auto* c = std::get_if<ClientNotice>(&n);
        c && c->name == "uploadCancel" && c->value["id"] == asks[0].id)
      cancelled = true;
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(room_lists(notices, "room"), (std::vector<nlohmann::json>{nlohmann::json::array()}));

  f.offer(1, "room", "a.mkv", kChunkSize, 'd');
  f.relay->room_joined(1, "elsewhere");
  f.relay->inspect([&](auto& entries, auto& uploads) {
    // at() finds the entry only because the reader added above still holds it; without source,
    // cache or reader it would be gone.
    EXPECT_TRUE(entries.at(id).sources.empty());
    EXPECT_TRUE(uploads.empty());
    return 0;
  });
}

TEST(RelayState, SwitchingOffClearsEverythingAndTellsRooms) {
  Fixture f;
  std::string a = f.offer(1, "room", "a.mkv", kChunkSize, 'e');
  f.offer(1, "room", "b.mkv", kChunkSize, 'f');
  // Each call of f.offer replaces the one before, so by now only b.mkv is on offer. Offering both
  // together brings a.mkv back under the same id, since its room, size and hash are unchanged.
  f.relay->offer_files(1, "room",
                       {{"a.mkv", kChunkSize, hash_of('e'), 0}, {"b.mkv", kChunkSize, hash_of('f'), 0}});
  f.relay->add_reader(a, 0, false);
  f.pass();
  ASSERT_EQ(f.asks().size(), 1u);
  std::filesystem::path chunk = cache_file_path(f.relay->cache_dir(), a, 0);
  // Written by hand because no upload body runs here: the relay's records know nothing of this
  // file, yet the folder must end up empty.
  std::ofstream(chunk) << "x";
  f.relay->set_enabled(false);
  auto notices = f.relay->take_notices();  // delivery without a server drops them
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(std::filesystem::is_empty(f.relay->cache_dir()));
  f.relay->inspect([](auto& entries, auto& uploads) {
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(uploads.empty());
    return 0;
  });
  EXPECT_EQ(f.relay->cache_bytes(), 0u);
}

TEST(RelayState, ResetSessionsDropsEveryConnectionRecord) {
  Fixture f;
  std::string id = f.offer(1, "room", "a.mkv", 2 * kChunkSize, 'a');
  f.relay->add_reader(id, 0, false);
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  // Chunk 0 becomes cached and chunk 1 does not, so the reset meets one of each. The cached chunk
  // is also what keeps the entry alive once its source is gone.
  f.relay->record_progress(asks[0].id, id, 0, 0, kChunkSize);
  f.relay->upload_failed(7, "unknown", "");
  f.relay->room_joined(3, "room");
  f.relay->reset_sessions();
  // The join just before the reset queued a list; it was meant for the old connections and must
  // not reach new ones that reuse their ids.
  EXPECT_TRUE(f.relay->take_notices().empty());
  EXPECT_FALSE(f.relay->sent_lists("room"));
  f.relay->inspect([&](auto& entries, auto& uploads) {
    const RelayEntry& e = entries.at(id);
    EXPECT_TRUE(uploads.empty());
    EXPECT_TRUE(e.sources.empty());
    EXPECT_TRUE(e.cooldown.empty());
    EXPECT_EQ(e.state(0), ChunkState::Done) << "cached bytes stay";
    // The upload no longer exists, so the chunk must be free to be asked for again.
    EXPECT_EQ(e.state(1), ChunkState::Missing);
    return 0;
  });
  EXPECT_EQ(f.relay->cache_bytes(), kChunkSize);
  // A new server's connection 1 is someone else: it is not a source.
  f.relay->room_joined(1, "room");
  // Connection 1 has joined but offered nothing, so the missing chunk has nobody to be asked from.
  f.pass();
  EXPECT_TRUE(f.asks().empty());
}

// An entry that has no source, nothing cached and no reader left goes at
// once, whatever took the last of them away; while one of them remains it
// stays, and it goes when that one ends.
TEST(RelayState, UnusedEntriesGoAtOnce) {
  struct Row {
    const char* name;
    bool reader;  // a download registered before the source goes
    bool cached;  // chunk 0 complete before the source goes
    // Takes the entry's only source away, each row by a different route.
    std::function<void(Fixture&)> withdraw;
  } rows[] = {
      {"empty offer", false, false, [](Fixture& f) { f.relay->offer_files(1, "room", {}); }},
      {"other files offered", false, false, [](Fixture& f) { f.offer(1, "room", "b.mkv", 10, 'z'); }},
      {"source left", false, false, [](Fixture& f) { f.relay->connection_left(1); }},
      {"source moved room", false, false, [](Fixture& f) { f.relay->room_joined(1, "elsewhere"); }},
      {"new server", false, false, [](Fixture& f) { f.relay->reset_sessions(); }},
      {"reader stays", true, false, [](Fixture& f) { f.relay->offer_files(1, "room", {}); }},
      {"cache stays", false, true, [](Fixture& f) { f.relay->offer_files(1, "room", {}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const std::string id = f.offer(1, "room", "a.mkv", 2 * kChunkSize, 'a');
    std::optional<ReaderTicket> reader;
    // The cached case needs a reader too, because a pass asks for an upload only when somebody
    // wants the bytes. It is removed again below, so that the cache alone holds the entry.
    if (row.reader || row.cached) {
      reader = f.relay->add_reader(id, 0, false);
    }
    if (row.cached) {
      f.pass();
      auto asks = f.asks();
      ASSERT_EQ(asks.size(), 1u);
      f.relay->record_progress(asks[0].id, id, 0, 0, kChunkSize);
      f.relay->finish_upload(asks[0].id, false);
      f.relay->remove_reader(id, reader->id);
      reader.reset();
    }
    row.withdraw(f);
    auto exists = [&] {
      return f.relay->inspect([&](auto& entries, auto&) { return entries.contains(id); });
    };
    // With the source gone, only a reader or a cached chunk may keep the entry; the first five
    // rows have neither.
    EXPECT_EQ(exists(), row.reader || row.cached) << "without waiting for housekeeping";
    if (reader) {
      f.relay->remove_reader(id, reader->id);
      EXPECT_FALSE(exists()) << "the last reader took it away";
    }
    if (row.cached) {
      f.relay->clear_cache();
      EXPECT_FALSE(exists()) << "clearing the cache took the last of it";
    }
  }
}

// Offers of new files in a loop keep only the latest offer's entries.
TEST(RelayState, RepeatedOffersOfNewFilesKeepOneOfferOfEntries) {
  Fixture f;
  const std::string kept = f.offer(2, "other", "kept.mkv", kChunkSize, 'e');
  for (int round = 0; round < 50; ++round) {
    std::vector<syncplay::FileOffer> offer;
    // The hash is the same throughout, so the size makes each file new: with 200 items, round 0
    // uses 1000 to 1199 and round 1 starts at 1200.
    for (std::size_t i = 0; i < kMaxOfferItems; ++i)
      offer.push_back({"f" + std::to_string(i) + ".mkv", 1000 + round * kMaxOfferItems + i, hash_of('c'), 0});
    f.relay->offer_files(1, "flood", offer);
    f.relay->take_notices();
    // The extra one is the other room's kept.mkv; a higher count would mean that entries of
    // earlier rounds were left behind.
    ASSERT_EQ(f.relay->inspect([](auto& entries, auto&) { return entries.size(); }), kMaxOfferItems + 1)
        << "round " << round;
  }
  f.relay->inspect([&](auto& entries, auto&) {
    EXPECT_EQ(entries.at(kept).sources, std::vector<ConnId>{2}) << "another room's entry is untouched";
    return 0;
  });
}

TEST(RelayState, ClearCacheKeepsChunksBeingRead) {
  Fixture f;
  std::string id = f.offer(1, "room", "a.mkv", 2 * kChunkSize, 'b');
  auto r = f.relay->add_reader(id, 0, false);
  f.pass();
  auto asks = f.asks();
  f.complete(asks[0], id);
  // From here until end_read, chunk 0 is in use and clear_cache has to leave it alone. Chunk 1 has
  // no such read and is Missing afterwards.
  auto slot = f.relay->begin_read(id, r->id, r->changed, 0, 0, 100);
  ASSERT_EQ(slot.kind, ReadSlot::readable);
  f.relay->clear_cache();
  f.relay->inspect([&](auto& entries, auto&) {
    EXPECT_EQ(entries.at(id).state(0), ChunkState::Done);
    EXPECT_EQ(entries.at(id).state(1), ChunkState::Missing);
    return 0;
  });
  f.relay->end_read(id, 0);
  // Ending the read does not make up for the skipped removal: the chunk stays cached and counted.
  EXPECT_EQ(f.relay->cache_bytes(), kChunkSize);
}

}  // namespace
}  // namespace hostdesk::relay::test

#include "orchestrator/app.h"
#include "relay/relay_service.h"

namespace hostdesk::relay::test {
namespace {

TEST(RelayService, ReadsTheRelayForTheApplication) {
  hostdesk::test::Sandbox sandbox;
  platform::ManualClock clock;
  orchestrator::RelayInit init{sandbox.path("relay-cache"), std::uint64_t{3} << 30, 0, true};
  // Left over as if from an earlier run; making the service must remove it, since no entry refers
  // to it.
  std::filesystem::create_directories(init.cache_dir / "stale");
  auto service = make_relay_service(init, clock);
  EXPECT_FALSE(std::filesystem::exists(init.cache_dir / "stale")) << "the cache folder starts empty";
  service->syncplay_side()->offer_files(1, "room", {{"a.mkv", kChunkSize + 1, hash_of('a'), 0}});
  auto reading = service->read(clock.now_mono());
  EXPECT_TRUE(reading.enabled);
  EXPECT_EQ(reading.configured_limit, std::uint64_t{3} << 30);
  ASSERT_EQ(reading.entries.size(), 1u);
  // One byte over a chunk gives two flags, both false as nothing has been uploaded.
  EXPECT_EQ(reading.entries[0].chunks_done, (std::vector<bool>{false, false}));
  EXPECT_EQ(reading.entries[0].sources, 1u);
  // The new limit shows in the next reading, without making the service again.
  service->set_limits(std::uint64_t{5} << 30, 0);
  EXPECT_EQ(service->read(clock.now_mono()).configured_limit, std::uint64_t{5} << 30);
}

}  // namespace
}  // namespace hostdesk::relay::test
