// The file relay inside the running program: an App built as the program
// builds it (its own relay, its own Syncplay server and shared-port router),
// extension clients on the Syncplay port that offer, upload and download,
// and the commands the interface uses for the cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "commands/command_fixture.h"
#include "config/settings.h"
#include "relay/relay_state.h"
#include "relay/relay_types.h"
#include "relay_member.h"
#include "support/process_memory.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class RelayInProgram : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    port_ = free_port();
    configure([&](config::Settings& s) {
      s.syncplay.enabled = true;
      s.syncplay.port = port_;
      s.syncplay.file_relay = true;
      s.syncplay.relay_cache_gb = 2;
    });
    ASSERT_EQ(app_->syncplay_port(), port_);
  }

  json snapshot_relay() { return json::parse(app_->snapshot().json_text())["relay"]; }

  // Offers `data` from `seed`, reads it as `view` and serves the upload it
  // is asked for; returns the entry id.
  std::string relay_file(Member& seed, Member& view, const std::string& data, const std::string& hash) {
    seed.ext(
        "offer",
        {{"files",
          json::array(
              {{{"name", "film.mkv"}, {"size", data.size()}, {"quickHash", hash}, {"duration", 12.5}}})}});
    auto has_file = [&](const json& l) {
      return std::any_of(l.begin(), l.end(), [&](const json& f) { return f["quickHash"] == hash; });
    };
    auto list = view.list_where(has_file);
    EXPECT_TRUE(list) << "the room is told of the offer";
    if (!list) return {};
    const json item =
        *std::find_if(list->begin(), list->end(), [&](const json& f) { return f["quickHash"] == hash; });
    EXPECT_EQ(item["name"], "film.mkv");
    EXPECT_EQ(item["size"], data.size());
    EXPECT_EQ(item["sources"], 1);
    EXPECT_EQ(item["cachedBytes"], 0);
    const std::string id = item["id"];

    auto download = std::async(std::launch::async, [&] {
      return send_http(port_,
                       "GET /corvanith/files/" + id + "?t=" + view.token +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://view.corvanith.app\r\n\r\n");
    });
    auto ask = seed.next("upload");
    EXPECT_TRUE(ask);
    if (!ask) return id;
    EXPECT_EQ((*ask)["file"], id);
    EXPECT_EQ((*ask)["offset"], 0);
    EXPECT_EQ((*ask)["length"], data.size());
    auto put = send_http(port_,
                         "PUT /corvanith/upload/" + (*ask)["id"].get<std::string>() +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + seed.token +
                             "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n",
                         data);
    EXPECT_EQ(put.status, 204u) << put.body;
    auto got = download.get();
    EXPECT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.headers.get("Content-Type"), "video/x-matroska");
    EXPECT_EQ(got.headers.get("Access-Control-Allow-Origin"), "https://view.corvanith.app")
        << "the routes sit behind the port's origin guard";
    EXPECT_TRUE(got.body == data) << "the viewer receives the seeder's bytes";
    return id;
  }

  std::uint16_t port_ = 0;
};

TEST_F(RelayInProgram, FileThroughTheSyncplayPortAndTheCacheCommands) {
  Member seed(port_, "seed", "movie");
  Member view(port_, "view", "movie");
  auto empty = seed.next("files");
  ASSERT_TRUE(empty) << "a member joining gets the room's list";
  EXPECT_EQ(*empty, json::array());

  const std::string data = relay_file_bytes(relay::kChunkSize + 1234);
  const std::string id = relay_file(seed, view, data, std::string(64, 'c'));
  ASSERT_FALSE(id.empty());

  json relay = snapshot_relay();
  EXPECT_EQ(relay["enabled"], true);
  EXPECT_EQ(relay["cacheBytes"], data.size());
  EXPECT_EQ(relay["cacheLimitBytes"], 2ull << 30);
  ASSERT_EQ(relay["active"].size(), 1u) << relay.dump();
  EXPECT_EQ(relay["active"][0]["room"], "movie");
  EXPECT_EQ(relay["active"][0]["cachedBytes"], data.size());
  EXPECT_EQ(relay["active"][0]["sources"], 1);
  const auto entry_dir = app_->data_dir() / "relay-cache" / id;
  EXPECT_TRUE(std::filesystem::exists(entry_dir / "0"));

  // The room's list shows what is cached (the coordinator's comparison).
  auto cached =
      view.list_where([&](const json& l) { return !l.empty() && l[0]["cachedBytes"] == data.size(); });
  ASSERT_TRUE(cached) << "the room is told what is cached";

  // The interface's cache size and clear.
  auto cleared = call("clear_relay_cache");
  ASSERT_TRUE(cleared.ok) << cleared.text;
  EXPECT_EQ(cleared.json()["relay"]["cacheBytes"], 0);
  EXPECT_FALSE(std::filesystem::exists(entry_dir / "0"));
  EXPECT_FALSE(std::filesystem::exists(entry_dir / "1"));

  auto s = app_->settings();
  s.syncplay.relay_cache_gb = 5;
  auto resized = call("update_settings", {{"settings", json(config::to_json(s))}});
  ASSERT_TRUE(resized.ok) << resized.text;
  EXPECT_EQ(resized.json()["relay"]["cacheLimitBytes"], 5ull << 30);

  // Switching the relay off empties the room's list and refuses downloads.
  s.syncplay.file_relay = false;
  auto off = call("update_settings", {{"settings", json(config::to_json(s))}});
  ASSERT_TRUE(off.ok) << off.text;
  EXPECT_EQ(off.json()["relay"]["enabled"], false);
  EXPECT_TRUE(view.list_where([](const json& l) { return l.empty(); }))
      << "the room is told its files are gone";
  auto refused = send_http(
      port_, "GET /corvanith/files/" + id + "?t=" + view.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.body, "The file relay is off");
}

