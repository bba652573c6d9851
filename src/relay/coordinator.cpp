// The relay's background task: each pass withdraws stalled uploads, asks
// sources for the chunks that downloads want next, keeps the cache within
// its limit, forgets idle entries and refreshes the rooms' file lists.

#include <algorithm>
#include <set>
#include <system_error>

#include "logging/log.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"
#include "relay/relay_state.h"
#include "syncplay/server/effects.h"
#include "syncplay/server/server.h"

namespace hostdesk::relay {

namespace {

constexpr std::string_view kLog = "relay";

// Twelve random bytes become 24 hex digits.
std::string new_upload_id() {
  auto bytes = platform::crypto::random_array<12>();
  return platform::hex_encode(platform::ByteView(bytes.data(), bytes.size()));
}

// Strict, unlike at_least below: exactly `d` elapsed is not yet later. In both, a `since` ahead of
// `now` gives false.
bool later_than(MonoTime now, MonoTime since, std::chrono::nanoseconds d) {
  return now > since && now - since > d;
}
bool at_least(MonoTime now, MonoTime since, std::chrono::nanoseconds d) {
  return now >= since && now - since >= d;
}

// Holds only a weak reference between passes, so the task ends by itself once the relay is gone.
platform::Task<void> coordinator_loop(std::weak_ptr<RelayState> weak) {
  using namespace hostdesk::platform::awaitable_operators;
  for (;;) {
    std::shared_ptr<RelayState> relay = weak.lock();
    if (!relay) co_return;
    // A wake-up given during the pass stays pending in the Notify and ends
    // the wait below at once.
    const bool changed = relay->run_pass(relay->clock().now_mono());
    // Sends what the pass queued. This has to come after run_pass has released mutex_, because
    // delivery takes the RoomServer lock.
    syncplay::deliver_relay_notices(*relay);
    if (changed) relay->notify_change();
    // The strong reference is dropped before the wait so that a sleeping task does not keep the
    // relay alive; the shared Notify stays valid on its own.
    std::shared_ptr<platform::Notify> wake = relay->wake();
    const platform::Clock& clock = relay->clock();
    relay.reset();
    try {
      // A wake-up or one second, whichever comes first, so the time-based steps still run when
      // nobody wakes the task.
      co_await (wake->wait() || platform::sleep_for(clock, std::chrono::seconds(1)));
    } catch (const boost::asio::multiple_exceptions&) {
      co_return;  // aborted: both sides of the race were cancelled
    }
  }
}

}  // namespace

// Returns (first chunk, count) pairs, most urgent first. With a read-ahead of 3, streaming readers
// at 5 and 20 want 5, 20, 6, 21, 7, 22; if all are missing and the run limit allows 3, the runs
// are (5,3) and (20,3).
std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_runs(const RelayEntry& e) {
  const std::uint64_t count = e.chunk_count();
  std::vector<std::uint64_t> streaming, downloading;
  for (const auto& [id, r] : e.readers) (r.downloading ? downloading : streaming).push_back(r.chunk);
  std::sort(streaming.begin(), streaming.end());
  std::sort(downloading.begin(), downloading.end());

  // Wanted chunks in priority order; `seen` only covers chunks near readers
  // or behind downloading readers, so it stays small for huge files.
  std::vector<std::uint64_t> wanted;
  std::set<std::uint64_t> seen;
  auto want = [&](std::uint64_t i) {
    if (i < count && seen.insert(i).second) wanted.push_back(i);
  };
  // Distance is the outer loop, so each streaming reader gets its nearest chunk before one of them
  // gets its second.
  for (std::uint64_t k = 0; k < kReadAheadChunks; ++k)
    for (std::uint64_t c : streaming) want(c + k);
  // Downloads want everything to the end of the file, but only after all streaming wants. Since
  // the list is sorted, the first one already covers the rest.
  for (std::uint64_t c : downloading)
    for (std::uint64_t i = c; i < count; ++i) want(i);

  std::set<std::uint64_t> missing;
  std::vector<std::uint64_t> order;
  for (std::uint64_t i : wanted)
    if (e.state(i) == ChunkState::Missing) {
      missing.insert(i);
      order.push_back(i);
    }
  std::set<std::uint64_t> taken;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t start : order) {
    if (taken.contains(start)) continue;
    std::uint64_t n = 1;
    taken.insert(start);
    // Runs grow forwards only, over wanted chunks that are missing. If 5 and 6 are already taken,
    // a later start at 4 stays a run of one, so no chunk is planned twice.
    while (n < kMaxRunChunks && missing.contains(start + n) && !taken.contains(start + n))
      taken.insert(start + n++);
    runs.emplace_back(start, n);
  }
  return runs;
}

