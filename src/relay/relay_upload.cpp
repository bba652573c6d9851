// PUT "/corvanith/upload/{id}": the seeder's bytes go frame by frame into
// the chunk files; progress is recorded after each flushed piece so that
// waiting downloads can serve it at once.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime/runtime.h"
#include "relay/relay_http.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"
#include "syncplay/server/effects.h"

namespace hostdesk::relay::http {

namespace http = platform::http;
using platform::Task;

namespace {

// Largest piece read from the body before it is written.
constexpr std::size_t kUploadPiece = 256 * 1024;

// An HTTP error reply held back until the session has been ended. While it is unset, the upload is
// still going well.
struct Choice {
  unsigned status = 0;
  std::string_view text;
};

// The chunk file being written; closed on every path.
struct ChunkFile {
  int fd = -1;
  // Equals no index that shifting a position right by 22 can give, so a fresh ChunkFile never
  // matches a real chunk.
  std::uint64_t chunk = ~std::uint64_t{0};
  ~ChunkFile() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Opens the chunk's file ready to write at `offset`. Offset 0 creates or empties the file; any
// other offset continues one that must already exist, so a chunk file that has vanished midway
// fails here instead of being recreated with a hole at its start.
bool open_chunk(ChunkFile& f, const std::filesystem::path& path, std::uint64_t chunk, std::uint64_t offset) {
  f.close();
  f.chunk = chunk;
  if (offset == 0) {
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } else {
    f.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (f.fd >= 0 && ::lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) f.close();
  }
  return f.fd >= 0;
}

// Repeats until all `n` bytes are written, since write() may take fewer than asked or be
// interrupted by a signal.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Task<http::Response> upload(std::shared_ptr<RelayState> relay, std::weak_ptr<syncplay::RoomServer> server,
                            boost::asio::any_io_executor blocking, http::Request& req) {
  auto admitted = admit(relay.get(), server, req);
  if (!admitted) co_return std::move(admitted.error());
  const Caller& caller = admitted->caller;
  const std::string upload_id(req.param("id"));
  auto plan = relay->find_upload(upload_id, caller.conn);
  if (!plan) co_return http::bare(404, std::string(kNoSuchUpload));

  std::optional<Choice> error;
  std::uint64_t pos = plan->start;
  // Shared with the blocking jobs below, so each job holds the ChunkFile for as long as it runs.
  auto file = std::make_shared<ChunkFile>();
  std::string buf(kUploadPiece, '\0');
  while (!error) {
    auto got = co_await req.body_stream().read(boost::asio::buffer(buf));
    if (!got) {
      error = Choice{400, kUploadInterrupted};
      break;
    }
    if (*got == 0) break;
    std::size_t used = 0;
    while (used < *got && !error) {
      // Each piece is capped at plan->end, so surplus bytes surface here on the next turn, after
      // the wanted ones were already written and recorded.
      if (pos >= plan->end) {
        error = Choice{400, kTooManyBytes};
        break;
      }
      std::uint64_t chunk = pos >> kChunkShift;
      std::uint64_t offset = pos & (kChunkSize - 1);
      std::uint64_t chunk_len = std::min(kChunkSize, plan->size - (chunk << kChunkShift));
      // A piece never crosses a chunk border. With 262144 bytes read at position 4194000, the
      // first piece is the 304 bytes that finish chunk 0; the next is 261840 bytes at offset 0 of
      // chunk 1.
      std::uint64_t n =
          std::min({chunk_len - offset, static_cast<std::uint64_t>(*got - used), plan->end - pos});
      // Checked before the write so a cancelled session touches no file; record_progress checks
      // again because the session can end while the write runs.
      if (!relay->upload_exists(upload_id)) {
        error = Choice{409, kUploadCancelled};
        break;
      }
      const char* data = buf.data() + used;
      // Named, not a temporary inside the co_await: g++ 12 destroys the
      // captures of such temporaries twice.
      auto write_piece = [file, dir = relay->cache_dir(), entry = plan->entry, chunk, offset, data,
                          n]() noexcept {
        try {
          if (file->fd < 0 || file->chunk != chunk) {
            if (!open_chunk(*file, cache_file_path(dir, entry, chunk), chunk, offset)) return false;
          }
          return write_all(file->fd, data, n);
        } catch (...) {
          return false;
        }
      };
      bool ok = co_await platform::spawn_blocking(blocking, std::move(write_piece));
      if (!ok) {
        error = Choice{500, kCacheWriteFailed};
        break;
      }
      if (relay->record_progress(upload_id, plan->entry, chunk, offset, n) == Progress::cancelled) {
        error = Choice{409, kUploadCancelled};
        break;
      }
      pos += n;
      used += n;
    }
  }
  auto close_file = [file] { file->close(); };
  co_await platform::spawn_blocking(blocking, std::move(close_file));
  // A body that stops early sets no error, so the position has to be compared with the planned end
  // as well.
  bool success = !error && pos == plan->end;
  // Reached after every outcome of the loop, so no error path may return before it.
  relay->finish_upload(upload_id, success);
  syncplay::deliver_relay_notices(*relay);
  relay->wake_coordinator();
  if (error) co_return http::bare(error->status, std::string(error->text));
  if (success) co_return http::bare(204);
  co_return http::bare(400, std::string(kUploadEndedEarly));
}

}  // namespace hostdesk::relay::http
