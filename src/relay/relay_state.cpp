/*
 * Keeps the relay's shared books: the files each room offers, the connections that can supply
 * them, the cached chunks, the running uploads and the readers. Offers create entries, upload
 * progress fills chunks, and downloads pin a chunk with begin_read and release it with end_read.
 * When space runs short, the least recently touched finished chunks go first. One mutex guards
 * these books, and methods ending in _locked rely on the caller for it. Messages to clients are
 * only queued here as notices, to be collected through take_notices.
 */
#include "relay/relay_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include "logging/log.h"
#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "syncplay/server/effects.h"

namespace hostdesk::relay {

namespace {

constexpr std::string_view kLog = "relay";

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

nlohmann::json summary(const std::string& id, RelayEntry& e, MonoTime now) {
  nlohmann::json j = nlohmann::json::object();
  j["cachedBytes"] = e.cached_bytes();
  // JSON has no form for NaN or infinity, so a duration that is not finite is sent as null.
  j["duration"] = std::isfinite(e.duration) ? nlohmann::json(e.duration) : nlohmann::json(nullptr);
  j["id"] = id;
  j["name"] = e.name;
  j["quickHash"] = e.quick_hash;
  j["rate"] = e.rate.rate(now);
  j["size"] = e.size;
  j["sources"] = static_cast<std::uint64_t>(e.sources.size());
  return j;
}

}  // namespace

// ---- Records ----

void RateMeter::prune(MonoTime now) {
  // A sample exactly kRateWindow old is kept. One stamped later than `now` ends the loop, so the
  // subtraction is never made with a negative age.
  while (!samples_.empty() && samples_.front().first <= now && now - samples_.front().first > kRateWindow)
    samples_.pop_front();
}

std::uint64_t RateMeter::rate(MonoTime now) {
  prune(now);
  std::uint64_t sum = 0;
  for (const auto& s : samples_) sum += s.second;
  // The divisor is the full window even when the samples cover only part of it, so a transfer that
  // has just begun reads low and then climbs.
  return sum / static_cast<std::uint64_t>(kRateWindow.count());
}

std::uint64_t RelayEntry::cached_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& [i, c] : chunks)
    if (c.state == ChunkState::Done) sum += chunk_len(i);
  return sum;
}

// The id is the first 16 bytes of a SHA-256 over the room, a NUL, the size as eight little-endian
// bytes and the lower-cased hash, written as 32 hex digits. A size of 258 goes in as 02 01 and six
// zero bytes. The name takes no part, so members offering the same content under different names
// share one entry, while the same file in two rooms has two.
std::string entry_id(std::string_view room, std::uint64_t size, std::string_view quick_hash) {
  std::string data(room);
  data.push_back('\0');
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  data += lower(quick_hash);
  platform::crypto::Sha256 d = platform::crypto::sha256(std::string_view(data));
  return platform::hex_encode(platform::ByteView(d.data(), 16));
}

// ---- Cache folder ----

std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& dir) {
  auto r = platform::fs::free_space(dir);
  if (!r) return std::nullopt;
  return *r;
}

std::filesystem::path cache_file_path(const std::filesystem::path& cache_dir, std::string_view entry,
                                      std::uint64_t chunk) {
  return cache_dir / std::string(entry) / std::to_string(chunk);
}

void reset_cache_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0700);
}

// ---- Construction ----

RelayState::RelayState(RelayConfig config, const platform::Clock& clock)
    : cache_dir_(std::move(config.cache_dir)),
      clock_(clock),
      free_space_(config.free_space ? std::move(config.free_space) : FreeSpace(free_disk_space)),
      on_change_(std::move(config.on_change)),
      enabled_(config.enabled),
      cache_limit_(std::uint64_t{config.cache_gb} << 30),
      last_broadcast_(clock.now_mono()),
      last_housekeeping_(clock.now_mono()) {
  // The folder is emptied before the free space is measured, so leftover chunks are not taken for
  // used space while cache_bytes_ is still 0. No lock is needed, as no other thread can have the
  // object yet.
  reset_cache_dir(cache_dir_);
  update_effective_limit_locked();
}

