/*
 * Runs one forwarding pass: reuse the remembered gateway or discover one, ask for its external
 * address, delete remembered forwards that are no longer wanted, then settle the wanted ones in
 * key order and publish a fresh status. UpnpState carries the gateway and the forwards made here
 * from pass to pass. It has no lock of its own, so passes must not overlap; UpnpStatusCell does
 * lock, so the status can be read while a pass runs. A forward that fails becomes an error entry
 * in the status and the loop goes on with the next one.
 */
#include "net/upnp/reconcile.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "logging/log.h"
#include "net/ip.h"
#include "net/upnp/soap.h"
#include "platform/debug_text.h"

namespace hostdesk::net::upnp {
namespace {

namespace aip = boost::asio::ip;
using orchestrator::UpnpMapping;
using orchestrator::UpnpStatus;

constexpr std::string_view kTarget = "net::upnp::reconcile";
constexpr std::uint32_t kFaultConflict = 718;

UpnpMapping mapping(const ForwardKey& key, const std::string& label, std::string state,
                    std::optional<std::string> error = std::nullopt) {
  return {std::string(wire_name(key.first)), key.second, label, std::move(state), std::move(error)};
}

// A missing field reads as "?", which equals neither an IPv4 address nor a port number, so
// ensure() cannot take an incomplete entry for a manual forward to this PC.
std::string value_or_mark(const SoapResult& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string("?") : router_text(it->second);
}

// NewEnabled is a UPnP boolean: "0", "false" or "no" switch the entry off.
bool is_disabled(const SoapResult& entry) {
  auto it = entry.find("NewEnabled");
  // An entry that does not carry the field counts as enabled.
  if (it == entry.end()) return false;
  std::string v = it->second;
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "0" || v == "false" || v == "no";
}

UpnpError disabled_forward(const ForwardKey& key) {
  return UpnpError(
      fmt::format("The router has a disabled forward of {} {} to this PC; enable or remove it in the router",
                  wire_name(key.first), key.second));
}

// The router steps for one key. ensure() looks at the existing entry and decides, add() makes the
// forward and read_back() confirms it; still_ours() answers the re-check. It holds references, so
// the client and the gateway must outlive the calls.
struct Pass {
  const platform::http::Client& client;
  const UpnpGateway& gw;

  enum class Outcome { added, manual };

  // Adds the forward; one 718 conflict leads to one delete and one more add.
  // A success is read back: routers exist that answer an add with success
  // and keep nothing, or keep the entry switched off.
  platform::Task<UpnpResult<Outcome>> add(const ForwardKey& key) {
    auto first = co_await add_port_mapping(client, gw, key.second, key.second, key.first);
    if (first) co_return co_await read_back(key);
    if (!first.error().has_code(kFaultConflict)) co_return std::unexpected(std::move(first.error()));
    // Deleting an entry that is already gone counts as success, so a conflict that cleared in the
    // meantime still reaches the second add. An error from that add is final, which keeps a
    // stubborn router from causing a loop.
    auto removed = co_await delete_port_mapping(client, gw, key.second, key.first);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    auto second = co_await add_port_mapping(client, gw, key.second, key.second, key.first);
    if (!second) co_return std::unexpected(std::move(second.error()));
    co_return co_await read_back(key);
  }

  // No entry, another client or a disabled entry fail the forward; a
  // read-back the router cannot answer leaves it made.
  platform::Task<UpnpResult<Outcome>> read_back(const ForwardKey& key) {
    auto found = co_await get_specific_port_mapping(client, gw, key.second, key.first);
    if (!found) {
      log::warn(kTarget, "UPnP mapping read-back failed",
                {{"proto", log_name(key.first)}, {"port", key.second}, {"error", found.error().text()}});
      co_return Outcome::added;
    }
    const auto not_kept = [&] {
      return UpnpError(fmt::format("The router accepted the forward of {} {} but does not keep it",
                                   wire_name(key.first), key.second));
    };
    if (!*found) co_return std::unexpected(not_kept());
    const SoapResult& entry = **found;
    // An entry that leaves out the client passes here, because the add itself was accepted; a
    // different client fails it.
    if (auto it = entry.find("NewInternalClient");
        it != entry.end() && it->second != gw.local_address.to_string())
      co_return std::unexpected(not_kept());
    if (is_disabled(entry)) co_return std::unexpected(disabled_forward(key));
    co_return Outcome::added;
  }

