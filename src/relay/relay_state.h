#pragma once
// The file relay's state: entries of every room, upload sessions, readers,
// the disk cache's accounting and eviction, and the notices for clients.
// One mutex (the relay lock) guards it all; every member takes it for a
// short, non-waiting section and never while the RoomServer lock is held.

#include <filesystem>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/runtime/sync.h"
#include "relay/relay_api.h"
#include "relay/relay_types.h"

namespace hostdesk::relay {

// Bytes available to unprivileged users on the file system of `dir`.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& dir);

std::filesystem::path cache_file_path(const std::filesystem::path& cache_dir, std::string_view entry,
                                      std::uint64_t chunk);
// Removes the folder with everything in it, creates it again, mode 0700;
// errors are ignored.
void reset_cache_dir(const std::filesystem::path& dir);

struct RelayConfig {
  std::filesystem::path cache_dir;
  std::uint32_t cache_gb = 1;
  bool enabled = false;
  FreeSpace free_space = free_disk_space;
  // Called (outside the relay lock) after a coordinator pass that changed what
  // the host's status shows of the relay: a room's file list (cached bytes,
  // rate, sources), the number of viewers or the cache size.
  std::function<void()> on_change{};
};

// One file as the status report shows it.
struct RelayActive {
  std::string room;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t cached_bytes = 0;
  std::uint64_t sources = 0;
  std::uint64_t readers = 0;
  std::uint64_t rate = 0;
  std::vector<bool> chunks_done;
};
struct RelayReport {
  bool enabled = false;
  std::uint64_t cache_bytes = 0;
  std::uint64_t cache_limit = 0;
  std::vector<RelayActive> active;  // by room, then name
};

// A reader's registration as add_reader returns it.
struct ReaderTicket {
  std::uint64_t id = 0;
  platform::Watch<int>::Receiver changed;
};

// What a download finds at its position.
struct ReadSlot {
  enum Kind { gone, wait, readable } kind = gone;
  std::uint64_t bytes = 0;  // readable: bytes it may read
};

// The outcome of recording a written piece.
enum class Progress { recorded, cancelled };

class RelayState final : public Relay, public std::enable_shared_from_this<RelayState> {
 public:
  RelayState(RelayConfig config, const platform::Clock& clock);
  ~RelayState() override;

  // ---- Relay (called by the Syncplay effect step) ----
  void room_joined(ConnId conn, std::string_view room) override;
  void connection_left(ConnId conn) override;
  void offer_files(ConnId conn, std::string_view room,
                   const std::vector<syncplay::FileOffer>& offers) override;
  void remove_source(std::string_view file_id, ConnId conn) override;
  void upload_failed(ConnId conn, std::string_view upload_id, std::string_view error) override;
  std::optional<nlohmann::json> sent_lists(std::string_view room) const override;
  std::vector<RelayNotice> take_notices() override;
  void wake_coordinator() override { wake_->notify(); }
  std::shared_ptr<syncplay::RoomServer> room_server() const override;
  void reset_sessions() override;

  // ---- Settings and commands ----
  void set_cache_limit(std::uint32_t gb);
  void set_enabled(bool on);
  bool enabled() const;
  void clear_cache();
  RelayReport report(MonoTime now) const;
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  std::uint64_t effective_limit() const;
  std::uint64_t cache_bytes() const;

  // Links the relay to a new server: drops every record keyed by connection
  // ids of the old one and starts a new coordinator on `ex` (the old one is
  // aborted). Detaching drops the records and stops the coordinator.
  void attach_server(std::weak_ptr<syncplay::RoomServer> server, boost::asio::any_io_executor ex);
  void detach_server();
  // Detaches only while the relay is still linked to `from`.
  void detach_server(const std::weak_ptr<syncplay::RoomServer>& from);

  // ---- Coordinator ----
  // One pass of the coordinator at `now` under the lock (skipped while off).
  // True when the pass changed what the status shows; the coordinator then
  // calls `notify_change`.
  bool run_pass(MonoTime now);
  void notify_change() const {
    if (on_change_) on_change_();
  }
  // Shared so that a coordinator being aborted never waits on a freed one.
  std::shared_ptr<platform::Notify> wake() { return wake_; }
  const platform::Clock& clock() const { return clock_; }

  // ---- Upload endpoint ----
  struct UploadPlan {
    std::string entry;
    std::uint64_t size = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  // The session `upload_id` of `conn` with its live entry.
  std::optional<UploadPlan> find_upload(std::string_view upload_id, ConnId conn) const;
  bool upload_exists(std::string_view upload_id) const;
  Progress record_progress(std::string_view upload_id, std::string_view entry, std::uint64_t chunk,
                           std::uint64_t offset, std::uint64_t n);
  // Ends the session: removed on success, else ended with the penalty.
  void finish_upload(std::string_view upload_id, bool success);

