/*
 * Builds the SOAP POST for one action, sends it and hands status, body and size flag to
 * read_soap_answer(). The three port-mapping actions sit on top of soap_call(), share entry_key()
 * for the arguments that identify an entry, and turn certain fault codes into ordinary results.
 * The functions keep no state, but they are coroutines that take the client and the gateway by
 * reference, so both must live until the task ends.
 */
#include "net/upnp/soap.h"

#include <fmt/format.h>

#include "net/upnp/soap_answer.h"
#include "net/upnp/xml.h"

namespace hostdesk::net::upnp {
namespace {

constexpr std::uint32_t kFaultInvalidIndex = 713;
constexpr std::uint32_t kFaultNoSuchEntry = 714;

// These three come first in each port-mapping action; add_port_mapping() appends the others behind
// them, because UPnP expects arguments in the order its service description lists them.
SoapArgs entry_key(std::uint16_t external_port, Protocol protocol) {
  return {{"NewRemoteHost", ""},
          {"NewExternalPort", std::to_string(external_port)},
          {"NewProtocol", std::string(wire_name(protocol))}};
}

}  // namespace

std::string soap_envelope(std::string_view service_type, std::string_view action, const SoapArgs& args) {
  std::string body =
      "<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  body += fmt::format("<u:{} xmlns:u=\"{}\">", action, xml_escape(service_type));
  // Values are escaped, but argument names and the action go in as they are, so they must be valid
  // XML element names.
  for (const auto& [name, value] : args) body += fmt::format("<{0}>{1}</{0}>", name, xml_escape(value));
  body += fmt::format("</u:{}></s:Body></s:Envelope>", action);
  return body;
}

platform::http::ClientRequest soap_request(const UpnpGateway& gw, std::string_view action,
                                           const SoapArgs& args) {
  auto req = platform::http::ClientRequest::post(gw.control_url);
  req.header("Content-Type", "text/xml; charset=\"utf-8\"");
  // The quotes are part of the header value, as in
  // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" with the quotes sent along.
  req.header("SOAPAction", fmt::format("\"{}#{}\"", gw.service_type, action));
  req.body = soap_envelope(gw.service_type, action, args);
  // Caps what is read from the router; an answer past the cap comes back flagged as too_large and
  // soap_call() passes that on.
  req.max_body = kMaxRouterBody;
  return req;
}

platform::Task<UpnpResult<SoapResult>> soap_call(const platform::http::Client& client, const UpnpGateway& gw,
                                                 std::string action, SoapArgs args) {
  platform::http::ClientRequest req = soap_request(gw, action, args);
  auto res = co_await client.send(std::move(req));
  if (!res) co_return std::unexpected(UpnpError(fmt::format("{} request failed: {}", action, res.error())));
  co_return read_soap_answer(action, res->status, res->body, res->too_large);
}

platform::Task<UpnpResult<void>> add_port_mapping(const platform::http::Client& client, const UpnpGateway& gw,
                                                  std::uint16_t external_port, std::uint16_t internal_port,
                                                  Protocol protocol) {
  SoapArgs args = entry_key(external_port, protocol);
  args.emplace_back("NewInternalPort", std::to_string(internal_port));
  args.emplace_back("NewInternalClient", gw.local_address.to_string());
  args.emplace_back("NewEnabled", "1");
  args.emplace_back("NewPortMappingDescription", std::string(kMappingDescription));
  args.emplace_back("NewLeaseDuration", "0");
  auto r = co_await soap_call(client, gw, "AddPortMapping", std::move(args));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return UpnpResult<void>{};
}

platform::Task<UpnpResult<std::optional<SoapResult>>> get_specific_port_mapping(
    const platform::http::Client& client, const UpnpGateway& gw, std::uint16_t external_port,
    Protocol protocol) {
  SoapArgs args = entry_key(external_port, protocol);
  auto r = co_await soap_call(client, gw, "GetSpecificPortMappingEntry", std::move(args));
  if (!r) {
    // Two levels of result: an empty optional means the router answered that there is no such
    // entry, while an error means the question was not answered. ensure() logs just the second
    // case before it adds.
    if (r.error().has_code(kFaultInvalidIndex) || r.error().has_code(kFaultNoSuchEntry))
      co_return std::optional<SoapResult>{};
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::optional<SoapResult>(std::move(*r));
}

platform::Task<UpnpResult<void>> delete_port_mapping(const platform::http::Client& client,
                                                     const UpnpGateway& gw, std::uint16_t external_port,
                                                     Protocol protocol) {
  SoapArgs args = entry_key(external_port, protocol);
  auto r = co_await soap_call(client, gw, "DeletePortMapping", std::move(args));
  // Any other fault is passed on, so a caller that deletes before adding stops there.
  if (!r && !r.error().has_code(kFaultNoSuchEntry)) co_return std::unexpected(std::move(r.error()));
  co_return UpnpResult<void>{};
}

}  // namespace hostdesk::net::upnp
