// App's StartServer seam over the Syncplay server of this program.

#include "orchestrator/default_server.h"

#include "syncplay/devices_store.h"
#include "syncplay/discovery.h"
#include "syncplay/effects.h"
#include "syncplay/room_server.h"
#include "syncplay/server_start.h"

namespace hostdesk::orchestrator {

namespace {

class SyncplayRunning final : public RunningServer {
 public:
  SyncplayRunning(syncplay::ServerHandle handle, std::function<void(bool)> set_file_relay)
      : handle_(std::move(handle)), set_file_relay_(std::move(set_file_relay)) {}

  std::uint16_t port() const override { return handle_.port(); }
  std::shared_ptr<syncplay::RoomServer> room_server() const override {
    return handle_.context() ? handle_.context()->room_server : nullptr;
  }
  void stop() override {
    if (handle_) handle_.stop();
  }
  void run_effects() override {
    if (handle_) handle_.context()->effects();
  }
  void set_file_relay(bool on) override {
    if (set_file_relay_) set_file_relay_(on);
  }
  // The voice relay comes with the shared port; until then only the
  // server-wide switch reaches the clients (their voice notices).
  void apply_voice(bool wanted, const VoiceLimits&) override {
    auto rs = room_server();
    if (!rs) return;
    auto lock = rs->lock();
    rs->set_voice(wanted);
    if (!wanted) rs->set_voice_mode(nullptr);
  }
  VoiceView voice() const override { return {}; }

 private:
  syncplay::ServerHandle handle_;
  std::function<void(bool)> set_file_relay_;
};

}  // namespace

StartServer default_start_server(boost::asio::any_io_executor executor, const platform::Clock& clock) {
  return [executor, &clock](std::uint16_t port, syncplay::RoomConfig config,
                            const ServerStartContext& ctx) -> Result<std::unique_ptr<RunningServer>> {
    if (!executor) return fail("the Syncplay server needs the runtime");
    syncplay::ServerStartOptions o;
    o.port = port;
    const bool file_relay = config.file_relay;
    o.config = std::move(config);
    o.certificates = ctx.certificates;
    o.device_store = ctx.device_store;
    o.relay = ctx.relay;
    o.change_hook = ctx.change_hook;
    o.quick_connect_hook = ctx.quick_connect;
    o.plex_invite_hook = ctx.plex_invite;
    o.run_effects = [](syncplay::ServerContext& c) {
      syncplay::run_effects(syncplay::EffectsTarget{c.room_server, c.relay, c.executor, c.plex_invite_hook,
                                                    c.quick_connect_hook});
    };
    o.start_discovery = [executor, &clock](std::uint16_t p, std::string id,
                                           std::weak_ptr<syncplay::RoomServer> rs) -> syncplay::TaskHandle {
      auto responder = syncplay::discovery::start(executor, p, std::move(id), std::move(rs), clock);
      if (!responder) return {};
      return syncplay::TaskHandle::spawn(executor, std::move(responder->task), "syncplay::discovery");
    };
    auto handle = syncplay::start_server(executor, clock, std::move(o));
    if (!handle) return fail(handle.error());
    if (ctx.device_store) {
      // The room logic checks approved devices against the store's list.
      auto& rs = *handle->context()->room_server;
      auto lock = rs.lock();
      rs.set_device_approvals(ctx.device_store->approvals());
    }
    if (ctx.set_file_relay) ctx.set_file_relay(file_relay);
    return std::make_unique<SyncplayRunning>(std::move(*handle), ctx.set_file_relay);
  };
}

}  // namespace hostdesk::orchestrator