  // ---- Download endpoint ----
  struct EntryFacts {
    std::string name;
    std::uint64_t size = 0;
  };
  // The entry when the relay is on and it belongs to `room`.
  std::optional<EntryFacts> entry_in_room(std::string_view entry, std::string_view room) const;
  std::optional<ReaderTicket> add_reader(std::string_view entry, std::uint64_t start, bool downloading);
  void remove_reader(std::string_view entry, std::uint64_t reader);
  // Marks the signal seen, moves the reader and counts a read when readable.
  ReadSlot begin_read(std::string_view entry, std::uint64_t reader, platform::Watch<int>::Receiver& changed,
                      std::uint64_t chunk, std::uint64_t offset, std::uint64_t want);
  void end_read(std::string_view entry, std::uint64_t chunk);
  // A readable chunk whose file cannot be read: after repeated failures the
  // chunk is dropped as missing so the coordinator fetches it again.
  void drop_unreadable(std::string_view entry, std::uint64_t chunk);

  // Tests and tools: the records under the lock.
  template <class F>
  auto inspect(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(entries_, uploads_);
  }

 private:
  friend class RelayTestAccess;
  using Entries = std::map<std::string, RelayEntry, std::less<>>;
  using Uploads = std::map<std::string, UploadSession, std::less<>>;
  using DoneKey = std::tuple<MonoTime, std::string, std::uint64_t>;

 public:
  // Lets tests and inspect() callers see the records' types.
  using EntryMap = Entries;
  using UploadMap = Uploads;

 private:
  // All *_locked members expect the relay lock held.
  void forget_connection_locked(ConnId conn);
  void remove_source_locked(std::string_view file_id, ConnId conn);
  void end_upload_locked(std::string_view upload_id, bool penalize, MonoTime now);
  nlohmann::json room_files_locked(std::string_view room, MonoTime now);
  void recount_cache_bytes_locked();
  bool ensure_cache_space_locked(std::uint64_t need);
  void update_effective_limit_locked();
  void clear_sessions_locked();
  void queue_client(ConnId conn, std::string kind, nlohmann::json body);
  void queue_room(std::string room, std::string kind, nlohmann::json body);
  bool in_reader_window(const RelayEntry& e, std::uint64_t idx) const;

  // Entry records and the indexes that keep every offer's work within its
  // own items: entries by room, by source and with readers.
  Entries::iterator add_entry_locked(const std::string& id, RelayEntry entry);
  void erase_entry_locked(Entries::iterator it);
  // Drops an entry that nothing keeps: no source, no cached or assigned
  // chunk, no reader. True when it went.
  bool drop_if_unused_locked(Entries::iterator it);
  void add_source_locked(const std::string& id, RelayEntry& e, ConnId conn);

  // Chunk changes that keep the eviction index current.
  void set_chunk_missing(const std::string& id, RelayEntry& e, std::uint64_t idx);
  void set_chunk_done(const std::string& id, RelayEntry& e, std::uint64_t idx, MonoTime now);
  void touch_chunk(const std::string& id, Chunk& c, std::uint64_t idx, MonoTime now);
  void drop_entry_chunks(const std::string& id, RelayEntry& e);

  // Coordinator steps.
  void stalled_step(MonoTime now);
  void assign_step(MonoTime now);
  void assign_entry(const std::string& id, RelayEntry& e, std::map<ConnId, std::size_t>& load, MonoTime now);
  void housekeeping_step(MonoTime now);
  // True when a room's list or the status counts changed since the last pass.
  bool lists_step(MonoTime now);

  const std::filesystem::path cache_dir_;
  const platform::Clock& clock_;
  const FreeSpace free_space_;
  const std::function<void()> on_change_;
  const std::shared_ptr<platform::Notify> wake_ = std::make_shared<platform::Notify>();

  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::uint64_t cache_limit_ = 0;
  std::uint64_t effective_limit_ = 0;
  std::uint64_t cache_bytes_ = 0;
  std::uint64_t next_reader_id_ = 1;
  std::map<ConnId, std::string> members_;
  Entries entries_;
  Uploads uploads_;
  std::vector<RelayNotice> notices_;
  std::map<std::string, nlohmann::json, std::less<>> sent_lists_;
  // What the status showed of the relay after the last pass: entries, sources,
  // viewers, cached and reserved bytes, compared to tell the host's status to
  // refresh.
  std::array<std::uint64_t, 5> shown_counts_{};
  MonoTime last_broadcast_;
  MonoTime last_housekeeping_;
  // Done chunks by (touched, entry id, index): eviction takes them in order.
  // Looked up by a key that borrows the id, so a read's move of its chunk to
  // the back copies no string and allocates nothing.
  std::set<DoneKey, std::less<>> done_index_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> room_entries_;
  std::map<ConnId, std::set<std::string, std::less<>>> source_entries_;
  std::set<std::string, std::less<>> read_entries_;  // entries with readers

  mutable std::mutex server_mutex_;
  std::weak_ptr<syncplay::RoomServer> server_;
  std::mutex coordinator_mutex_;
  std::shared_ptr<void> coordinator_;  // syncplay::TaskHandle, kept opaque here
};

// Chooses the upload runs for an entry's readers: 1 to 8 consecutive Missing
// chunks that some reader wants, in priority order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_runs(const RelayEntry& e);

}  // namespace hostdesk::relay