RelayState::~RelayState() { detach_server(); }

// The cache's own bytes are added back to the free space, because otherwise a filling cache would
// shrink its own limit. With 10 GiB free and 5 GiB cached, the cache may use 15 GiB less
// kFreeSpaceReserve, capped by the configured limit. At or below the reserve the result is 0
// instead of a wrapped number, and if the free space can't be read, the configured limit stands
// alone.
void RelayState::update_effective_limit_locked() {
  effective_limit_ = cache_limit_;
  if (auto free = free_space_(cache_dir_)) {
    std::uint64_t room = *free + cache_bytes_;
    std::uint64_t usable = room > kFreeSpaceReserve ? room - kFreeSpaceReserve : 0;
    effective_limit_ = std::min(cache_limit_, usable);
  }
}

// ---- Notices ----

void RelayState::queue_client(ConnId conn, std::string kind, nlohmann::json body) {
  notices_.emplace_back(std::in_place_type<ClientNotice>, conn, std::move(kind), std::move(body));
}
void RelayState::queue_room(std::string room, std::string kind, nlohmann::json body) {
  notices_.emplace_back(std::in_place_type<RoomNotice>, std::move(room), std::move(kind), std::move(body));
}

// The queue is swapped for an empty one under the lock, so each notice is handed out once and in
// the order it was queued.
std::vector<RelayNotice> RelayState::take_notices() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

std::shared_ptr<syncplay::RoomServer> RelayState::room_server() const {
  std::lock_guard lock(server_mutex_);
  return server_.lock();
}

std::optional<nlohmann::json> RelayState::sent_lists(std::string_view room) const {
  std::lock_guard lock(mutex_);
  auto it = sent_lists_.find(room);
  if (it == sent_lists_.end()) return std::nullopt;
  return it->second;
}

// ---- Chunk bookkeeping ----

void RelayState::set_chunk_missing(const std::string& id, RelayEntry& e, std::uint64_t idx) {
  auto it = e.chunks.find(idx);
  if (it == e.chunks.end()) return;
  Chunk& c = it->second;
  if (c.state == ChunkState::Done) done_index_.erase(DoneKey{c.touched, id, idx});
  c.state = ChunkState::Missing;
  c.filled = 0;
  if (c.reads == 0) e.chunks.erase(it);
}

void RelayState::set_chunk_done(const std::string& id, RelayEntry& e, std::uint64_t idx, MonoTime now) {
  Chunk& c = e.chunks[idx];
  // A chunk finished twice would otherwise leave its old key behind, since the touch time is part
  // of the key and the new one would not replace it.
  if (c.state == ChunkState::Done) done_index_.erase(DoneKey{c.touched, id, idx});
  c.state = ChunkState::Done;
  c.filled = e.chunk_len(idx);
  c.touched = now;
  done_index_.insert(DoneKey{now, id, idx});
}

// A finished chunk's time in the record and in done_index_ must stay equal, as the record's time
// is the only way to find its key again. That is why c.touched is overwritten last. Unfinished
// chunks are not indexed and only get the new time.
void RelayState::touch_chunk(const std::string& id, Chunk& c, std::uint64_t idx, MonoTime now) {
  if (c.state == ChunkState::Done && c.touched != now) {
    // The record itself moves: its node is taken out, restamped and put back.
    const std::tuple<MonoTime, std::string_view, std::uint64_t> key{c.touched, id, idx};
    if (auto at = done_index_.find(key); at != done_index_.end()) {
      auto node = done_index_.extract(at);
      std::get<0>(node.value()) = now;
      done_index_.insert(std::move(node));
    } else {
      done_index_.insert(DoneKey{now, id, idx});
    }
  }
  c.touched = now;
}

void RelayState::drop_entry_chunks(const std::string& id, RelayEntry& e) {
  for (auto it = e.chunks.begin(); it != e.chunks.end();) {
    if (it->second.state == ChunkState::Done) done_index_.erase(DoneKey{it->second.touched, id, it->first});
    it = e.chunks.erase(it);
  }
}

