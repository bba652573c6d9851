/*
 * Checks how the relay splits a file into upload runs, shares them among seeders, withdraws
 * stalled ones, evicts cached chunks and reports changes. The tests mostly follow one path: a
 * connection offers a file, a reader is added at a byte offset, and a pass turns the missing
 * chunks into asks. Asks and other notices queue up until they are taken, so many tests empty the
 * queue before the pass they look at. Stalls, cool-downs and expiry depend on a clock that the
 * tests advance by hand.
 */
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace hostdesk::relay::test {
namespace {

using namespace std::chrono_literals;
// The unit for sizes and offsets below: one chunk is 4 MiB, so 256 chunks make 1 GiB.
constexpr std::uint64_t kMiB4 = kChunkSize;

struct RunCase {
  const char* what;
  std::uint64_t chunks;
  std::vector<std::pair<std::uint64_t, bool>> readers;  // chunk, downloading
  std::vector<ConnId> sources;
  std::vector<std::uint64_t> done;  // chunks cached beforehand
  // Expected asks in order: (seeder, first chunk, chunk count).
  std::vector<std::tuple<ConnId, std::uint64_t, std::uint64_t>> asks;
};

// The expected runs show the rules: a run has at most 8 chunks, a seeder gets at most two at a
// time, and a streaming reader is served 16 chunks ahead. With chunk 3 cached and a reader at 0,
// the window 0 to 15 splits into 0 to 2, 4 to 11 and 12 to 15. With sources offered as 2, 1 the
// first run still goes to 1.
TEST(RelayCoordinator, AssignsRunsToSeeders) {
  const std::vector<RunCase> cases = {
      {"streaming at 10, one source", 100, {{10, false}}, {1}, {}, {{1, 10, 8}, {1, 18, 8}}},
      {"streaming at 10, two sources", 100, {{10, false}}, {2, 1}, {}, {{1, 10, 8}, {2, 18, 8}}},
      {"downloading at 0 waits for a free seeder", 20, {{0, true}}, {1}, {}, {{1, 0, 8}, {1, 8, 8}}},
      {"done chunk splits the window", 100, {{0, false}}, {1, 2}, {3}, {{1, 0, 3}, {2, 4, 8}, {1, 12, 4}}},
      {"two streaming readers interleave", 100, {{0, false}, {50, false}}, {1}, {}, {{1, 0, 8}, {1, 50, 8}}},
      {"two readers, two sources",
       100,
       {{0, false}, {50, false}},
       {1, 2},
       {},
       {{1, 0, 8}, {2, 50, 8}, {1, 8, 8}, {2, 58, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A limit of 100 GiB keeps the cache size from cutting runs short; the files here have at most
    // 100 chunks, or 400 MiB.
    Fixture f(100);
    std::string id;
    // Offers that agree in room, name, size and fingerprint join one entry, so the id from the
    // last offer stands for all the sources.
    for (ConnId s : c.sources) id = f.offer(s, "room", "film.mkv", c.chunks * kMiB4, 'a');
    for (std::uint64_t d : c.done) {
      // Cache a chunk through a one-chunk run of its own.
      f.relay->add_reader(id, d << kChunkShift, false);
      f.pass();
      auto a = f.asks();
      ASSERT_FALSE(a.empty());
      // Progress over a whole chunk marks it cached even though its run is then ended as
      // unsuccessful. The other chunks of the run go back to missing, which leaves exactly the
      // chunk the case wants.
      f.relay->record_progress(a[0].id, id, d, 0, kMiB4);
      for (auto& ask : a) f.relay->finish_upload(ask.id, false);
      // Ending the runs without success puts the seeders on cool-down, and they would then not be
      // asked in the part under test. The const_cast clears that and the helper reader directly in
      // the relay's state.
      f.relay->inspect([&](auto& entries, auto&) {
        for (auto& [eid, e] : const_cast<RelayState::EntryMap&>(entries))
          e.readers.clear(), e.cooldown.clear();
        return 0;
      });
      f.relay->take_notices();
    }
    // Readers are added by byte offset: chunk 10 becomes 10 × 4 MiB = 41943040.
    for (auto [chunk, dl] : c.readers) f.relay->add_reader(id, chunk << kChunkShift, dl);
    f.relay->take_notices();
    f.pass();
    auto asks = f.asks();
    // Stops here on a different count, because the loop below indexes the expected list by the
    // position in the real one.
    ASSERT_EQ(asks.size(), c.asks.size());
    for (std::size_t i = 0; i < asks.size(); ++i) {
      auto [seeder, first, count] = c.asks[i];
      EXPECT_EQ(asks[i].seeder, seeder) << i;
      EXPECT_EQ(asks[i].offset, first * kMiB4) << i;
      EXPECT_EQ(asks[i].length, count * kMiB4) << i;
      EXPECT_EQ(asks[i].id.size(), 24u);
    }
  }
}

// 5000000 bytes are one full chunk of 4194304 and a second of 805696. Counting both as full would
// ask for 8388608 bytes, past the end of the file.
TEST(RelayCoordinator, LastChunkCountsWithItsRealLength) {
  Fixture f;
  std::string id = f.offer(1, "room", "clip.mp4", 5'000'000, 'b');
  f.relay->add_reader(id, 0, false);
  f.relay->take_notices();
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].length, 5'000'000u);
  // No data has arrived yet: chunks count towards the cache from the moment they are asked for.
  EXPECT_EQ(f.relay->cache_bytes(), 5'000'000u);
}

TEST(RelayCoordinator, DownloadingReaderGetsTheRestAfterAnUploadEnds) {
  Fixture f;
  std::string id = f.offer(1, "room", "a.mkv", 20 * kMiB4, 'c');
  f.relay->add_reader(id, 0, true);
  f.relay->take_notices();
  f.pass();
  auto asks = f.asks();
  // Two runs of 8 cover chunks 0 to 15, and the seeder then has no free slot for 16 to 19.
  // Completing one run frees a slot, and the next pass asks for those last 4.
  ASSERT_EQ(asks.size(), 2u);
  f.complete({asks[0].seeder, asks[0].offset, asks[0].length, asks[0].id}, id);
  f.pass();
  auto next = f.asks();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].offset, 16 * kMiB4);
  EXPECT_EQ(next[0].length, 4 * kMiB4);
}

TEST(RelayCoordinator, StalledUploadIsWithdrawnAndTheSeederCoolsDown) {
  Fixture f;
  std::string id = f.offer(1, "room", "a.mkv", kMiB4, 'd');
  f.relay->add_reader(id, 0, false);
  f.relay->take_notices();
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);

  f.clock.advance(10s);
  f.pass();
  EXPECT_TRUE(f.client_notices("uploadCancel").empty()) << "exactly 10 s is not a stall";

  // One more millisecond passes the limit. The cancel carries the id of the ask, and the space
  // held for the chunk is given back.
  f.clock.advance(1ms);
  f.pass();
  auto cancels = f.client_notices("uploadCancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].value, (nlohmann::json{{"id", asks[0].id}}));
  EXPECT_EQ(f.relay->cache_bytes(), 0u);

  f.pass();
  EXPECT_TRUE(f.asks().empty()) << "cooling down";
  // The same name, size and fingerprint make connection 2 a second source of the same entry. The
  // cool-down belongs to the seeder, not to the file.
  f.offer(2, "room", "a.mkv", kMiB4, 'd');
  f.relay->take_notices();
  f.pass();
  auto other = f.asks();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].seeder, 2u) << "another source is asked while the first cools down";
  // The second source is taken out again, so that the asks checked below can only go to connection
  // 1.
  f.relay->finish_upload(other[0].id, false);
  f.relay->connection_left(2);
  f.relay->take_notices();

  f.clock.advance(29s);
  f.pass();
  EXPECT_TRUE(f.asks().empty());
  f.clock.advance(1s);
  f.pass();
  EXPECT_EQ(f.asks().size(), 1u) << "asked again once 30 s have passed";
}

