// App's StartServer seam over the Syncplay server of this program.

#include "orchestrator/default_server.h"

#include "syncplay/devices/devices_store.h"
#include "syncplay/discovery/discovery.h"
#include "syncplay/server/effects.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/server_start.h"
#include "syncplay/mux/mux.h"
#include "syncplay/voice/voice_relay.h"
#include "syncplay/voice/voice_socket.h"

namespace hostdesk::orchestrator {

namespace {

// Holds a started server and keeps two voice slots in step: the one in the server context and the
// one the router reads. Both share one relay, so whoever has copied the pointer keeps the relay
// alive after the slots are emptied.
class SyncplayRunning final : public RunningServer {
 public:
  SyncplayRunning(syncplay::ServerHandle handle, std::function<void(bool)> set_file_relay,
                  const platform::Clock& clock, std::shared_ptr<syncplay::VoiceSlot> router_voice_slot)
      : handle_(std::move(handle)),
        set_file_relay_(std::move(set_file_relay)),
        clock_(clock),
        router_voice_slot_(std::move(router_voice_slot)),
        voice_switch_(handle_.port()) {}

  std::uint16_t port() const override { return handle_.port(); }
  // Null when the handle has no context; apply_voice relies on that to leave early.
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
  // The voice step of an apply: create and install the relay when voice
  // becomes effective, remove it when not, and rewrite the live limits.
  void apply_voice(bool wanted, const VoiceLimits& limits) override {
    // This check also covers the context dereferenced below, because room_server() yields null
    // without one.
    auto rs = room_server();
    if (!rs) return;
    auto& ctx = *handle_.context();
    const syncplay::VoiceConfig config = voice_config(limits);
    if (!wanted) {
      // Declared outside the locked block so that, if this is the last reference, the relay is
      // destroyed at the return, after the slot mutex has been released.
      std::shared_ptr<syncplay::VoiceRelay> gone;
      {
        std::lock_guard slot(ctx.voice_slot.mutex);
        gone = std::exchange(ctx.voice_slot.relay, nullptr);
      }
      if (router_voice_slot_) {
        std::lock_guard slot(router_voice_slot_->mutex);
        router_voice_slot_->relay.reset();
      }
      {
        // Both slots are already empty when the room logic is told that voice is off. The slot
        // locks are released first, so this method never holds a slot mutex and the room lock
        // together.
        auto lock = rs->lock();
        rs->set_voice(false);
        rs->set_voice_mode(nullptr);
      }
      syncplay::VoiceRelay::set_enabled(voice_switch_, false);
      return;
    }
    std::shared_ptr<syncplay::VoiceRelay> relay;
    {
      std::lock_guard slot(ctx.voice_slot.mutex);
      relay = ctx.voice_slot.relay;
    }
    // A relay already in the slot is kept, so applying new limits while voice is on goes through
    // update_config below and does not replace the relay.
    if (!relay) {
      relay = std::make_shared<syncplay::VoiceRelay>(clock_, handle_.port(), config);
      {
        std::lock_guard slot(ctx.voice_slot.mutex);
        ctx.voice_slot.relay = relay;
      }
      if (router_voice_slot_) {
        std::lock_guard slot(router_voice_slot_->mutex);
        router_voice_slot_->relay = relay;
      }
      {
        // The reverse of switching off: both slots hold the relay before the room logic is told
        // that voice is on.
        auto lock = rs->lock();
        rs->set_voice(true);
        rs->set_voice_mode(relay);
      }
      syncplay::VoiceRelay::set_enabled(voice_switch_, true);
    }
    bool changed = false;
    {
      // Reads the slot again under its mutex, so the limits go to the relay installed now, if
      // there still is one. The result is carried out in a flag because the broadcast needs the
      // room lock, taken only once this one is released.
      std::lock_guard slot(ctx.voice_slot.mutex);
      if (ctx.voice_slot.relay) changed = ctx.voice_slot.relay->update_config(config);
    }
    if (changed) {
      auto lock = rs->lock();
      rs->broadcast_services();
    }
  }
  // Gives a default view without a server or a relay. The pointer is copied under the slot mutex
  // and the relay is queried after its release; the copy keeps it alive meanwhile.
  VoiceView voice() const override {
    VoiceView v;
    if (!handle_) return v;
    std::shared_ptr<syncplay::VoiceRelay> relay;
    {
      std::lock_guard slot(handle_.context()->voice_slot.mutex);
      relay = handle_.context()->voice_slot.relay;
    }
    if (!relay) return v;
    v.relay_up = relay->up();
    v.seats_per_room = relay->seats_per_room();
    return v;
  }