RelayState::Entries::iterator RelayState::add_entry_locked(const std::string& id, RelayEntry entry) {
  auto it = entries_.emplace(id, std::move(entry)).first;
  room_entries_[it->second.room].insert(id);
  return it;
}

// Takes the entry out of each index that names it and removes sets left empty, so no lookup leads
// to a missing entry. cache_bytes_ is not adjusted: drop_if_unused_locked comes here only when the
// chunk map is already empty.
void RelayState::erase_entry_locked(Entries::iterator it) {
  const std::string id = it->first;
  RelayEntry& e = it->second;
  drop_entry_chunks(id, e);
  if (auto r = room_entries_.find(e.room); r != room_entries_.end()) {
    r->second.erase(id);
    if (r->second.empty()) room_entries_.erase(r);
  }
  for (ConnId conn : e.sources) {
    auto s = source_entries_.find(conn);
    if (s == source_entries_.end()) continue;
    s->second.erase(id);
    if (s->second.empty()) source_entries_.erase(s);
  }
  read_entries_.erase(id);
  e.changed.close();
  entries_.erase(it);
}

// An entry lives as long as it has a source, a reader or a chunk record. When this returns true,
// the iterator and all references into the entry are dead, which is why the folder path is built
// before the erase.
bool RelayState::drop_if_unused_locked(Entries::iterator it) {
  const RelayEntry& e = it->second;
  if (!e.sources.empty() || !e.readers.empty() || !e.chunks.empty()) return false;
  const std::filesystem::path dir = cache_dir_ / it->first;
  erase_entry_locked(it);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return true;
}

// The link is kept in both directions, and both sides must change together. A repeated offer adds
// nothing, since the list is searched first and the other side is a set.
void RelayState::add_source_locked(const std::string& id, RelayEntry& e, ConnId conn) {
  if (std::find(e.sources.begin(), e.sources.end(), conn) == e.sources.end()) e.sources.push_back(conn);
  source_entries_[conn].insert(id);
}

// A chunk counts at its full length in every state but Missing, so an assigned chunk reserves its
// space before its bytes arrive. RelayEntry::cached_bytes differs: it counts finished chunks only.
void RelayState::recount_cache_bytes_locked() {
  std::uint64_t sum = 0;
  for (const auto& [id, e] : entries_)
    for (const auto& [i, c] : e.chunks)
      if (c.state != ChunkState::Missing) sum += e.chunk_len(i);
  cache_bytes_ = sum;
}

// A reader at chunk 10 covers chunk 10 and those after it, kReadAheadChunks in all; chunk 9 is
// outside. The first comparison also keeps the unsigned subtraction from wrapping.
bool RelayState::in_reader_window(const RelayEntry& e, std::uint64_t idx) const {
  return std::any_of(e.readers.begin(), e.readers.end(), [&](const auto& r) {
    return idx >= r.second.chunk && idx - r.second.chunk < kReadAheadChunks;
  });
}

// Evicts until `need` more bytes would fit, without reserving them: with a limit of 100, 95 in use
// and a need of 10, chunks go until at most 90 are in use. A false result means that only chunks
// being read or about to be read remain; those evicted on the way stay evicted.
bool RelayState::ensure_cache_space_locked(std::uint64_t need) {
  // One walk over the Done chunks from the least recently touched: a chunk
  // skipped here stays unevictable while the lock is held, so this picks
  // the same chunks as a fresh scan per eviction would.
  auto it = done_index_.begin();
  while (cache_bytes_ + need > effective_limit_) {
    while (it != done_index_.end()) {
      const auto& [touched, id, idx] = *it;
      auto e = entries_.find(id);
      if (e == entries_.end()) {
        it = done_index_.erase(it);
        continue;
      }
      const Chunk& c = e->second.chunks.at(idx);
      if (c.reads == 0 && !in_reader_window(e->second, idx)) break;
      ++it;
    }
    if (it == done_index_.end()) return false;
    // The key is copied, not referenced, because the erase on the next line destroys it while id
    // and idx are still needed.
    auto [touched, id, idx] = *it;
    it = done_index_.erase(it);
    RelayEntry& e = entries_.find(id)->second;
    cache_bytes_ -= std::min(cache_bytes_, e.chunk_len(idx));
    auto c = e.chunks.find(idx);
    c->second.state = ChunkState::Missing;
    c->second.filled = 0;
    e.chunks.erase(c);
    std::error_code ec;
    std::filesystem::remove(cache_file_path(cache_dir_, id, idx), ec);
  }
  return true;
}

