// App options for test suites that must never reach outside this machine:
// every outside service points where nothing listens, no port forwarding,
// no Jellyfin supervisor, and plenty of free disk space.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orchestrator/app.h"
#include "orchestrator/off_services.h"

namespace hostdesk::test {

inline orchestrator::AppOptions offline_app_options(boost::asio::any_io_executor executor) {
  orchestrator::AppOptions o;
  o.executor = std::move(executor);
  o.lan_ipv4 = [] { return std::optional<std::string>("192.168.1.10"); };
  // The certificate task's outside services, pointed where nothing listens.
  o.endpoints.duckdns = {"https://127.0.0.1:1", std::nullopt};
  o.endpoints.doh_google = {"https://127.0.0.1:1", std::nullopt};
  o.endpoints.doh_cloudflare = {"https://127.0.0.1:1", std::nullopt};
  o.endpoints.acme_production = {"https://127.0.0.1:1/dir", std::nullopt};
  o.endpoints.acme_staging = {"https://127.0.0.1:1/dir", std::nullopt};
  // Never the real forwarding: its discovery would search the host's own network.
  o.upnp = std::make_shared<orchestrator::OffPortForwarding>();
  // Jellyfin's download server where nothing listens, and no supervisor:
  // the suites that run one give it the stand-ins.
  o.endpoints.jellyfin_download = {"https://127.0.0.1:1", std::nullopt};
  o.spawn_jellyfin_supervisor = [](std::shared_ptr<orchestrator::JellyfinHosting>) {};
  // No Plex probe either: the suites that run one point it at the stand-in.
  o.spawn_plex_probe = [](std::shared_ptr<orchestrator::PlexState>) {};
  o.free_disk_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ull << 40); };
  return o;
}

}  // namespace hostdesk::test
