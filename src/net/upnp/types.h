#pragma once
// The records of the UPnP client: the router service every call addresses,
// the transport of a forward, and the error of a router call.

#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hostdesk::net::upnp {

// Largest description or SOAP answer body read; past it the read fails.
inline constexpr std::size_t kMaxRouterBody = 256 * 1024;
// Router texts (fault descriptions, entry fields) are cut to this many
// characters before they reach the status or the log.
inline constexpr std::size_t kMaxRouterText = 200;
// The description every forward of this program carries on the router.
inline constexpr std::string_view kMappingDescription = "CorvanithHostdesk";

enum class Protocol : std::uint8_t { Tcp, Udp };

// "TCP" / "UDP" (wire and status form).
std::string_view wire_name(Protocol p);
// "Tcp" / "Udp" (log form).
std::string_view log_name(Protocol p);

// The router service chosen by discovery.
struct UpnpGateway {
  std::string description_url;  // the SSDP answer's LOCATION
  std::string control_url;      // absolute
  std::string service_type;     // contains ":service:WANIPConnection:" or ":service:WANPPPConnection:"
  boost::asio::ip::address_v4 local_address;  // this computer, towards the router
  bool operator==(const UpnpGateway&) const = default;
};

struct SoapFault {
  std::string action;
  std::string description;
  std::optional<std::uint32_t> code;
  bool operator==(const SoapFault&) const = default;
};

// A text (transport, HTTP, XML and shape errors) or a SOAP fault.
class UpnpError {
 public:
  UpnpError(std::string text) : value_(std::move(text)) {}  // NOLINT: implicit by design
  UpnpError(SoapFault fault) : value_(std::move(fault)) {}  // NOLINT
  const SoapFault* fault() const { return std::get_if<SoapFault>(&value_); }
  bool has_code(std::uint32_t code) const { return fault() && fault()->code == code; }
  std::string text() const;
  bool operator==(const UpnpError&) const = default;

 private:
  std::variant<std::string, SoapFault> value_;
};

using SoapArgs = std::vector<std::pair<std::string, std::string>>;
using SoapResult = std::map<std::string, std::string>;

// A text that came from a router, made fit for the status and the log:
// control characters replaced by U+FFFD and cut to kMaxRouterText characters.
std::string router_text(std::string_view text);

}  // namespace hostdesk::net::upnp
