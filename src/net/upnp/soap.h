#pragma once
// SOAP 1.1 calls to a router's WAN connection service and the three
// port-mapping actions. Stateless: every call is one HTTP request with the
// client the caller hands in (its time-out bounds the call). Nothing here logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/upnp/soap_answer.h"
#include "net/upnp/types.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::net::upnp {

// The request body of one action, in one line.
std::string soap_envelope(std::string_view service_type, std::string_view action, const SoapArgs& args);

// The POST of one action (body and headers) to the gateway's control URL.
platform::http::ClientRequest soap_request(const UpnpGateway& gw, std::string_view action,
                                           const SoapArgs& args);

platform::Task<UpnpResult<SoapResult>> soap_call(const platform::http::Client& client, const UpnpGateway& gw,
                                                 std::string action, SoapArgs args);

platform::Task<UpnpResult<void>> add_port_mapping(const platform::http::Client& client, const UpnpGateway& gw,
                                                  std::uint16_t external_port, std::uint16_t internal_port,
                                                  Protocol protocol);

// The router's entry, or none (faults 713 and 714).
platform::Task<UpnpResult<std::optional<SoapResult>>> get_specific_port_mapping(
    const platform::http::Client& client, const UpnpGateway& gw, std::uint16_t external_port,
    Protocol protocol);

// Fault 714 (already gone) counts as success.
platform::Task<UpnpResult<void>> delete_port_mapping(const platform::http::Client& client,
                                                     const UpnpGateway& gw, std::uint16_t external_port,
                                                     Protocol protocol);

}  // namespace hostdesk::net::upnp