// ---- Settings and commands ----

void RelayState::set_cache_limit(std::uint32_t gb) {
  std::lock_guard lock(mutex_);
  cache_limit_ = std::uint64_t{gb} << 30;
  update_effective_limit_locked();
  // A lowered limit takes effect at once, though chunks in use or in a reader's window can keep
  // the cache above it.
  ensure_cache_space_locked(0);
}

bool RelayState::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}
std::uint64_t RelayState::effective_limit() const {
  std::lock_guard lock(mutex_);
  return effective_limit_;
}
std::uint64_t RelayState::cache_bytes() const {
  std::lock_guard lock(mutex_);
  return cache_bytes_;
}

// Turning the relay off tells seeders and rooms first, while uploads_ and entries_ still show whom
// to tell, and then empties the books and the folder. Each room gets one empty list however many
// files it had. Memberships survive the switch. Turning it on only sets the flag.
void RelayState::set_enabled(bool on) {
  {
    std::lock_guard lock(mutex_);
    if (on == enabled_) return;
    enabled_ = on;
    if (on) return;
    for (const auto& [uid, s] : uploads_) queue_client(s.seeder, "uploadCancel", {{"id", uid}});
    std::set<std::string> rooms;
    for (const auto& [id, e] : entries_) rooms.insert(e.room);
    for (const auto& room : rooms) queue_room(room, "files", nlohmann::json::array());
    uploads_.clear();
    for (auto& [id, e] : entries_) {
      e.signal();
      e.changed.close();
    }
    entries_.clear();
    room_entries_.clear();
    source_entries_.clear();
    read_entries_.clear();
    done_index_.clear();
    sent_lists_.clear();
    cache_bytes_ = 0;
    reset_cache_dir(cache_dir_);
    log::info(kLog, "file relay off; cache cleared");
  }
  // Delivery waits until the lock is released, because take_notices locks the same mutex and would
  // deadlock inside the block.
  syncplay::deliver_relay_notices(*this);
}

// Removes the finished chunks nobody is reading at this moment; running uploads and open reads go
// on. Indices and ids are collected before anything is dropped, since set_chunk_missing and
// drop_if_unused_locked erase from the maps being walked. Entries that still have a source stay
// listed and can be fetched again.
void RelayState::clear_cache() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, e] : entries_) {
      std::vector<std::uint64_t> done;
      for (const auto& [i, c] : e.chunks)
        if (c.state == ChunkState::Done && c.reads == 0) done.push_back(i);
      for (std::uint64_t i : done) {
        set_chunk_missing(id, e, i);
        std::error_code ec;
        std::filesystem::remove(cache_file_path(cache_dir_, id, i), ec);
      }
      e.signal();
    }
    std::vector<std::string> ids;
    for (const auto& [id, e] : entries_)
      if (e.sources.empty()) ids.push_back(id);
    for (const auto& id : ids) drop_if_unused_locked(entries_.find(id));
    recount_cache_bytes_locked();
  }
  wake_->notify();
}

