// GET/HEAD "/corvanith/files/{id}": the reply starts at once and its body
// follows the chunks into the cache, waiting on the entry's change signal
// for bytes that have not arrived yet.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/timer.h"
#include "relay/relay_http.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace hostdesk::relay::http {

namespace http = platform::http;
using platform::Task;

namespace {

// Bytes sent from a chunk file at a time. A download that copies them
// (TLS, HTTP/2) holds one piece, allocated at its first copy; one that
// sends from the page cache holds none. A stalled client costs no more,
// however large the range it asked for.
constexpr std::uint64_t kPieceSize = 262'144;
constexpr std::chrono::seconds kWaitLimit{60};
// A readable chunk whose file fails this many reads in a row is dropped as
// missing; between tries the download backs off, so a lost file never spins.
constexpr int kReadFailuresBeforeDrop = 5;
constexpr std::chrono::milliseconds kReadRetryBase{20};

// The reader's registration; removing it wakes the coordinator.
struct ReaderGuard {
  ReaderGuard(std::shared_ptr<RelayState> r, std::string e, ReaderTicket t)
      : relay(std::move(r)), entry(std::move(e)), ticket(std::move(t)) {}
  ReaderGuard(const ReaderGuard&) = delete;
  ReaderGuard& operator=(const ReaderGuard&) = delete;
  ~ReaderGuard() { relay->remove_reader(entry, ticket.id); }
  std::shared_ptr<RelayState> relay;
  std::string entry;
  ReaderTicket ticket;
};

// The chunk file a download reads: opened at the chunk's first piece, kept
// for the pieces after it and closed when the download moves to another
// chunk, waits or ends. The open file keeps its bytes even when the cache
// removes its name, and a chunk once written never changes, so what a kept
// file gives is still the chunk's.
class ChunkFile {
 public:
  ChunkFile() = default;
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  ~ChunkFile() { close(); }