TEST(RelayCoordinator, FailedUploadReportFromAnotherMemberChangesNothing) {
  Fixture f;
  std::string id = f.offer(1, "room", "a.mkv", kMiB4, 'e');
  f.relay->add_reader(id, 0, false);
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  // The upload belongs to connection 1, so a report from 2 is ignored even with the right id.
  f.relay->upload_failed(2, asks[0].id, "nope");
  EXPECT_TRUE(f.relay->upload_exists(asks[0].id));
  f.relay->upload_failed(1, asks[0].id, "disk gone");
  EXPECT_FALSE(f.relay->upload_exists(asks[0].id));
}

TEST(RelayCoordinator, EvictsLeastRecentlyTouchedFirstAndSparesReaderWindows) {
  Fixture f(1);  // 1 GiB = 256 chunks
  // With 300 chunks the file is larger than the whole cache.
  std::string a = f.offer(1, "room", "a.mkv", 300 * kMiB4, 'f');
  // Cache chunks 0..7 then 100..107, 1 s apart.
  for (std::uint64_t start : {0u, 100u}) {
    auto r = f.relay->add_reader(a, start * kMiB4, false);
    f.pass();
    auto asks = f.asks();
    ASSERT_FALSE(asks.empty());
    f.complete({1, asks[0].offset, asks[0].length, asks[0].id}, a);
    // The pass also asks for a second run of 8. Ending it without success keeps each round at
    // exactly 8 cached chunks; the cool-down this causes is cleared below so that the next round
    // can ask again.
    for (std::size_t i = 1; i < asks.size(); ++i) f.relay->finish_upload(asks[i].id, false);
    f.relay->remove_reader(a, r->id);
    f.relay->inspect([](auto& entries, auto&) {
      for (auto& [eid, e] : const_cast<RelayState::EntryMap&>(entries)) e.cooldown.clear();
      return 0;
    });
    f.clock.advance(1s);
  }
  EXPECT_EQ(f.relay->cache_bytes(), 16 * kMiB4);

  // The source leaves, so nothing new is asked for; free space shrinks
  // until the 2 GiB reserve leaves room for 12 of the 16 cached chunks.
  f.relay->connection_left(1);
  *f.free_space = kFreeSpaceReserve + 12 * kMiB4 - 16 * kMiB4;
  auto reader = f.relay->add_reader(a, 2 * kMiB4, false);  // protects 2..17
  f.clock.advance(30s);
  f.relay->take_notices();
  f.pass();
  // What the cache already holds counts as available: free space plus 16 cached chunks, less the
  // reserve, leaves 12.
  EXPECT_EQ(f.relay->effective_limit(), 12 * kMiB4);
  // Four chunks must go. Chunks 0 and 1 are the oldest; 2 to 7 are just as old but lie in the
  // reader's window, so the next two come from the newer group, 100 and 101.
  f.relay->inspect([&](auto& entries, auto&) {
    const RelayEntry& e = entries.at(a);
    EXPECT_EQ(e.state(0), ChunkState::Missing);
    EXPECT_EQ(e.state(1), ChunkState::Missing);
    EXPECT_EQ(e.state(2), ChunkState::Done) << "inside the reader's window";
    EXPECT_EQ(e.state(100), ChunkState::Missing);
    EXPECT_EQ(e.state(101), ChunkState::Missing);
    EXPECT_EQ(e.state(102), ChunkState::Done);
    return 0;
  });
  EXPECT_EQ(f.relay->cache_bytes(), 12 * kMiB4);

  // A limit of 4 chunks: only the chunks outside the window go.
  *f.free_space = kFreeSpaceReserve + 4 * kMiB4 - 12 * kMiB4;
  // Setting the limit evicts at once, without a pass. Chunks 102 to 107 go, and the 6 in the
  // window stay although the limit is 4.
  f.relay->set_cache_limit(1);
  EXPECT_EQ(f.relay->effective_limit(), 4 * kMiB4);
  EXPECT_EQ(f.relay->cache_bytes(), 6 * kMiB4) << "chunks 2 to 7 are in the reader's window";
  f.relay->remove_reader(a, reader->id);
}