// The whole pass runs under mutex_. Stalled uploads end first so that assign_step sees the result,
// and lists come last so that they show what the pass changed. True means the counts or a room's
// list changed.
bool RelayState::run_pass(MonoTime now) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return false;
  stalled_step(now);
  assign_step(now);
  housekeeping_step(now);
  return lists_step(now);
}

void RelayState::stalled_step(MonoTime now) {
  // Collected first, so uploads_ is not being iterated while end_upload_locked works on it.
  std::vector<std::pair<std::string, ConnId>> stalled;
  for (const auto& [uid, s] : uploads_)
    if (later_than(now, s.last_progress, kStallTimeout)) stalled.emplace_back(uid, s.seeder);
  for (const auto& [uid, seeder] : stalled) {
    log::debug(kLog, "upload stalled; asking someone else", {{"upload", uid}});
    queue_client(seeder, "uploadCancel", {{"id", uid}});
    end_upload_locked(uid, true, now);
  }
}

void RelayState::assign_step(MonoTime now) {
  // Uploads per seeder across all files. assign_entry raises the same map as it hands out runs, so
  // the per-seeder limit holds over the whole pass.
  std::map<ConnId, std::size_t> load;
  for (const auto& [uid, s] : uploads_) ++load[s.seeder];
  for (const auto& id : read_entries_) {
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.readers.empty() && !it->second.sources.empty())
      assign_entry(it->first, it->second, load, now);
  }
}

void RelayState::assign_entry(const std::string& id, RelayEntry& e, std::map<ConnId, std::size_t>& load,
                              MonoTime now) {
  for (auto [first, count] : plan_runs(e)) {
    std::optional<ConnId> seeder;
    // Picks the least loaded source that is neither cooling down nor full; a tie goes to the lower
    // id. With a limit above 1 and loads 3:1, 5:0, 8:0, connection 5 is chosen.
    for (ConnId src : e.sources) {
      auto cd = e.cooldown.find(src);
      if (cd != e.cooldown.end() && cd->second > now) continue;
      if (load[src] >= kMaxUploadsPerSeeder) continue;
      if (!seeder || load[src] < load[*seeder] || (load[src] == load[*seeder] && src < *seeder)) seeder = src;
    }
    // Eligibility does not depend on the run, so the later runs would find no source either.
    if (!seeder) return;
    // Reads `count` afresh at each call, so the loop below cuts the run from its end until it
    // fits. Chunks cut off stay Missing for a later pass.
    auto length = [&] {
      std::uint64_t sum = 0;
      for (std::uint64_t i = first; i < first + count; ++i) sum += e.chunk_len(i);
      return sum;
    };
    while (count > 0 && !ensure_cache_space_locked(length())) --count;
    if (count == 0) return;
    // Done before any state changes, so a failure here leaves nothing to undo.
    std::error_code ec;
    std::filesystem::create_directories(cache_dir_ / id, ec);
    if (ec) return;
    std::string uid = new_upload_id();
    for (std::uint64_t i = first; i < first + count; ++i) {
      Chunk& c = e.chunks[i];
      c.state = ChunkState::Assigned;
      c.filled = 0;
    }
    std::uint64_t len = length();
    // The full length is counted before a byte arrives, so the next run's space check already
    // includes it.
    cache_bytes_ += len;
    ++load[*seeder];
    uploads_[uid] = UploadSession{id, now, *seeder, first, count};
    nlohmann::json body = nlohmann::json::object();
    body["file"] = id;
    body["id"] = uid;
    body["length"] = len;
    // Chunk index to byte offset.
    body["offset"] = first << kChunkShift;
    body["quickHash"] = e.quick_hash;
    body["size"] = e.size;
    queue_client(*seeder, "upload", std::move(body));
  }
}