  // Makes `chunk`'s file the open one; true when this call opened it.
  bool open(const std::filesystem::path& cache_dir, const std::string& entry, std::uint64_t chunk) {
    if (fd_ >= 0 && chunk_ == chunk) return false;
    close();
    chunk_ = chunk;
    fd_ = ::open(cache_file_path(cache_dir, entry, chunk).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return true;
    // Mapped only to ask the page cache which of its pages it holds; never
    // read through.
    void* m = ::mmap(nullptr, kChunkSize, PROT_READ, MAP_SHARED, fd_, 0);
    if (m != MAP_FAILED) map_ = m;
    return true;
  }
  void close() {
    if (map_) ::munmap(map_, kChunkSize);
    map_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // True when the page cache holds every byte of [offset, offset + n), so
  // sending them waits for no disk.
  bool cached(std::uint64_t offset, std::uint64_t n) const {
    if (!map_ || n == 0) return false;
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t first = offset / page, last = (offset + n - 1) / page;
    std::array<unsigned char, kChunkSize / 4096 + 2> resident{};
    if (last - first + 1 > resident.size()) return false;
    if (::mincore(static_cast<char*>(map_) + first * page, (last - first + 1) * page, resident.data()) != 0)
      return false;
    for (std::uint64_t i = 0; i <= last - first; ++i)
      if ((resident[i] & 1) == 0) return false;
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t chunk_ = 0;
  void* map_ = nullptr;
};

// Reads up to `n` bytes at `offset` of the open file into `out`; the count
// read, 0 on any failure.
std::size_t read_piece(int fd, std::uint64_t offset, std::uint64_t n, char* out) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// The same read from the page cache only, without waiting for the disk:
// the count read when all `n` bytes were in memory, else none (the caller
// then reads on the blocking pool).
std::optional<std::size_t> read_cached_piece(int fd, std::uint64_t offset, std::uint64_t n, char* out) {
  iovec part{out, static_cast<std::size_t>(n)};
  ssize_t r;
  do {
    r = ::preadv2(fd, &part, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || static_cast<std::uint64_t>(r) < n) return std::nullopt;
  return static_cast<std::size_t>(r);
}

// A cached piece goes from the page cache to the socket (sendfile) where the
// connection allows it; over TLS and HTTP/2 it is read into the download's
// one piece buffer and written.
Task<Result<void>> file_stream(std::shared_ptr<ReaderGuard> guard, boost::asio::any_io_executor blocking,
                               std::uint64_t pos, std::uint64_t end, http::BodyWriter& out) {
  using namespace hostdesk::platform::awaitable_operators;
  RelayState& relay = *guard->relay;
  int failures = 0;
  const bool zero_copy = out.sends_files();
  bool copy_next = false;  // the last send from the file sent nothing
  std::string buffer;      // the copying path's piece, made at its first use
  ChunkFile file;
  while (pos < end) {
    std::uint64_t chunk = pos >> kChunkShift;
    std::uint64_t offset = pos & (kChunkSize - 1);
    // A send from the page cache holds no buffer, so it may take the rest of
    // the chunk at once; a copy takes one piece.
    const bool try_zero_copy = zero_copy && !copy_next;
    std::uint64_t want = std::min(end - pos, try_zero_copy ? kChunkSize - offset : kPieceSize);
    ReadSlot slot =
        relay.begin_read(guard->entry, guard->ticket.id, guard->ticket.changed, chunk, offset, want);
    if (slot.kind == ReadSlot::gone) co_return std::unexpected(std::string(kSourcesGone));
    if (slot.kind == ReadSlot::wait) {
      file.close();  // no file is held while waiting
      auto r = co_await (guard->ticket.changed.changed() || platform::sleep_for(relay.clock(), kWaitLimit));
      if (r.index() == 1 || !std::get<0>(r)) co_return std::unexpected(std::string(kSourcesGone));
      continue;
    }
    const bool opened = file.open(relay.cache_dir(), guard->entry, chunk);
    std::size_t got = 0;
    bool sent = false;
    if (file.fd() < 0) {
      relay.end_read(guard->entry, chunk);
    } else if (try_zero_copy && file.cached(offset, slot.bytes)) {
      // The read ends before the send, which may wait on a slow viewer for
      // long: the open file keeps the bytes whatever the cache does.
      relay.end_read(guard->entry, chunk);
      auto s = co_await out.send_file(file.fd(), offset, slot.bytes);
      if (!s) co_return std::unexpected(std::move(s.error()));
      got = static_cast<std::size_t>(*s);
      sent = true;
    } else {
      slot.bytes = std::min(slot.bytes, kPieceSize);
      if (buffer.empty()) buffer.resize(static_cast<std::size_t>(std::min(end - pos, kPieceSize)));
      if (auto cached = read_cached_piece(file.fd(), offset, slot.bytes, buffer.data())) {
        got = *cached;
      } else {
        // Named, not a temporary inside the co_await (g++ 12 destroys such
        // captures twice). The buffer and the file outlive the job: this
        // frame waits for it to come back.
        auto read_job = [fd = file.fd(), offset, n = slot.bytes,
                         to = buffer.data()]() noexcept -> std::size_t {
          return read_piece(fd, offset, n, to);
        };
        got = co_await platform::spawn_blocking(blocking, std::move(read_job));
      }
      relay.end_read(guard->entry, chunk);
    }
    copy_next = sent && got == 0;
    if (got == 0) {
      file.close();
      // A file kept from the last piece gets one fresh open before a failure
      // counts.
      if (!opened) continue;
      if (++failures >= kReadFailuresBeforeDrop) {
        // Missing now: the next look waits for the chunk to come again.
        relay.drop_unreadable(guard->entry, chunk);
        failures = 0;
        continue;
      }
      co_await platform::sleep_for(relay.clock(), kReadRetryBase * failures);
      continue;
    }
    failures = 0;
    pos += got;
    if (!sent) {
      auto w = co_await out.write(std::string_view(buffer.data(), got));
      if (!w) co_return w;
    }
  }
  co_return Result<void>{};
}

}  // namespace

Task<http::Response> download(std::shared_ptr<RelayState> relay, std::weak_ptr<syncplay::RoomServer> server,
                              boost::asio::any_io_executor blocking, http::Request& req) {
  auto admitted = admit(relay.get(), server, req);
  if (!admitted) co_return std::move(admitted.error());
  const Caller& caller = admitted->caller;
  auto mode = admitted->query.find("mode");
  bool downloading = mode != admitted->query.end() && mode->second == "download";
  const std::string id(req.param("id"));
  auto facts = relay->entry_in_room(id, caller.room);
  if (!facts) co_return http::bare(404, std::string(kNoSuchFile));

  ByteRange range = resolve_range(req.headers.get("range"), facts->size);
  if (range.kind == ByteRange::unsatisfiable) {
    http::Response r = http::bare(416);
    r.headers.set("Content-Range", "bytes */" + std::to_string(facts->size));
    co_return r;
  }
  http::Response r = http::bare(range.kind == ByteRange::partial ? 206 : 200);
  r.headers.set("Accept-Ranges", "bytes");
  r.headers.set("Content-Type", std::string(content_type(facts->name)));
  r.headers.set("Content-Length", std::to_string(range.length));
  r.headers.set("Cache-Control", "no-store");
  if (range.kind == ByteRange::partial)
    r.headers.set("Content-Range", "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) +
                                       "/" + std::to_string(facts->size));
  r.content_length = range.length;
  if (req.method == "HEAD" || range.length == 0) co_return r;

  auto ticket = relay->add_reader(id, range.start, downloading);
  if (!ticket) co_return http::bare(404, std::string(kNoSuchFile));
  auto guard = std::make_shared<ReaderGuard>(relay, id, std::move(*ticket));
  std::uint64_t start = range.start, end = range.end + 1;
  r.stream = [guard, blocking, start, end](http::BodyWriter& out) -> Task<Result<void>> {
    return file_stream(guard, blocking, start, end, out);
  };
  co_return r;
}

Task<http::Response> upload(std::shared_ptr<RelayState> relay, std::weak_ptr<syncplay::RoomServer> server,
                            boost::asio::any_io_executor blocking, http::Request& req);

void mount_routes(http::Router& router, std::shared_ptr<RelayState> relay,
                  std::weak_ptr<syncplay::RoomServer> server, boost::asio::any_io_executor blocking) {
  router.route({"PUT"}, "/corvanith/upload/{id}",
               [relay, server, blocking](http::Request& req) { return upload(relay, server, blocking, req); },
               {.body = http::BodyMode::stream});
  router.route({"GET"}, "/corvanith/files/{id}", [relay, server, blocking](http::Request& req) {
    return download(relay, server, blocking, req);
  });
}

}  // namespace hostdesk::relay::http
