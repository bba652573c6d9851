#pragma once
// A relay on a stepped clock in a scratch folder, with helpers to offer
// files, register readers and read the notices it queues.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "relay/relay_state.h"
#include "support/sandbox.h"

namespace hostdesk::relay::test {

inline std::string hash_of(char c) { return std::string(64, c); }

struct Fixture {
  platform::ManualClock clock;
  hostdesk::test::Sandbox sandbox;
  std::shared_ptr<std::optional<std::uint64_t>> free_space =
      std::make_shared<std::optional<std::uint64_t>>(std::nullopt);
  std::shared_ptr<RelayState> relay;

  explicit Fixture(std::uint32_t gb = 1, bool enabled = true) {
    auto fs = free_space;
    relay = std::make_shared<RelayState>(RelayConfig{sandbox.path("relay-cache"), gb, enabled,
                                                     [fs](const std::filesystem::path&) { return *fs; }},
                                         clock);
  }

  std::string offer(ConnId conn, const std::string& room, const std::string& name, std::uint64_t size,
                    char h) {
    relay->offer_files(conn, room, {syncplay::FileOffer{name, size, hash_of(h), 0.0}});
    return entry_id(room, size, hash_of(h));
  }

  // Uploads asked for since the last call: (seeder, offset, length, id).
  struct Ask {
    ConnId seeder;
    std::uint64_t offset;
    std::uint64_t length;
    std::string id;
  };
  std::vector<Ask> asks() {
    std::vector<Ask> out;
    for (auto& n : relay->take_notices())
      if (auto* c = std::get_if<ClientNotice>(&n); c && c->name == "upload")
        out.push_back({c->conn, c->value["offset"], c->value["length"], c->value["id"]});
    return out;
  }
  std::vector<ClientNotice> client_notices(const std::string& kind) {
    std::vector<ClientNotice> out;
    for (auto& n : relay->take_notices())
      if (auto* c = std::get_if<ClientNotice>(&n); c && c->name == kind) out.push_back(*c);
    return out;
  }

  // Writes a whole run as the upload endpoint records it (no files).
  void complete(const Ask& a, const std::string& entry) {
    for (std::uint64_t pos = a.offset; pos < a.offset + a.length;) {
      std::uint64_t chunk = pos >> kChunkShift;
      std::uint64_t n = std::min(kChunkSize, a.offset + a.length - pos);
      relay->record_progress(a.id, entry, chunk, 0, n);
      pos += n;
    }
    relay->finish_upload(a.id, true);
  }

  void pass() { relay->run_pass(clock.now_mono()); }
};

}  // namespace hostdesk::relay::test