TEST_F(RelayInProgram, ANewServerOnAnotherPortRelaysAgain) {
  {
    Member seed(port_, "seed", "movie");
    Member view(port_, "view", "movie");
    ASSERT_FALSE(relay_file(seed, view, relay_file_bytes(300'000), std::string(64, 'd')).empty());
  }
  port_ = free_port();
  configure([&](config::Settings& s) { s.syncplay.port = port_; });
  ASSERT_EQ(app_->syncplay_port(), port_);
  // Connection ids restart with the new server: nothing of the old one's
  // members is left as a source, and what was cached stays.
  EXPECT_EQ(snapshot_relay()["active"], json::array());
  EXPECT_EQ(snapshot_relay()["cacheBytes"], 300'000);

  Member seed(port_, "seed2", "movie");
  Member view(port_, "view2", "movie");
  EXPECT_FALSE(relay_file(seed, view, relay_file_bytes(5'000'000), std::string(64, 'e')).empty());

  // With no server running, the relay's switch still follows the settings.
  configure([](config::Settings& s) {
    s.syncplay.enabled = false;
    s.syncplay.file_relay = false;
  });
  EXPECT_FALSE(app_->syncplay_port());
  EXPECT_EQ(snapshot_relay()["enabled"], false);
  EXPECT_EQ(snapshot_relay()["cacheBytes"], 0);
  EXPECT_TRUE(std::filesystem::is_empty(app_->data_dir() / "relay-cache"));
}

// A member of another room offering 200 new files in a loop: each offer
// replaces the member's entries at once, and a download beside the flood
// (another room's seeder and viewer) completes.
TEST_F(RelayInProgram, AnOfferFloodLeavesOtherRoomsWorking) {
  auto state = std::dynamic_pointer_cast<relay::RelayState>(app_->relay()->syncplay_side());
  ASSERT_TRUE(state);
  auto entries = [&] { return state->inspect([](auto& e, auto&) { return e.size(); }); };
  Member seed(port_, "seed", "movie");
  Member view(port_, "view", "movie");
  Member flood(port_, "flood", "noise");
  ASSERT_TRUE(flood.next("files"));
  constexpr int kMinOffers = 150;
  // The members send no State, so the server drops them after 12.5 s of
  // silence: the flood stops before that however slow the machine is.
  const auto flood_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<bool> done{false};
  std::atomic<int> offers{0};
  std::atomic<std::size_t> most{0};
  const std::uint64_t memory_before = resident_bytes();
  auto flooding = std::async(std::launch::async, [&] {
    for (int round = 0; round < 20 * kMinOffers && (!done || offers < kMinOffers) &&
                        std::chrono::steady_clock::now() < flood_until;
         ++round) {
      json files = json::array();
      for (std::uint64_t i = 0; i < relay::kMaxOfferItems; ++i)
        files.push_back({{"name", "noise" + std::to_string(i) + ".mkv"},
                         {"size", 1000 + round * relay::kMaxOfferItems + i},
                         {"quickHash", std::string(64, 'f')},
                         {"duration", 1.0}});
      flood.ext("offer", {{"files", files}});
      // Paced by the room's answer to each offer.
      if (!flood.list_where([&](const json& l) { return !l.empty() && l[0]["size"] >= 1000 + round * 200; }))
        return false;
      ++offers;
      most = std::max(most.load(), entries());
    }
    return true;
  });
  ASSERT_TRUE(wait_for([&] { return offers >= 10; }, 60s)) << "the flood runs";
  const std::string data = relay_file_bytes(2 * relay::kChunkSize + 5);
  EXPECT_FALSE(relay_file(seed, view, data, std::string(64, 'a')).empty());
  const int offers_beside = offers;
  done = true;
  EXPECT_TRUE(flooding.get()) << "every offer was answered";
  std::printf(
      "[ figures  ] %d offers of %zu new files (%d beside the download): at most %zu entries, "
      "resident memory +%.1f MiB\n",
      offers.load(), relay::kMaxOfferItems, offers_beside, most.load(), resident_growth_mib(memory_before));
  EXPECT_LE(most, relay::kMaxOfferItems + 1) << "the flood's latest offer and the relayed file";
  EXPECT_EQ(entries(), relay::kMaxOfferItems + 1);
}

}  // namespace
}  // namespace hostdesk::test
