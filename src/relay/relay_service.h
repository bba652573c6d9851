#pragma once
// The relay as the application object sees it: switch, limits, the status
// reading and the Syncplay side handed to each started server.

#include <memory>

#include "orchestrator/services.h"
#include "relay/relay_state.h"

namespace hostdesk::orchestrator {
struct RelayInit;
}

namespace hostdesk::relay {

class RelayService final : public orchestrator::FileRelay {
 public:
  explicit RelayService(std::shared_ptr<RelayState> state) : state_(std::move(state)) {}
  std::filesystem::path cache_dir() const override { return state_->cache_dir(); }
  orchestrator::RelayReading read(platform::MonoTime now) override;
  // The relay works out the effective limit itself from the free space.
  void set_limits(std::uint64_t configured, std::uint64_t effective) override;
  void set_enabled(bool on) override { state_->set_enabled(on); }
  std::shared_ptr<Relay> syncplay_side() override { return state_; }
  void clear_cache() override { state_->clear_cache(); }
  void attach_server(std::weak_ptr<syncplay::RoomServer> server, boost::asio::any_io_executor ex) override {
    state_->attach_server(std::move(server), std::move(ex));
  }
  void detach_server(const std::weak_ptr<syncplay::RoomServer>& server) override {
    state_->detach_server(server);
  }
  // Chunk files are read and written on the runtime's blocking pool.
  void mount_routes(platform::http::Router& router, std::weak_ptr<syncplay::RoomServer> server) override;
  const std::shared_ptr<RelayState>& state() const { return state_; }

 private:
  std::shared_ptr<RelayState> state_;
};

// What App's relay factory makes: the cache folder reset, limits and switch
// from `init`.
std::shared_ptr<RelayService> make_relay_service(const orchestrator::RelayInit& init,
                                                 const platform::Clock& clock);

}  // namespace hostdesk::relay