RelayReport RelayState::report(MonoTime now) const {
  std::lock_guard lock(mutex_);
  RelayReport r{enabled_, cache_bytes_, cache_limit_, {}};
  for (const auto& [id, e] : entries_) {
    if (e.readers.empty() && e.sources.empty()) continue;
    RelayActive a{e.room, e.name, e.size, e.cached_bytes(), e.sources.size(), e.readers.size(), 0, {}};
    // Reading the rate prunes old samples and so changes the meter, which the const method permits
    // only through the cast. The mutex held here covers that write.
    a.rate = const_cast<RelayEntry&>(e).rate.rate(now);
    a.chunks_done.assign(e.chunk_count(), false);
    for (const auto& [i, c] : e.chunks)
      if (c.state == ChunkState::Done) a.chunks_done[i] = true;
    r.active.push_back(std::move(a));
  }
  std::sort(r.active.begin(), r.active.end(), [](const RelayActive& a, const RelayActive& b) {
    return std::tie(a.room, a.name) < std::tie(b.room, b.name);
  });
  return r;
}

// ---- Room side ----

void RelayState::room_joined(ConnId conn, std::string_view room) {
  std::lock_guard lock(mutex_);
  auto m = members_.find(conn);
  // A connection belongs to one room at a time, so a move first withdraws its files and ends its
  // uploads in the old room. Joining the same room again keeps them and just queues the list once
  // more.
  if (m != members_.end() && m->second != room) forget_connection_locked(conn);
  members_[conn] = std::string(room);
  if (enabled_) queue_client(conn, "files", room_files_locked(room, clock_.now_mono()));
}

void RelayState::connection_left(ConnId conn) {
  std::lock_guard lock(mutex_);
  forget_connection_locked(conn);
  members_.erase(conn);
}

// The offers replace what this connection offered in the room before: an entry missing from the
// new list loses it as a source, so an empty list withdraws everything. Items that fail the checks
// are skipped one by one. Those beyond kMaxOfferItems valid ones are ignored, and count as
// withdrawn if they were offered earlier.
void RelayState::offer_files(ConnId conn, std::string_view room,
                             const std::vector<syncplay::FileOffer>& offers) {
  // Entry ids are digests: worked out before the lock is taken.
  std::vector<std::pair<std::string, const syncplay::FileOffer*>> valid;
  for (const auto& o : offers) {
    if (valid.size() >= kMaxOfferItems) break;
    if (o.size == 0 || o.size > kMaxOfferSize || o.name.empty() || o.quick_hash.size() != 64 ||
        !is_hex(o.quick_hash))
      continue;
    valid.emplace_back(entry_id(room, o.size, o.quick_hash), &o);
  }
  // These views point into the strings of `valid`, which must not grow or change from here on.
  std::set<std::string_view> offered;
  for (const auto& v : valid) offered.insert(v.first);

  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  members_[conn] = std::string(room);
  MonoTime now = clock_.now_mono();
  // Only the entries this connection is a source of are looked at.
  std::vector<std::string> withdrawn;
  if (auto mine = source_entries_.find(conn); mine != source_entries_.end())
    for (const auto& id : mine->second) {
      auto e = entries_.find(id);
      if (e != entries_.end() && e->second.room == room && !offered.contains(id)) withdrawn.push_back(id);
    }
  for (const auto& id : withdrawn) remove_source_locked(id, conn);
  for (const auto& [id, o] : valid) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      RelayEntry fresh;
      fresh.room = std::string(room);
      fresh.name = o->name;
      fresh.quick_hash = lower(o->quick_hash);
      fresh.size = o->size;
      fresh.duration = o->duration;
      fresh.last_use = now;
      it = add_entry_locked(id, std::move(fresh));
    }
    RelayEntry& e = it->second;
    add_source_locked(id, e, conn);
    // The first offer settles the entry's name; later ones can only fill in a duration that is
    // zero or negative.
    if (e.duration <= 0) e.duration = o->duration;
    e.signal();
  }
  nlohmann::json list = room_files_locked(room, now);
  sent_lists_[std::string(room)] = list;
  queue_room(std::string(room), "files", std::move(list));
}

void RelayState::remove_source(std::string_view file_id, ConnId conn) {
  std::lock_guard lock(mutex_);
  remove_source_locked(file_id, conn);
}

