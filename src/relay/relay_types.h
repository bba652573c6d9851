#pragma once
// Records of the file relay: entries, their chunks, upload sessions and
// readers, all guarded by the relay lock of RelayState.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/runtime/watch.h"
#include "syncplay/room/room_types.h"

namespace hostdesk::relay {

using platform::MonoTime;
using syncplay::ConnId;

inline constexpr std::uint64_t kChunkSize = 4'194'304;  // 2^22
inline constexpr unsigned kChunkShift = 22;
inline constexpr std::uint64_t kReadAheadChunks = 16;
inline constexpr std::uint64_t kMaxRunChunks = 8;
inline constexpr std::size_t kMaxUploadsPerSeeder = 2;
inline constexpr std::chrono::seconds kStallTimeout{10};
inline constexpr std::chrono::seconds kSeederCooldown{30};
inline constexpr std::chrono::seconds kHousekeepingInterval{30};
inline constexpr std::chrono::seconds kListInterval{2};
inline constexpr std::chrono::seconds kIdleExpiry{86'400};
inline constexpr std::uint64_t kFreeSpaceReserve = 2'147'483'648;
inline constexpr std::chrono::seconds kRateWindow{5};
inline constexpr std::size_t kMaxOfferItems = 200;
// Larger offers are skipped like malformed items: nothing that size is
// streamed through a home computer's cache, and it bounds an entry's records.
inline constexpr std::uint64_t kMaxOfferSize = std::uint64_t{1} << 40;

enum class ChunkState : std::uint8_t { Missing = 0, Assigned = 1, Done = 2 };

// A chunk that is not plain Missing; absent chunks are Missing, unfilled and
// unread, so an entry costs memory only for the chunks that are in use.
struct Chunk {
  MonoTime touched{};
  std::uint64_t filled = 0;
  std::uint32_t reads = 0;
  ChunkState state = ChunkState::Missing;
};

// Bytes received over the last few seconds.
class RateMeter {
 public:
  void push(MonoTime now, std::uint64_t bytes) { samples_.emplace_back(now, bytes); }
  void prune(MonoTime now);
  std::uint64_t rate(MonoTime now);

 private:
  std::deque<std::pair<MonoTime, std::uint64_t>> samples_;
};

struct RelayReader {
  std::uint64_t chunk = 0;
  bool downloading = false;
};

struct RelayEntry {
  std::string room;
  std::string name;
  std::string quick_hash;
  std::uint64_t size = 0;
  double duration = 0.0;
  std::vector<ConnId> sources;
  std::map<std::uint64_t, Chunk> chunks;  // only chunks in use
  RateMeter rate;
  MonoTime last_use{};
  std::map<std::uint64_t, RelayReader> readers;
  std::map<ConnId, MonoTime> cooldown;
  platform::Watch<int> changed{0};

  std::uint64_t chunk_count() const { return (size + kChunkSize - 1) >> kChunkShift; }
  std::uint64_t chunk_len(std::uint64_t i) const {
    std::uint64_t start = i << kChunkShift;
    return start >= size ? 0 : std::min(kChunkSize, size - start);
  }
  ChunkState state(std::uint64_t i) const {
    auto it = chunks.find(i);
    return it == chunks.end() ? ChunkState::Missing : it->second.state;
  }
  std::uint64_t cached_bytes() const;
  // Bumps the change signal, waking the downloads that wait on the entry.
  void signal() {
    changed.modify([](int& v) { ++v; });
  }
};

struct UploadSession {
  std::string file;
  MonoTime last_progress{};
  ConnId seeder = 0;
  std::uint64_t first_chunk = 0;
  std::uint64_t chunk_count = 0;
};

// The first 16 bytes of SHA-256(room, 0, size LE, lower-case quickHash) in hex.
std::string entry_id(std::string_view room, std::uint64_t size, std::string_view quick_hash);

}  // namespace hostdesk::relay
