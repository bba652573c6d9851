#pragma once
// A stand-in for the program's release site: the feed document and the
// release file over HTTPS (a DownloadStandIn with a TestCa leaf), signed with
// a key made at construction by the openssl command line, never by the
// program's own code.
//
//   test::TestCa ca;
//   test::UpdateFeedStandIn site(ca, box.path("site"));
//   site.offer(UpdateOffer::newer, "2.2.0", program_bytes);
//   updater config: feed {site.feed_url(), site.ca_file()}, key site.public_key()
//   site.feed_requests(), site.file_requests(): what arrived
//
// Offers are scripted: nothing newer (older or equal versions), a newer one,
// one with a signature of another text, a body cut short, one byte longer
// than announced, a size over the download cap, a file that answers 404, a
// slow body, one that hangs halfway through its body until
// resume_download(), and one whose file answers with a redirect.

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/download_stand_in.h"
#include "support/test_ca.h"

namespace hostdesk::test {

enum class UpdateOffer {
  equal,
  older,
  newer,
  bad_signature,
  truncated,
  longer,
  over_cap,
  missing_file,
  slow,
  hang,
  redirected
};

class UpdateFeedStandIn {
 public:
  static constexpr const char* kFeedPath = "/releases/latest.json";
  static constexpr const char* kFilePath = "/releases/CorvanithHostdesk.AppImage";
  // Where a redirected offer's file is.
  static constexpr const char* kMovedFilePath = "/mirror/CorvanithHostdesk.AppImage";

  // `dir` holds the key and the files the openssl runs read and write.
  UpdateFeedStandIn(const TestCa& ca, std::filesystem::path dir, std::string kind = "unknown",
                    std::string machine = "");

  // Serves a feed for `version` (newer and the faults) or the running
  // version and an older one (equal, older) with `body` as the file.
  void offer(UpdateOffer offer, const std::string& version = "2.2.0", const std::string& body = "release bytes\n",
             const std::string& notes = "Faster relay");
  // Serves this text as the feed as it is; `stall`: only the head is sent.
  void serve_feed(const std::string& text, int status = 200, bool stall = false);

  // The text a release's signature covers, written here as the release site
  // writes it.
  std::string release_text(const std::string& version, std::uint64_t size, const std::string& sha256) const;
  // Base64 of the raw signature of `text` by this stand-in's key.
  std::string sign(const std::string& text) const;

  std::string feed_url() const { return site_.url(kFeedPath); }
  std::string file_url() const { return site_.url(kFilePath); }
  const std::string& ca_file() const { return ca_file_; }
  // Base64 of the 32 raw bytes of the public key.
  const std::string& public_key() const { return public_key_; }
  // A hanging file sends the rest of its body (also one requested later).
  void resume_download() { site_.resume_stalled(); }
  int feed_requests() const { return site_.requests(kFeedPath); }
  int file_requests() const { return site_.requests(kFilePath); }

 private:
  std::filesystem::path dir_;
  std::string kind_;
  std::string machine_;
  DownloadStandIn site_;
  std::string ca_file_;
  std::string public_key_;
};

// The output of a shell command (fails the test when it does not exit 0).
std::string shell_output(const std::string& command);

}  // namespace hostdesk::test
