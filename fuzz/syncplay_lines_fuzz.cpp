// Feeds a byte stream through the Syncplay line codec into the dispatcher of
// a RoomServer on a manual clock, as three connections taking turns.
// The first byte picks settings; each further frame goes to the next
// connection: as its Hello while it is not logged in, as a message after.
// Checks that every queued line is one compact JSON object ending in CR LF.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/clock.h"
#include "syncplay/server/codec.h"
#include "syncplay/managed/managed.h"
#include "syncplay/server/outbound.h"
#include "syncplay/room/room_server.h"

using namespace hostdesk;
using namespace hostdesk::syncplay;

namespace {

constexpr int kConnections = 3;

void check_queue(OutboundReceiver& rx) {
  while (auto f = rx.try_pop()) {
    if (f->kind != OutFrame::Kind::line) continue;
    const std::string& l = *f->bytes;
    if (l.size() < 2 || l.compare(l.size() - 2, 2, "\r\n") != 0) std::abort();
    auto v = nlohmann::json::parse(std::string_view(l).substr(0, l.size() - 2), nullptr, false);
    if (v.is_discarded() || !v.is_object()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  platform::ManualClock clock;
  RoomServer server(clock);
  const std::uint8_t flags = data[0];
  RoomConfig config = RoomConfig::placeholder();
  config.isolate_rooms = flags & 1;
  config.managed_rooms = flags & 2;
  config.vanilla_mode = flags & 4;
  config.disable_chat = flags & 8;
  config.access = (flags & 16) ? AccessMode::password_only : AccessMode::open;
  config.password = (flags & 16) ? "pw" : "";
  config.room_salt = "FUZZSALTAB";
  config.max_username_length = (flags & 32) ? 3 : 150;
  server.apply_settings(config);
  if (flags & 64) server.set_plex(PlexDescriptor{"m", "p", {"http://x"}, false});
  if (flags & 128) server.set_jellyfin(JellyfinDescriptor{"j", "n", {}, true});

  std::vector<OutboundQueue> queues;
  for (int i = 0; i < kConnections; ++i) queues.push_back(OutboundQueue::make("fuzz"));
  bool logged_in[kConnections] = {};
  double now = 1'700'000'000.0;

  FrameDecoder decoder;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t turn = 0;
  auto handle = [&](const ReadResult& frame) -> bool {
    const auto* line = std::get_if<LineFrame>(&frame);
    if (line == nullptr) return !std::holds_alternative<ReadError>(frame);
    const int c = static_cast<int>(turn++ % kConnections);
    const ConnId id = static_cast<ConnId>(c + 1);
    auto obj = parse_object_line(line->text);
    clock.advance(std::chrono::milliseconds(700));
    now += 0.7;
    if (!obj) return true;
    if (!logged_in[c]) {
      auto hello = obj->contains("Hello") ? (*obj)["Hello"] : *obj;
      (void)server.admission_error(hello, true);
      logged_in[c] =
          server.handle_hello(id, hello, queues[c].sender, std::nullopt, now, "127.0.0.1").has_value();
    } else if (!server.handle_message(id, *obj, now)) {
      server.remove_client(id);
      logged_in[c] = false;
    }
    if (turn % 7 == 0) server.tick(now);
    (void)server.take_effects();
    for (auto& q : queues) check_queue(q.receiver);
    return true;
  };

  // Fed in uneven pieces so frames straddle reads.
  std::size_t pos = 0, piece = 1;
  bool ok = true;
  while (ok && pos < stream.size()) {
    const std::size_t n = std::min(piece, stream.size() - pos);
    decoder.feed(stream.substr(pos, n));
    pos += n;
    piece = piece * 3 % 97 + 1;
    while (ok) {
      auto frame = decoder.next();
      if (!frame) break;
      ok = handle(*frame);
    }
  }
  while (ok) {
    ReadResult last = decoder.finish();
    const bool line = std::holds_alternative<LineFrame>(last);
    handle(last);
    if (!line) break;
  }
  for (int c = 0; c < kConnections; ++c) server.remove_client(static_cast<ConnId>(c + 1));
  for (auto& q : queues) check_queue(q.receiver);
  return 0;
}
