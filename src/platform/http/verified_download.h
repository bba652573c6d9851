#pragma once
// The one checked download of a file whose size and SHA-256 are known ahead
// (Jellyfin's archives, the program's own updates).
//
//   VerifiedFile file{url, downloads / "server.tar.xz", 88731316, "09e5..."};
//   auto done = co_await download_verified_async(*client, file, options);
//
// The body streams into a partial file beside the target (the target's last
// extension replaced by "part": server.tar.xz -> server.tar.part), truncated
// when an earlier attempt left one, never resumed. Size and digest are
// computed while the bytes arrive, on the client's blocking executor, so the
// asynchronous workers never write; the target appears only by a rename
// after both checks passed. A target that already has the size and digest
// is kept without any request. The stall limit is the client's
// `ClientConfig::stall_timeout`.
//
// Failure texts (the partial file stays unless said otherwise):
//   "download failed: " + the client's text       no answer, or a status other than 2xx, also a
//                                                 redirect the client does not follow (no partial file)
//   "download interrupted: " + the client's text  the body stopped (stall, reset, cancel, watch)
//   "download is larger than expected"            more than `size` bytes arrived
//   "checksum mismatch for " + url                too few bytes or another digest (partial removed)
//   "cannot write in <folder>: " + system text    creating or writing the partial file (a full disk)
//   the system's error text                       renaming the partial file

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/client.h"
#include "platform/result.h"

namespace hostdesk::platform::http {

struct VerifiedFile {
  std::string url;  // absolute, or a path joined to the client's base URL
  std::filesystem::path target;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

struct VerifiedDownloadOptions {
  // After each piece is written: the bytes of this file so far. Runs on the
  // transfer's thread.
  std::function<void(std::uint64_t done)> progress;
  // Once true the transfer stops ("download interrupted: " and
  // kDownloadCancelled), also while it waits for bytes.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Asked with `cancel`, with the bytes of this file so far: a text stops
  // the transfer ("download interrupted: " and the text).
  std::function<std::optional<std::string>(std::uint64_t done)> watch;
};

enum class VerifiedOutcome { downloaded, reused };

// The partial file of a target: its last extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& target);

// True when `path` is a file of exactly `size` bytes whose SHA-256 is
// `sha256` (read in 8 KiB pieces). Any read problem is false.
bool file_matches(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);

// Blocking form, for a thread that may block.
Result<VerifiedOutcome> download_verified(const Client& client, const VerifiedFile& file,
                                          const VerifiedDownloadOptions& options = {});

// On the client's blocking executor; the caller resumes on its own.
asio::awaitable<Result<VerifiedOutcome>> download_verified_async(std::shared_ptr<const Client> client,
                                                                 VerifiedFile file,
                                                                 VerifiedDownloadOptions options = {});

}  // namespace hostdesk::platform::http
