#pragma once
// A Syncplay server in the test process, on a port of its own (127.0.0.1 and
// [::1] through the dual-stack listener), run by a few worker threads, with
// a clock the test can step.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "syncplay/server/server_start.h"

namespace hostdesk::test {

class SyncplayTestServer {
 public:
  // `edit` may change the options (hooks, config, certificates) before start.
  explicit SyncplayTestServer(std::function<void(syncplay::ServerStartOptions&)> edit = {}, int threads = 2,
                              const platform::Clock* clock = nullptr);
  ~SyncplayTestServer();
  SyncplayTestServer(const SyncplayTestServer&) = delete;
  SyncplayTestServer& operator=(const SyncplayTestServer&) = delete;

  bool started() const { return static_cast<bool>(handle_); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return handle_.port(); }
  syncplay::ServerContext& context() { return *handle_.context(); }
  syncplay::RoomServer& rooms() { return *handle_.context()->room_server; }
  platform::ManualClock& clock() { return manual_; }
  boost::asio::io_context& io() { return io_; }
  // Number of change-hook calls so far.
  int changes() const { return changes_->load(); }
  // Number of logged-in clients (under the room lock).
  std::size_t client_count();

  void stop();

 private:
  platform::ManualClock manual_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
  syncplay::ServerHandle handle_;
  std::string error_;
};

// The in-app log entries whose message starts with `prefix`.
std::vector<std::string> log_messages_starting(const std::string& prefix);
std::size_t log_count(const std::string& prefix);
// The newest entry's number (0 when none), and the entries after it whose
// message starts with `prefix`: counts that entries leaving a full ring
// cannot spoil.
std::uint64_t last_log_seq();
std::size_t log_count_since(const std::string& prefix, std::uint64_t seq);

}  // namespace hostdesk::test
