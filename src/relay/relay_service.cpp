/*
 * Adapts the application's relay calls to one shared RelayState: readings are copied out of its
 * report, limits go in as whole GiB, and the HTTP routes are mounted over the same state. The
 * factory turns the application's settings into a RelayConfig, and since the RelayState
 * constructor resets the cache folder, making a service discards chunks left from an earlier run.
 */
#include "relay/relay_service.h"

#include "orchestrator/app.h"
#include "platform/runtime/runtime.h"
#include "relay/relay_routes.h"

namespace hostdesk::relay {

orchestrator::RelayReading RelayService::read(platform::MonoTime now) {
  RelayReport r = state_->report(now);
  orchestrator::RelayReading out{r.enabled, r.cache_bytes, r.cache_limit, {}};
  for (auto& a : r.active)
    out.entries.push_back({std::move(a.room), std::move(a.name), a.size, std::move(a.chunks_done), a.sources,
                           a.readers, a.rate});
  return out;
}

void RelayService::set_limits(std::uint64_t configured, std::uint64_t /*effective*/) {
  state_->set_cache_limit(static_cast<std::uint32_t>(configured >> 30));
}

void RelayService::mount_routes(platform::http::Router& router, std::weak_ptr<syncplay::RoomServer> server) {
  http::mount_routes(router, state_, std::move(server), platform::Runtime::current_blocking_executor());
}

std::shared_ptr<RelayService> make_relay_service(const orchestrator::RelayInit& init,
                                                 const platform::Clock& clock) {
  // Shifting by 30 rounds down to whole GiB, with 1 as the floor: 5.5 GiB gives 5, and 512 MiB or
  // 0 gives 1.
  auto gb = static_cast<std::uint32_t>(std::max<std::uint64_t>(init.configured_limit >> 30, 1));
  FreeSpace free_space = init.free_disk_space ? FreeSpace(init.free_disk_space) : FreeSpace(free_disk_space);
  auto state = std::make_shared<RelayState>(
      RelayConfig{init.cache_dir, gb, init.enabled, std::move(free_space), init.changed}, clock);
  return std::make_shared<RelayService>(std::move(state));
}

}  // namespace hostdesk::relay
