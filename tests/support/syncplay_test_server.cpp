/*
 * Runs a Syncplay server inside the test process and reads the in-app log for assertions. The
 * constructor starts the worker threads, then the server. A failed start leaves its reason in
 * error_ and the handle empty, so check started() before using port(), context() or rooms().
 */
#include "support/syncplay_test_server.h"

#include "logging/app_log.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::test {

SyncplayTestServer::SyncplayTestServer(std::function<void(syncplay::ServerStartOptions&)> edit, int threads,
                                       const platform::Clock* clock)
    : work_(io_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  syncplay::ServerStartOptions o;
  o.port = 0;
  o.change_hook = [c = changes_] { ++*c; };
  // Runs after the defaults are set, so edit can replace them; with another change_hook, changes()
  // stays at 0.
  if (edit) edit(o);
  auto h = syncplay::start_server(io_.get_executor(), clock != nullptr ? *clock : manual_, std::move(o));
  if (h)
    handle_ = std::move(*h);
  else
    error_ = h.error();
}

SyncplayTestServer::~SyncplayTestServer() {
  // The server stops while the workers still run; the join must come before the thread objects are
  // destroyed.
  stop();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void SyncplayTestServer::stop() {
  if (handle_) handle_.stop();
}

std::size_t SyncplayTestServer::client_count() {
  auto lock = rooms().lock();
  return rooms().clients().size();
}

std::vector<std::string> log_messages_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : logging::app_log().snapshot())
    if (e.message.starts_with(prefix)) out.push_back(e.message);
  return out;
}

std::size_t log_count(const std::string& prefix) { return log_messages_starting(prefix).size(); }

std::uint64_t last_log_seq() {
  auto entries = logging::app_log().snapshot();
  return entries.empty() ? 0 : entries.back().seq;
}

// With seq 5, entries 6 and 7 can count but entry 5 cannot.
std::size_t log_count_since(const std::string& prefix, std::uint64_t seq) {
  std::size_t n = 0;
  for (const auto& e : logging::app_log().snapshot())
    if (e.seq > seq && e.message.starts_with(prefix)) ++n;
  return n;
}

}  // namespace hostdesk::test
