/*
 * Writes the multicast search request and reads the answers: parse_ssdp() makes a header map from
 * a datagram, and gateway_location() picks the LOCATION from it if the answer names a gateway.
 */
#include "net/upnp/ssdp.h"

#include <fmt/format.h>

#include "orchestrator/domain_names.h"
#include "platform/utf8.h"

namespace hostdesk::net::upnp {

std::string msearch_datagram(std::string_view target) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: {}\r\n\r\n", kSsdpGroup,
      kSsdpPort, target);
}

SsdpHeaders parse_ssdp(std::string_view datagram) {
  // Cut before the UTF-8 repair, so a character split by the cut is replaced too.
  if (datagram.size() > kSsdpDatagramMax) datagram = datagram.substr(0, kSsdpDatagramMax);
  const std::string text = platform::lossy_utf8(datagram);
  SsdpHeaders out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto colon = line.find(':');
    // This also passes over the status line "HTTP/1.1 200 OK".
    if (colon == std::string_view::npos) continue;
    std::string name = orchestrator::trim_unicode(line.substr(0, colon));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Split at the first colon, so the colons of a URL stay in the value.
    out[std::move(name)] = orchestrator::trim_unicode(line.substr(colon + 1));
  }
  return out;
}

std::optional<std::string> gateway_location(const SsdpHeaders& headers) {
  auto named = [&](const char* key) -> const std::string* {
    auto it = headers.find(key);
    return it == headers.end() ? nullptr : &it->second;
  };
  // A substring match accepts any version: InternetGatewayDevice:2 counts although the search
  // names version 1.
  auto names_gateway = [](const std::string* v) {
    return v && (v->find("InternetGatewayDevice") != std::string::npos ||
                 v->find("WANIPConnection") != std::string::npos ||
                 v->find("WANPPPConnection") != std::string::npos);
  };
  // A root-device answer often names the service only in its USN.
  if (!names_gateway(named("st")) && !names_gateway(named("usn"))) return std::nullopt;
  const std::string* location = named("location");
  if (!location) return std::nullopt;
  return *location;
}

}  // namespace hostdesk::net::upnp
