// The Syncplay port over real sockets: framing, the TLS line, the time
// limits before login, the silence drop, the writer's limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "syncplay/room_server.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using test::SyncplayTestServer;
using json = nlohmann::json;

std::string hello(const std::string& user, const std::string& room = "r") {
  return json{{"Hello", {{"username", user}, {"room", {{"name", room}}}, {"version", "1.6.9"}}}}.dump();
}

}  // namespace
}  // namespace hostdesk::syncplay