  platform::Task<UpnpResult<Outcome>> ensure(const ForwardKey& key) {
    auto found = co_await get_specific_port_mapping(client, gw, key.second, key.first);
    if (!found) {
      log::warn(kTarget, "GetSpecificPortMappingEntry failed",
                {{"external_port", key.second}, {"error", found.error().text()}});
      // A failed lookup says nothing about the port, so the add is tried anyway and the router's
      // answer to it decides.
      co_return co_await add(key);
    }
    if (!*found) co_return co_await add(key);
    const SoapResult& entry = **found;
    const std::string client_ip = value_or_mark(entry, "NewInternalClient");
    const std::string internal_port = value_or_mark(entry, "NewInternalPort");
    const std::string description = value_or_mark(entry, "NewPortMappingDescription");
    if (description == kMappingDescription) {
      // Ours: from an earlier run, for an older address, or from another
      // copy of this program on the LAN (which then loses the forward).
      log::warn(kTarget, "UPnP mapping taken over",
                {{"proto", log_name(key.first)},
                 {"port", key.second},
                 {"client", client_ip},
                 {"local_ip", gw.local_address.to_string()}});
      auto removed = co_await delete_port_mapping(client, gw, key.second, key.first);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      co_return co_await add(key);
    }
    // Both the address and the port must match. With TCP 8080 wanted, a foreign entry leading to
    // this PC's port 8080 is reported as manual and left alone; one leading to this PC's port
    // 9090, or to another host, ends in the error below, and nothing is deleted.
    if (client_ip == gw.local_address.to_string() && internal_port == std::to_string(key.second)) {
      if (is_disabled(entry)) co_return std::unexpected(disabled_forward(key));
      co_return Outcome::manual;
    }
    co_return std::unexpected(UpnpError(fmt::format(
        "external {} {} is already forwarded to {}:{} ({}); remove that router mapping or pick another port",
        wire_name(key.first), key.second, client_ip, internal_port, platform::debug_quoted(description))));
  }

