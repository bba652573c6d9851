#pragma once
// Finding the home router: an SSDP search from every IPv4 adapter, then the
// device description of the first answering router that offers a WAN
// connection service.
//
// An answer is followed only to its own sender: its LOCATION must name the
// address the datagram came from, and that address must lie on the subnet
// of the adapter it arrived on; the control URL must stay on that host.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/upnp/types.h"
#include "platform/clock.h"
#include "platform/http/client.h"
#include "platform/result.h"
#include "platform/runtime/channels.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::net::upnp {

// Distinct LOCATIONs the readers queue per discovery, and the collector
// handles; answers with a LOCATION past either bound are dropped and counted.
// Copies of a LOCATION already queued are merged and count once.
inline constexpr std::size_t kMaxSsdpAnswers = 256;
inline constexpr std::size_t kMaxSsdpLocations = 256;

struct DiscoveryAdapter {
  std::string name;
  boost::asio::ip::address_v4 address;
  unsigned prefix = 32;  // the subnet's prefix length
};

// The system's IPv4 adapters (net::ip::list_interfaces) with their prefixes.
std::vector<DiscoveryAdapter> system_adapters();

struct DiscoveryOptions {
  std::function<std::vector<DiscoveryAdapter>()> adapters = system_adapters;
  // How long answers are collected, from the last search request.
  std::chrono::milliseconds window{std::chrono::seconds(5)};
  const platform::Clock* clock = &platform::system_clock();
};

// One counting SSDP answer, as a reader passes it to the collector.
struct SsdpAnswer {
  std::string location;
  std::string adapter;
  boost::asio::ip::address_v4 adapter_address;
  unsigned prefix = 32;
  boost::asio::ip::address_v4 source;  // the datagram's sender
};

// What the readers of one discovery share with the collector.
struct SsdpCollector {
  platform::Queue<SsdpAnswer> queue{kMaxSsdpAnswers};
  // The LOCATIONs queued so far; touched only by the readers, on their strand.
  std::set<std::string> locations;
  std::atomic<std::size_t> dropped{0};
  std::atomic<std::size_t> readers{0};
};

// The reader of one adapter: until its socket fails, every answer that
// names a gateway with a LOCATION not queued before goes to the collector
// (while fewer than kMaxSsdpAnswers were queued). The last reader to end
// closes the queue.
platform::Task<void> ssdp_collect_replies(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                          std::shared_ptr<SsdpCollector> collector, DiscoveryAdapter adapter);

// The gateway, or the text that explains why none was found.
platform::Task<Result<UpnpGateway>> discover_gateway(const platform::http::Client& client,
                                                     DiscoveryOptions options = {});

// Accepts an answer only from a sender on the adapter's subnet whose
// LOCATION names that sender; the error names both addresses.
Result<void> check_answer_origin(const SsdpAnswer& answer);

}  // namespace hostdesk::net::upnp