// Uploads this connection was making for the file end without a cooldown, since it withdrew and
// did not fail. Their ids are gathered first because end_upload_locked erases from uploads_. The
// entry may be gone on return, so callers must not keep references to it.
void RelayState::remove_source_locked(std::string_view file_id, ConnId conn) {
  std::vector<std::string> ended;
  for (const auto& [uid, s] : uploads_)
    if (s.file == file_id && s.seeder == conn) ended.push_back(uid);
  MonoTime now = clock_.now_mono();
  for (const auto& uid : ended) {
    queue_client(conn, "uploadCancel", {{"id", uid}});
    end_upload_locked(uid, false, now);
  }
  auto it = entries_.find(file_id);
  if (it == entries_.end()) return;
  auto& src = it->second.sources;
  src.erase(std::remove(src.begin(), src.end(), conn), src.end());
  if (auto mine = source_entries_.find(conn); mine != source_entries_.end()) {
    mine->second.erase(it->first);
    if (mine->second.empty()) source_entries_.erase(mine);
  }
  it->second.signal();
  // Nothing cached, nobody reading and nobody left to offer it: it goes now.
  drop_if_unused_locked(it);
}

void RelayState::upload_failed(ConnId conn, std::string_view upload_id, std::string_view error) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(upload_id);
  // Only the upload's own seeder can report it as failed; a report from another connection changes
  // nothing.
  if (it == uploads_.end() || it->second.seeder != conn) return;
  log::debug(kLog, "seeder could not upload",
             {{"upload", std::string(upload_id)}, {"error", std::string(error)}});
  end_upload_locked(upload_id, true, clock_.now_mono());
}

// Dropping the sources already ends the uploads for those files. The second pass catches uploads
// for files the connection is no longer listed for. Both work on copied ids because the calls edit
// the containers. The membership record is left to the caller.
void RelayState::forget_connection_locked(ConnId conn) {
  std::vector<std::string> sourced;
  if (auto mine = source_entries_.find(conn); mine != source_entries_.end())
    sourced.assign(mine->second.begin(), mine->second.end());
  for (const auto& id : sourced) remove_source_locked(id, conn);
  std::vector<std::string> seeded;
  for (const auto& [uid, s] : uploads_)
    if (s.seeder == conn) seeded.push_back(uid);
  MonoTime now = clock_.now_mono();
  for (const auto& uid : seeded) end_upload_locked(uid, false, now);
}

void RelayState::end_upload_locked(std::string_view upload_id, bool penalize, MonoTime now) {
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return;
  UploadSession s = std::move(it->second);
  uploads_.erase(it);
  auto e = entries_.find(s.file);
  if (e != entries_.end()) {
    // Only chunks still assigned go back to missing; finished ones stay in the cache. If an upload
    // of chunks 4 to 7 stops after 5, then 4 and 5 are kept while 6 and 7 can be assigned anew.
    for (std::uint64_t i = s.first_chunk; i < s.first_chunk + s.chunk_count; ++i)
      if (e->second.state(i) == ChunkState::Assigned) set_chunk_missing(e->first, e->second, i);
    if (penalize) e->second.cooldown[s.seeder] = now + kSeederCooldown;
    e->second.signal();
  }
  recount_cache_bytes_locked();
}