  // True needs a positive answer: a failed lookup, no entry, a missing or different client and a
  // disabled entry give false, and the caller then goes through ensure() again. The internal port
  // is not compared.
  platform::Task<bool> still_ours(const ForwardKey& key) {
    auto found = co_await get_specific_port_mapping(client, gw, key.second, key.first);
    if (found && *found) {
      auto it = (**found).find("NewInternalClient");
      if (it != (**found).end() && it->second == gw.local_address.to_string() && !is_disabled(**found))
        co_return true;
    }
    co_return false;
  }
};

}  // namespace

orchestrator::UpnpStatus UpnpStatusCell::get() const {
  std::shared_lock lock(mu_);
  return status_;
}

void UpnpStatusCell::set(orchestrator::UpnpStatus status) {
  std::unique_lock lock(mu_);
  status_ = std::move(status);
}

bool is_double_nat(const aip::address& external) {
  return external.is_v4() && net::ip::is_nat_v4(external.to_v4());
}

void set_unavailable(UpnpStatusCell& cell, const WantedForwards& wanted, const std::string& error) {
  log::warn(kTarget, "UPnP unavailable", {{"error", error}});
  UpnpStatus s;
  // With nothing wanted the pass was there just to remove old forwards, so the status is inactive
  // but still carries the error.
  s.active = !wanted.empty();
  s.error = error;
  for (const auto& [key, label] : wanted) s.mappings.push_back(mapping(key, label, "error", error));
  cell.set(std::move(s));
}

platform::Task<void> reconcile(UpnpStatusCell& cell, UpnpState& state, const WantedForwards& wanted,
                               bool recheck, const PassOptions& options) {
  if (wanted.empty() && state.added.empty()) {
    cell.set({});
    co_return;
  }
  platform::http::ClientConfig cfg;
  cfg.timeout = options.timeout;
  auto client = platform::http::Client::create(cfg);
  if (!client) {
    set_unavailable(cell, wanted, fmt::format("UPnP HTTP client: {}", client.error()));
    co_return;
  }
  co_await reconcile_with(**client, cell, state, wanted, recheck, options);
}

platform::Task<void> reconcile_with(const platform::http::Client& client, UpnpStatusCell& cell,
                                    UpnpState& state, const WantedForwards& wanted, bool recheck,
                                    const PassOptions& options) {
  if (wanted.empty() && state.added.empty()) {
    cell.set({});
    co_return;
  }
  // The gateway is kept between passes to spare the discovery window, until forget_gateway() or a
  // pass with nothing wanted clears it.
  if (!state.gateway) {
    auto found = co_await discover_gateway(client, options.discovery);
    if (!found) {
      // state.added stays untouched, so removals that are still due are tried again by the next
      // pass.
      set_unavailable(cell, wanted, found.error());
      co_return;
    }
    state.gateway = *found;
  }
  const UpnpGateway gw = *state.gateway;

  // External address and double NAT.
  std::optional<aip::address> external;
  {
    SoapArgs no_args;
    auto answer = co_await soap_call(client, gw, "GetExternalIPAddress", std::move(no_args));
    std::optional<std::string> error;
    if (!answer) {
      error = answer.error().text();
    } else {
      const auto it = answer->find("NewExternalIPAddress");
      const std::string value = it == answer->end() ? std::string() : it->second;
      boost::system::error_code ec;
      const auto parsed = aip::make_address(value, ec);
      if (ec || parsed.is_unspecified())
        error = fmt::format("router reported no usable external IP ({}); WAN may be down",
                            platform::debug_quoted(router_text(value)));
      else
        external = parsed;
    }
    if (error) log::warn(kTarget, "GetExternalIPAddress failed", {{"error", *error}});
  }
  const bool double_nat = external && is_double_nat(*external);
  if (double_nat)
    log::warn(kTarget,
              "router WAN address is private/CGNAT (double NAT); internet peers may not reach these forwards",
              {{"external_ip", fmt::format("Some({})", external->to_string())}});

  Pass pass{client, gw};
  // Removal of forwards no longer wanted.
  for (auto it = state.added.begin(); it != state.added.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    const ForwardKey key = it->first;
    auto removed = co_await delete_port_mapping(client, gw, key.second, key.first);
    if (removed)
      log::info(kTarget, "UPnP mapping removed", {{"proto", log_name(key.first)}, {"port", key.second}});
    else
      log::warn(kTarget, "UPnP mapping removal failed",
                {{"proto", log_name(key.first)}, {"port", key.second}, {"error", removed.error().text()}});
    // The key is forgotten even when the delete failed, so a removal is attempted once per
    // forward. If the same key is wanted later, ensure() finds a leftover entry by its description
    // and takes it over.
    it = state.added.erase(it);
  }

  std::vector<UpnpMapping> mappings;
  for (const auto& [key, label] : wanted) {
    const auto proto = log_name(key.first);
    if (state.added.contains(key)) {
      // Without a re-check the memory is enough: the forward is reported as ok and the router is
      // not asked.
      if (!recheck) {
        mappings.push_back(mapping(key, label, "ok"));
        continue;
      }
      if (co_await pass.still_ours(key)) {
        mappings.push_back(mapping(key, label, "ok"));
        continue;
      }
      log::info(kTarget, "UPnP mapping missing after re-check, adding it again",
                {{"proto", proto}, {"port", key.second}});
    }
    auto outcome = co_await pass.ensure(key);
    if (!outcome) {
      const std::string error = outcome.error().text();
      log::warn(kTarget, "UPnP mapping failed", {{"proto", proto}, {"port", key.second}, {"error", error}});
      mappings.push_back(mapping(key, label, "error", error));
    } else if (*outcome == Pass::Outcome::manual) {
      log::info(kTarget, "port already forwarded to this PC by another router entry; leaving it as is",
                {{"proto", proto}, {"port", key.second}});
      mappings.push_back(mapping(key, label, "manual"));
    } else {
      log::info(kTarget, "UPnP mapping added",
                {{"proto", proto},
                 {"port", key.second},
                 {"label", label},
                 {"local_ip", gw.local_address.to_string()}});
      // Recorded only for forwards made here. A manual outcome stays out of the map, so the
      // removal loop above does not delete the user's own entry once the forward is no longer
      // wanted.
      state.added[key] = label;
      mappings.push_back(mapping(key, label, "ok"));
    }
  }

  UpnpStatus s;
  s.active = !wanted.empty();
  s.gateway = router_text(gw.description_url);
  s.local_ip = gw.local_address.to_string();
  if (external) s.external_ip = external->to_string();
  s.double_nat = double_nat;
  s.mappings = std::move(mappings);
  cell.set(std::move(s));
  // The removal loop has emptied state.added by now, so the gateway has no further use; the next
  // wanted forward starts with a new discovery.
  if (wanted.empty()) state.gateway.reset();
}

}  // namespace hostdesk::net::upnp
