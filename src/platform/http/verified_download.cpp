#include "platform/http/verified_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "platform/http/status_text.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::platform::http {

namespace {

// Pieces are gathered up to this size before one write to the partial file.
constexpr std::size_t kWriteBatch = 1 << 20;
// Read size of the check of an existing file.
constexpr std::size_t kReadPiece = 8192;

using Fd = platform::UniqueFd;

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The body's way into the partial file: opened at the first piece of a 2xx
// answer, so an error status leaves no file behind.
struct PartialWriter {
  std::filesystem::path path;
  std::uint64_t limit = 0;
  const VerifiedDownloadOptions* options = nullptr;
  Fd fd;
  bool opened = false;
  std::uint64_t count = 0;
  crypto::Digest digest{crypto::DigestKind::sha256};
  std::string batch;
  // A failure of our own (the file, the size), returned as it is.
  std::optional<std::string> own_failure;

  // A failure of the partial file names its folder: "No space left on
  // device" alone does not say which disk is full.
  std::string write_failure(std::string_view text) const {
    return fmt::format("cannot write in {}: {}", path.parent_path().string(), text);
  }

  Result<void> open() {
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f < 0) return fail(write_failure(fs::os_error_text(errno)));
    fd.reset(f);
    opened = true;
    batch.reserve(kWriteBatch);
    return {};
  }

  Result<void> flush() {
    if (batch.empty()) return {};
    auto ok = write_all(fd.get(), batch);
    batch.clear();
    if (!ok) return fail(write_failure(ok.error()));
    return {};
  }

  Result<void> take(std::string_view piece) {
    auto failed = [&](std::string text) -> Result<void> {
      own_failure = text;
      return fail(std::move(text));
    };
    if (!opened) {
      if (auto ok = open(); !ok) return failed(ok.error());
    }
    if (batch.size() + piece.size() > kWriteBatch) {
      if (auto ok = flush(); !ok) return failed(ok.error());
    }
    if (piece.size() >= kWriteBatch) {
      if (auto ok = write_all(fd.get(), piece); !ok) return failed(write_failure(ok.error()));
    } else {
      batch.append(piece);
    }
    digest.update(piece);
    count += piece.size();
    if (count > limit) return failed("download is larger than expected");
    if (options->progress) options->progress(count);
    return {};
  }
};

}  // namespace

std::filesystem::path partial_path(const std::filesystem::path& target) {
  auto p = target;
  p.replace_extension("part");
  return p;
}

bool file_matches(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) != size || ec)
    return false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  crypto::Digest digest(crypto::DigestKind::sha256);
  std::vector<char> buf(kReadPiece);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return hex_encode(digest.finish()) == sha256;
}

Result<VerifiedOutcome> download_verified(const Client& client, const VerifiedFile& file,
                                          const VerifiedDownloadOptions& options) {
  if (file_matches(file.target, file.size, file.sha256)) return VerifiedOutcome::reused;

  PartialWriter writer;
  writer.path = partial_path(file.target);
  writer.limit = file.size;
  writer.options = &options;

  DownloadOptions dl;
  dl.sink = [&writer](std::string_view piece) { return writer.take(piece); };
  dl.cancel = options.cancel;
  dl.watch = options.watch;
  auto req = ClientRequest::get(file.url);
  auto res = client.download(req, dl);
  if (!res) {
    if (writer.own_failure) return fail(*writer.own_failure);
    if (writer.opened) return fail("download interrupted: " + res.error());
    return fail("download failed: " + res.error());
  }
  // Only a 2xx answer carries the file; a redirect the client was not told
  // to follow is named as what it is, not as a file of the wrong digest.
  if (res->status < 200 || res->status > 299)
    return fail(fmt::format("download failed: HTTP status {} for url ({})", status_text(res->status),
                            client.full_url(req)));
  if (!writer.opened) {
    // An empty body still replaces what an earlier attempt left.
    if (auto ok = writer.open(); !ok) return fail(ok.error());
  }
  if (auto ok = writer.flush(); !ok) return fail(ok.error());
  if (writer.fd.close() != 0) return fail(writer.write_failure(fs::os_error_text(errno)));
  const std::string digest = hex_encode(writer.digest.finish());
  if (writer.count != file.size || digest != file.sha256) {
    std::error_code ec;
    std::filesystem::remove(writer.path, ec);
    return fail("checksum mismatch for " + file.url);
  }
  std::error_code ec;
  std::filesystem::rename(writer.path, file.target, ec);
  if (ec) return fail(fs::error_text(ec));
  return VerifiedOutcome::downloaded;
}

asio::awaitable<Result<VerifiedOutcome>> download_verified_async(std::shared_ptr<const Client> client,
                                                                 VerifiedFile file,
                                                                 VerifiedDownloadOptions options) {
  auto pool = client->config().blocking_executor
                  ? client->config().blocking_executor
                  : Runtime::blocking_executor_for(co_await asio::this_coro::executor);
  // Named: g++ 12 mishandles lambda temporaries inside co_await expressions.
  auto job = [client, file = std::move(file), options = std::move(options)] {
    return download_verified(*client, file, options);
  };
  co_return co_await spawn_blocking(pool, std::move(job));
}

}  // namespace hostdesk::platform::http