TEST(RelayCoordinator, EffectiveLimitLeavesTheReserve) {
  struct Case {
    std::optional<std::uint64_t> free;
    std::uint64_t limit;
  };
  const std::uint64_t gib = std::uint64_t{1} << 30;
  // Unknown free space leaves the configured limit alone. Less free space than the 2 GiB reserve
  // gives 0 rather than an unsigned wrap-around, 3 GiB leaves 1, and 100 GiB is capped at 5.
  for (auto c : std::vector<Case>{{std::nullopt, 5 * gib}, {gib, 0}, {3 * gib, gib}, {100 * gib, 5 * gib}}) {
    Fixture f(5);
    *f.free_space = c.free;
    f.relay->set_cache_limit(5);
    EXPECT_EQ(f.relay->effective_limit(), c.limit);
    // The report shows the configured limit, not the lower one in effect.
    EXPECT_EQ(f.relay->report(f.clock.now_mono()).cache_limit, 5 * gib);
  }
}

TEST(RelayCoordinator, HousekeepingExpiresIdleEntries) {
  for (bool keep_source : {true, false}) {
    SCOPED_TRACE(keep_source);
    Fixture f;
    std::string id = f.offer(1, "room", "a.mkv", kMiB4, '1');
    auto r = f.relay->add_reader(id, 0, false);
    f.pass();
    auto asks = f.asks();
    ASSERT_EQ(asks.size(), 1u);
    f.complete({1, asks[0].offset, asks[0].length, asks[0].id}, id);
    // The reader goes first, because the entry has to be idle for the expiry to apply.
    f.relay->remove_reader(id, r->id);
    if (!keep_source) f.relay->connection_left(1);
    f.clock.advance(kIdleExpiry + 1s);
    f.pass();
    // Expiry drops the cached chunk in both cases. The entry itself survives while a source
    // remains, so the file can still be fetched again.
    f.relay->inspect([&](auto& entries, auto&) {
      EXPECT_EQ(entries.contains(id), keep_source);
      if (keep_source) {
        EXPECT_EQ(entries.at(id).state(0), ChunkState::Missing);
      }
      return 0;
    });
    EXPECT_EQ(f.relay->cache_bytes(), 0u);
  }
}