nlohmann::json RelayState::room_files_locked(std::string_view room, MonoTime now) {
  std::vector<nlohmann::json> items;
  auto ids = room_entries_.find(room);
  if (ids != room_entries_.end())
    for (const auto& id : ids->second) {
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      RelayEntry& e = it->second;
      // A file without sources is still listed as long as one whole chunk is cached; with neither
      // there is nothing to offer.
      if (e.sources.empty() && e.cached_bytes() == 0) continue;
      items.push_back(summary(id, e, now));
    }
  std::sort(items.begin(), items.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  nlohmann::json out = nlohmann::json::array();
  for (auto& i : items) out.push_back(std::move(i));
  return out;
}

void RelayState::clear_sessions_locked() {
  // Readers and entries stay: a download's registration is not a connection
  // id, and cached chunks remain useful to the next server's members.
  for (auto& [uid, s] : uploads_) {
    auto e = entries_.find(s.file);
    if (e == entries_.end()) continue;
    for (std::uint64_t i = s.first_chunk; i < s.first_chunk + s.chunk_count; ++i)
      if (e->second.state(i) == ChunkState::Assigned) set_chunk_missing(e->first, e->second, i);
  }
  uploads_.clear();
  for (auto& [id, e] : entries_) {
    e.sources.clear();
    e.cooldown.clear();
    e.signal();
  }
  source_entries_.clear();
  std::vector<std::string> ids;
  for (const auto& [id, e] : entries_) ids.push_back(id);
  for (const auto& id : ids) drop_if_unused_locked(entries_.find(id));
  members_.clear();
  notices_.clear();
  sent_lists_.clear();
  recount_cache_bytes_locked();
}

void RelayState::reset_sessions() {
  std::lock_guard lock(mutex_);
  clear_sessions_locked();
}

// ---- Upload endpoint ----

std::optional<RelayState::UploadPlan> RelayState::find_upload(std::string_view upload_id, ConnId conn) const {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second.seeder != conn) return std::nullopt;
  auto e = entries_.find(it->second.file);
  if (e == entries_.end()) return std::nullopt;
  // The end is exclusive. It is summed from chunk_len and not multiplied out, so a shorter last
  // chunk counts at its own length: a run of one full chunk and one of 100 bytes ends 100 bytes
  // after the full one.
  UploadPlan p{e->first, e->second.size, it->second.first_chunk << kChunkShift, 0};
  std::uint64_t expected = 0;
  for (std::uint64_t i = it->second.first_chunk; i < it->second.first_chunk + it->second.chunk_count; ++i)
    expected += e->second.chunk_len(i);
  p.end = p.start + expected;
  return p;
}

bool RelayState::upload_exists(std::string_view upload_id) const {
  std::lock_guard lock(mutex_);
  return uploads_.contains(upload_id);
}

// Raising `filled` lets begin_read hand the bytes out at once, so they must already be in the
// chunk file, and chunks must be filled front to back. For a chunk of 100 bytes, 30 bytes at
// offset 60 set filled to 90, and 40 bytes finish it. A cancelled result means that the upload or
// its entry went away in the meantime. cache_bytes_ needs no change, as the chunk was counted when
// assigned.
Progress RelayState::record_progress(std::string_view upload_id, std::string_view entry, std::uint64_t chunk,
                                     std::uint64_t offset, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  MonoTime now = clock_.now_mono();
  auto s = uploads_.find(upload_id);
  if (s == uploads_.end()) return Progress::cancelled;
  s->second.last_progress = now;
  auto it = entries_.find(entry);
  if (it == entries_.end()) return Progress::cancelled;
  RelayEntry& e = it->second;
  std::uint64_t len = e.chunk_len(chunk);
  if (offset + n >= len) {
    set_chunk_done(it->first, e, chunk, now);
  } else {
    Chunk& c = e.chunks[chunk];
    c.filled = std::min(len, offset + n);
    touch_chunk(it->first, c, chunk, now);
  }
  e.rate.push(now, n);
  e.rate.prune(now);
  e.last_use = now;
  e.signal();
  return Progress::recorded;
}

void RelayState::finish_upload(std::string_view upload_id, bool success) {
  std::lock_guard lock(mutex_);
  if (success) {
    // Success only removes the session, because record_progress has already marked the chunks
    // finished. Failure also frees the unfinished ones and puts the seeder on cooldown.
    uploads_.erase(std::string(upload_id));
  } else {
    end_upload_locked(upload_id, true, clock_.now_mono());
  }
}

// ---- Download endpoint ----

std::optional<RelayState::EntryFacts> RelayState::entry_in_room(std::string_view entry,
                                                                std::string_view room) const {
  std::lock_guard lock(mutex_);
  if (!enabled_) return std::nullopt;
  auto it = entries_.find(entry);
  // An entry of another room gives the same answer as an unknown one, so a caller can't tell that
  // it exists.
  if (it == entries_.end() || it->second.room != room) return std::nullopt;
  return EntryFacts{it->second.name, it->second.size};
}

