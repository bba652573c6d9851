#pragma once
// A stand-in for a download server (Jellyfin's, the release site): HTTPS on
// 127.0.0.1 with a leaf of a TestCa, files by path, and per-path faults.
//
//   test::TestCa ca;
//   test::DownloadStandIn site(ca);
//   site.serve("/a.tar.xz", bytes);
//   site.serve("/gone", "", {.status = 404});
//   client trusts ca.write_cert(dir); fetches site.url("/a.tar.xz")
//
// Each connection runs on a thread of its own and answers one request, then
// closes. A stalled answer holds its connection until the stand-in goes or
// resume_stalled() lets it send the rest.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace hostdesk::test {

struct DownloadFault {
  int status = 200;
  // The body as sent: one byte fewer, one more, or its middle byte changed.
  bool short_by_one = false;
  bool long_by_one = false;
  bool flip_byte = false;
  // A 302 to this path instead of the body.
  std::string redirect_to = {};
  // Bytes sent per piece and the pause after each (a slow body).
  std::size_t piece = 64 * 1024;
  std::chrono::milliseconds piece_delay{0};
  // Sends the head and this many bytes of the body, then nothing more.
  std::optional<std::size_t> stall_after = std::nullopt;
};

class DownloadStandIn {
 public:
  explicit DownloadStandIn(const TestCa& ca);
  ~DownloadStandIn();
  DownloadStandIn(const DownloadStandIn&) = delete;
  DownloadStandIn& operator=(const DownloadStandIn&) = delete;

  void serve(const std::string& path, std::string body, DownloadFault fault = {});
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" + path.
  std::string url(const std::string& path = "") const;
  // GET requests received for a path.
  int requests(const std::string& path) const;
  // Stalled answers, those held now and later ones, send the rest of their body.
  void resume_stalled();

 private:
  struct File {
    std::string body;
    DownloadFault fault;
  };
  void accept_loop();
  void handle(int fd);
  bool wait_stopped(std::chrono::milliseconds d);

  struct Native;
  std::unique_ptr<Native> native_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool resumed_ = false;
  std::map<std::string, File> files_;
  std::map<std::string, int> requests_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace hostdesk::test