void RelayState::housekeeping_step(MonoTime now) {
  if (!at_least(now, last_housekeeping_, kHousekeepingInterval)) return;
  last_housekeeping_ = now;
  update_effective_limit_locked();
  // The ids are copied because erase_entry_locked removes entries during the loop.
  std::vector<std::string> ids;
  for (const auto& [id, e] : entries_) ids.push_back(id);
  for (const auto& id : ids) {
    auto it = entries_.find(id);
    RelayEntry& e = it->second;
    if (!e.readers.empty()) continue;
    // Chunks being uploaded or read protect the entry from idle expiry, however old its last use
    // is.
    bool busy = std::any_of(e.chunks.begin(), e.chunks.end(), [](const auto& c) {
      return c.second.state == ChunkState::Assigned || c.second.reads > 0;
    });
    std::error_code ec;
    if (!busy && later_than(now, e.last_use, kIdleExpiry)) {
      drop_entry_chunks(id, e);
      std::filesystem::remove_all(cache_dir_ / id, ec);
      e.signal();
    }
    // An entry without chunks stays while it has a source, since the file can still be fetched
    // again.
    if (e.chunks.empty() && e.sources.empty()) {
      erase_entry_locked(it);
      std::filesystem::remove_all(cache_dir_ / id, ec);
    }
  }
  recount_cache_bytes_locked();
  // Asks for no new space; it only applies the limit, which may have changed above.
  ensure_cache_space_locked(0);
}

bool RelayState::lists_step(MonoTime now) {
  // At most once per list interval: passes run after every offer, and one
  // must cost only its own items.
  if (!at_least(now, last_broadcast_, kListInterval)) return false;
  last_broadcast_ = now;
  // In order: entries, sources, readers, cached bytes, and cache_bytes_, to which assign_step adds
  // a run's length in advance.
  std::array<std::uint64_t, 5> counts{entries_.size(), 0, 0, 0, cache_bytes_};
  for (const auto& [id, e] : entries_) {
    counts[1] += e.sources.size();
    counts[2] += e.readers.size();
    counts[3] += e.cached_bytes();
  }
  bool changed = counts != shown_counts_;
  shown_counts_ = counts;
  // A set, so a room with several members is handled once. A room with no list on record is always
  // sent one.
  std::set<std::string> rooms;
  for (const auto& [conn, room] : members_) rooms.insert(room);
  for (const auto& room : rooms) {
    nlohmann::json list = room_files_locked(room, now);
    auto it = sent_lists_.find(room);
    if (it != sent_lists_.end() && it->second == list) continue;
    sent_lists_[room] = list;
    queue_room(room, "files", std::move(list));
    changed = true;
  }
  return changed;
}

// ---- Server link ----

void RelayState::attach_server(std::weak_ptr<syncplay::RoomServer> server, boost::asio::any_io_executor ex) {
  // Records of the previous server must go first, because connection ids restart and would match
  // the wrong clients.
  reset_sessions();
  {
    std::lock_guard lock(server_mutex_);
    server_ = std::move(server);
  }
  auto handle = std::make_shared<syncplay::TaskHandle>(
      syncplay::TaskHandle::spawn(ex, coordinator_loop(weak_from_this()), "relay"));
  // The handle is swapped under the lock and the old task aborted after it is released.
  std::shared_ptr<void> old;
  {
    std::lock_guard lock(coordinator_mutex_);
    old = std::exchange(coordinator_, handle);
  }
  if (old) static_cast<syncplay::TaskHandle*>(old.get())->abort();
}

void RelayState::detach_server(const std::weak_ptr<syncplay::RoomServer>& from) {
  {
    std::lock_guard lock(server_mutex_);
    // Compares ownership, not pointers, so it works even when the server has expired. A late
    // detach from an older server leaves a newer one attached. The lock's scope ends before
    // detach_server(), which takes it again.
    if (server_.owner_before(from) || from.owner_before(server_)) return;
  }
  detach_server();
}

void RelayState::detach_server() {
  {
    std::lock_guard lock(server_mutex_);
    server_.reset();
  }
  std::shared_ptr<void> old;
  {
    std::lock_guard lock(coordinator_mutex_);
    old = std::exchange(coordinator_, nullptr);
  }
  if (old) static_cast<syncplay::TaskHandle*>(old.get())->abort();
  reset_sessions();
}

}  // namespace hostdesk::relay
