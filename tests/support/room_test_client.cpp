/*
 * Drives a RoomServer directly and reads back what it queued for this client. The take methods all
 * drain the same queue, so a frame seen by one is gone for the others.
 */
#include "support/room_test_client.h"

namespace hostdesk::test {

bool RoomTestClient::login(syncplay::RoomServer& server, syncplay::ConnId id, std::string_view username,
                           std::string_view room, bool extension, std::optional<std::string> device) {
  nlohmann::json hello{{"username", username}, {"room", {{"name", room}}}, {"version", "1.7.0"}};
  if (extension)
    hello["features"] = {{"corvanith", {{"protocol", 1u}}}};  // unsigned, as parsed JSON holds it
  // handle_hello runs with the server's lock held, which is why the caller must not hold it
  // already.
  auto lock = server.lock();
  return server.handle_hello(id, hello, queue_.sender, std::move(device), 1'750'000'000.0, "127.0.0.1")
      .has_value();
}

std::vector<nlohmann::json> RoomTestClient::take() {
  std::vector<nlohmann::json> out;
  while (auto frame = queue_.receiver.try_pop()) {
    if (frame->kind == syncplay::OutFrame::Kind::close) {
      // A plain JSON string, so it cannot be confused with a protocol line that is an object.
      out.emplace_back("<close>");
    } else if (frame->kind == syncplay::OutFrame::Kind::line && frame->bytes) {
      out.push_back(nlohmann::json::parse(*frame->bytes));
    }
  }
  return out;
}

std::vector<std::string> RoomTestClient::take_raw() {
  std::vector<std::string> out;
  while (auto frame = queue_.receiver.try_pop()) {
    if (frame->kind == syncplay::OutFrame::Kind::line && frame->bytes) out.push_back(*frame->bytes);
  }
  return out;
}

std::vector<nlohmann::json> RoomTestClient::take_ext(std::string_view name) {
  std::vector<nlohmann::json> out;
  // Empties the whole queue: lines without the wanted name are dropped, not kept for a later
  // take().
  for (const auto& line : take()) {
    // Skips the "<close>" marker, which has no members to search.
    if (!line.is_object()) continue;
    auto ext = line.find("Corvanith");
    if (ext == line.end() || !ext->is_object()) continue;
    auto it = ext->find(name);
    if (it != ext->end()) out.push_back(*it);
  }
  return out;
}

}  // namespace hostdesk::test