TEST(RelayCoordinator, RoomListsGoOutOnlyWhenChanged) {
  Fixture f;
  f.relay->room_joined(1, "room");
  f.relay->take_notices();
  f.clock.advance(2s);
  f.pass();
  auto first = f.relay->take_notices();
  ASSERT_EQ(first.size(), 1u) << "a room without files gets an empty list once";
  f.clock.advance(2s);
  f.pass();
  EXPECT_TRUE(f.relay->take_notices().empty());
  // Whatever switching off queues is taken before the clock moves, so the last check sees the pass
  // alone.
  f.relay->set_enabled(false);
  f.relay->take_notices();
  f.clock.advance(2s);
  f.pass();
  EXPECT_TRUE(f.relay->take_notices().empty()) << "off: the pass is skipped";
}

// The host's status shows each relayed file's cached bytes, sources and
// viewers: a pass that changed any of them says so (at most once per list
// interval), a pass that changed nothing does not.
TEST(RelayCoordinator, PassReportsChangesTheStatusShows) {
  Fixture f;
  // Steps a full list interval before the pass, since changes are reported at most once in that
  // time.
  auto later_pass = [&] {
    f.clock.advance(kListInterval);
    return f.relay->run_pass(f.clock.now_mono());
  };
  f.relay->room_joined(1, "room");
  f.relay->room_joined(2, "room");
  EXPECT_TRUE(later_pass()) << "the room's first, empty list";
  EXPECT_FALSE(later_pass()) << "nothing offered yet";
  std::string id = f.offer(1, "room", "a.mkv", kMiB4, 'e');
  EXPECT_TRUE(later_pass()) << "a new file with its source";
  auto ticket = f.relay->add_reader(id, 0, true);
  ASSERT_TRUE(ticket);
  // The pass still hands out the upload here; it is just the report of the new viewer that waits
  // for the interval.
  EXPECT_FALSE(f.relay->run_pass(f.clock.now_mono())) << "within the interval";
  EXPECT_TRUE(later_pass()) << "a viewer came";
  // Two passes have run since the reader came, yet there is one ask: a chunk already assigned is
  // not asked for again.
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  f.complete(asks[0], id);
  EXPECT_TRUE(later_pass()) << "the file is cached";
  // The falling rate can itself count as a change, so the result of the next pass is ignored and
  // the one after it must be quiet.
  f.clock.advance(10s);  // the rate of the upload dies down
  later_pass();
  EXPECT_FALSE(later_pass()) << "nothing new";
  f.relay->remove_reader(id, ticket->id);
  EXPECT_TRUE(later_pass()) << "the viewer left";
}

}  // namespace
}  // namespace hostdesk::relay::test