 private:
  static syncplay::VoiceConfig voice_config(const VoiceLimits& l) {
    syncplay::VoiceConfig c;
    c.app_id = l.app_id;
    c.max_participants = l.seats;
    c.max_packet_bytes = l.packet_bytes;
    c.activity_per_sec = l.activity_per_sec;
    c.max_bitrate = l.bitrate;
    c.diagnostics = l.diagnostics;
    c.fec = l.fec;
    c.dtx = l.dtx;
    return c;
  }

  // Must stay declared before voice_switch_: members are initialised in declaration order, and the
  // switch takes its port from handle_, the constructor's parameter having been moved from by
  // then.
  syncplay::ServerHandle handle_;
  std::function<void(bool)> set_file_relay_;
  // Held by reference, so the clock must outlive this object.
  const platform::Clock& clock_;
  // The router's copy of the relay handle (the legacy voice socket reads it).
  std::shared_ptr<syncplay::VoiceSlot> router_voice_slot_;
  syncplay::VoiceSwitch voice_switch_;
};

}  // namespace

// The returned function copies the executor but refers to the clock, which therefore has to
// outlive that function and the servers it starts.
StartServer default_start_server(boost::asio::any_io_executor executor, const platform::Clock& clock) {
  return [executor, &clock](std::uint16_t port, syncplay::RoomConfig config,
                            const ServerStartContext& ctx) -> Result<std::unique_ptr<RunningServer>> {
    // An empty executor is refused here, before any option or slot is built.
    if (!executor) return fail("the Syncplay server needs the runtime");
    syncplay::ServerStartOptions o;
    o.port = port;
    // Read before config is moved into the options; the value is needed again after the start.
    const bool file_relay = config.file_relay;
    o.config = std::move(config);
    o.certificates = ctx.certificates;
    o.device_store = ctx.device_store;
    o.relay = ctx.relay;
    o.attach_relay = ctx.attach_relay;
    o.detach_relay = ctx.detach_relay;
    o.change_hook = ctx.change_hook;
    o.quick_connect_hook = ctx.quick_connect;
    o.plex_invite_hook = ctx.plex_invite;
    o.voice_ingest = &syncplay::VoiceRelay::ingest_frame;
    // The router's voice slot: the shared-port router mounts the legacy voice
    // socket over it, and the voice step below fills and empties it.
    auto router_voice_slot = std::make_shared<syncplay::VoiceSlot>();
    // HTTP and WebSocket on the Syncplay port; the pass-through reaches
    // Jellyfin while App exposes its port.
    std::shared_ptr<const net::proxy::Upstream> jellyfin;
    if (ctx.jellyfin_port) jellyfin = std::make_shared<const net::proxy::Upstream>(
        net::proxy::Upstream{"Jellyfin", ctx.jellyfin_port});
    // Captures copies of what it takes from ctx, which is only a reference parameter of the start
    // call, so the router factory does not depend on its lifetime.
    o.make_router = [executor, router_voice_slot, &clock, jellyfin,
                     mount_relay = ctx.mount_relay](const syncplay::RouterArgs& args) {
      syncplay::mux::MuxOptions m;
      m.executor = executor;
      m.services.jellyfin = jellyfin;
      // Wrapped only when a mount function was given; otherwise the option keeps its default and
      // no empty function gets called.
      if (mount_relay)
        m.mount_relay = [mount_relay](platform::http::Router& r, const syncplay::mux::StatePtr& state) {
          mount_relay(r, state->room_server);
        };
      m.voice_route = syncplay::voice_socket_route(router_voice_slot);
      m.mal.clock = &clock;
      return syncplay::mux::router(args, std::move(m));
    };
    o.run_effects = [](syncplay::ServerContext& c) {
      syncplay::run_effects(syncplay::EffectsTarget{c.room_server, c.relay, c.executor, c.plex_invite_hook,
                                                    c.quick_connect_hook});
    };
    // A responder that cannot start yields an empty task handle and no error, so discovery does
    // not report a failure to the server start.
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
      // The server has already been started at this point, so the approvals are set under the room
      // lock.
      auto lock = rs.lock();
      rs.set_device_approvals(ctx.device_store->approvals());
    }
    // Reached only after a successful start; a failed one leaves the file relay switch as it was.
    if (ctx.set_file_relay) ctx.set_file_relay(file_relay);
    // Has to be the same slot that make_router captured, or the legacy voice socket would not see
    // the relay that apply_voice installs.
    return std::make_unique<SyncplayRunning>(std::move(*handle), ctx.set_file_relay, clock,
                                             router_voice_slot);
  };
}

}  // namespace hostdesk::orchestrator