// Registration keeps the entry alive and shields the chunks from `start` on from eviction, so each
// ticket must be matched by a remove_reader. The subscription is made under the same lock, leaving
// no gap in which a change could be missed.
std::optional<ReaderTicket> RelayState::add_reader(std::string_view entry, std::uint64_t start,
                                                   bool downloading) {
  std::optional<ReaderTicket> ticket;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_reader_id_++;
    auto it = entries_.find(entry);
    if (it == entries_.end()) return std::nullopt;
    it->second.readers[id] = RelayReader{start >> kChunkShift, downloading};
    read_entries_.insert(it->first);
    it->second.last_use = clock_.now_mono();
    ticket.emplace(ReaderTicket{id, it->second.changed.subscribe()});
  }
  wake_->notify();
  return ticket;
}

void RelayState::remove_reader(std::string_view entry, std::uint64_t reader) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry);
    if (it != entries_.end()) {
      it->second.readers.erase(reader);
      if (it->second.readers.empty()) {
        read_entries_.erase(it->first);
        drop_if_unused_locked(it);
      }
    }
  }
  wake_->notify();
}

// A readable slot raises the chunk's read count, which blocks its eviction until the matching
// end_read; other results pin nothing. Bytes of an unfinished chunk are served too: with 1000
// filled and an offset of 600, a want of 256 gives 256 and a want of 1000 gives 400. If the entry
// is gone, the slot keeps its default kind.
ReadSlot RelayState::begin_read(std::string_view entry, std::uint64_t reader,
                                platform::Watch<int>::Receiver& changed, std::uint64_t chunk,
                                std::uint64_t offset, std::uint64_t want) {
  bool moved = false;
  ReadSlot slot;
  {
    std::lock_guard lock(mutex_);
    // Must come before the chunk is examined and inside the lock. A signal arriving between the
    // check and a later get could pass as already seen, and the reader would wait on.
    changed.get();
    auto it = entries_.find(entry);
    if (it == entries_.end()) return slot;
    RelayEntry& e = it->second;
    auto r = e.readers.find(reader);
    if (r != e.readers.end() && r->second.chunk != chunk) {
      r->second.chunk = chunk;
      moved = true;
    }
    MonoTime now = clock_.now_mono();
    e.last_use = now;
    auto c = e.chunks.find(chunk);
    if (c != e.chunks.end() && c->second.state != ChunkState::Missing && c->second.filled > offset) {
      ++c->second.reads;
      touch_chunk(it->first, c->second, chunk, now);
      slot = ReadSlot{ReadSlot::readable, std::min(c->second.filled - offset, want)};
    } else {
      slot.kind = ReadSlot::wait;
    }
  }
  if (moved) wake_->notify();
  return slot;
}

// Finishes what set_chunk_missing put off: when the last read ends on a chunk dropped meanwhile,
// its record goes, and perhaps the entry with it. The check for zero keeps an unmatched call from
// wrapping the counter.
void RelayState::end_read(std::string_view entry, std::uint64_t chunk) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return;
  auto c = it->second.chunks.find(chunk);
  if (c == it->second.chunks.end() || c->second.reads == 0) return;
  if (--c->second.reads == 0 && c->second.state == ChunkState::Missing) {
    it->second.chunks.erase(c);
    drop_if_unused_locked(it);
  }
}

void RelayState::drop_unreadable(std::string_view entry, std::uint64_t chunk) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry);
    if (it == entries_.end()) return;
    // When several readers hit the same bad chunk, only the first report acts; by the next one it
    // is missing or being filled again, and that new upload must not be undone.
    if (it->second.state(chunk) != ChunkState::Done) return;
    log::warn(kLog, "cached piece unreadable; fetching it again",
              {{"file", std::string(entry)}, {"chunk", chunk}});
    set_chunk_missing(it->first, it->second, chunk);
    recount_cache_bytes_locked();
    it->second.signal();
  }
  wake_->notify();
}

}  // namespace hostdesk::relay
