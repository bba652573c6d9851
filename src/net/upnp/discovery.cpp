/*
 * Searches for a UPnP gateway by sending SSDP queries from each adapter and trying the answers one
 * after another until one yields a usable control URL. Detached readers, one per opened socket,
 * filter replies on a shared strand and pass them through the collector's queue to the discovery
 * coroutine, which checks the origin, downloads the description and reads it. The collector's
 * reader count decides when the queue closes, so it has to be raised before a reader starts and
 * lowered exactly once when it ends. The wait ends at the first usable gateway, at the deadline or
 * when no reader is left.
 */
#include "net/upnp/discovery.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "logging/log.h"
#include "net/ip.h"
#include "net/upnp/description.h"
#include "net/upnp/soap_answer.h"
#include "net/upnp/ssdp.h"
#include "net/upnp/url.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"
#include "platform/spawn.h"

namespace hostdesk::net::upnp {
namespace {

namespace asio = boost::asio;
namespace aip = boost::asio::ip;
using namespace hostdesk::platform::awaitable_operators;

constexpr std::string_view kTarget = "net::upnp::discovery";

unsigned prefix_of(const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET) return 32;
  const auto bits = reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr;
  return static_cast<unsigned>(std::popcount(static_cast<std::uint32_t>(bits)));
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 shifts
// by 8 and gives 0xFFFFFF00; the min keeps a prefix above 32 from wrapping the unsigned shift
// count.
std::uint32_t mask_of(unsigned prefix) {
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(prefix, 32u));
}

std::string adapter_list(const std::vector<DiscoveryAdapter>& adapters) {
  std::string out;
  for (const auto& a : adapters) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", a.name, a.address.to_string());
  }
  return out;
}

// One description download and reading; the error is the rejection text.
platform::Task<Result<UpnpGateway>> try_gateway(const platform::http::Client& client,
                                                const SsdpAnswer& answer) {
  // Has to come before the request: an answer from outside the subnet, or one naming another host,
  // must not cause any download.
  if (auto origin = check_answer_origin(answer); !origin) co_return fail(origin.error());
  auto req = platform::http::ClientRequest::get(answer.location);
  req.max_body = kMaxRouterBody;
  auto res = co_await client.send(std::move(req));
  if (!res) co_return fail(fmt::format("description fetch failed: {}", res.error()));
  if (res->status < 200 || res->status > 299)
    co_return fail(fmt::format("description HTTP {}", status_text(res->status)));
  if (res->too_large)
    co_return fail(fmt::format("description read failed: body larger than {} KiB", kMaxRouterBody / 1024));
  auto service = read_description(res->body, answer.location);
  if (!service) co_return fail(service.error());
  co_return UpnpGateway{answer.location, service->control_url, service->service_type, answer.adapter_address};
}

}  // namespace

std::vector<DiscoveryAdapter> system_adapters() {
  std::vector<DiscoveryAdapter> out;
  // Each adapter starts with prefix 32, which the netmask pass below replaces. If getifaddrs fails
  // they keep it, and the origin check then accepts only the adapter's own address as source.
  for (const auto& a : net::ip::list_interfaces()) out.push_back({a.name, a.address, 32});
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto raw = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    // The socket structure holds the address in network byte order, while address_v4 takes an
    // integer in host order.
    const aip::address_v4 addr(ntohl(raw));
    for (auto& a : out)
      if (a.address == addr) a.prefix = prefix_of(it->ifa_netmask);
  }
  ::freeifaddrs(list);
  return out;
}

// Ties an answer to the local network and to its sender. Both addresses are masked with the
// adapter's prefix and must agree, so with prefix 24 only the last octet may differ.
Result<void> check_answer_origin(const SsdpAnswer& answer) {
  const std::uint32_t mask = mask_of(answer.prefix);
  if ((answer.source.to_uint() & mask) != (answer.adapter_address.to_uint() & mask))
    return fail(fmt::format("answering address {} is outside the subnet of {} ({}/{})",
                            answer.source.to_string(), router_text(answer.adapter),
                            answer.adapter_address.to_string(), answer.prefix));
  auto host = url_host(answer.location);
  if (!host) return fail(fmt::format("bad LOCATION: {}", host.error()));
  // A comparison of text: a LOCATION that gives a host name instead of the sender's dotted address
  // is refused, and no name is looked up.
  if (*host != answer.source.to_string())
    return fail(fmt::format("LOCATION host {} is not the answering address {}", router_text(*host),
                            answer.source.to_string()));
  return {};
}

// Runs until its socket fails or is closed. The shared pointers are taken by value because the
// coroutine is detached and may outlast the discovery that started it. `locations` needs no lock,
// since the readers all run on one strand.
platform::Task<void> ssdp_collect_replies(std::shared_ptr<aip::udp::socket> socket,
                                          std::shared_ptr<SsdpCollector> collector,
                                          DiscoveryAdapter adapter) {
  std::array<char, kSsdpDatagramMax> buf{};
  aip::udp::endpoint sender;
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = co_await socket->async_receive_from(asio::buffer(buf), sender,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    // An oversized datagram says nothing about the socket, so reading goes on. Other errors,
    // including the one caused by closing the socket, leave the loop and reach the countdown
    // below.
    if (ec && ec != asio::error::message_size) break;
    auto location = gateway_location(parse_ssdp(std::string_view(buf.data(), n)));
    if (!location || !sender.address().is_v4()) continue;
    // Copies of one answer are merged before they count against the bound,
    // so that a flood of one answer cannot crowd out the router's.
    if (collector->locations.contains(*location)) continue;
    if (collector->locations.size() >= kMaxSsdpAnswers) {
      collector->dropped.fetch_add(1);
      continue;
    }
    // The set takes its copy first, because the next statement moves the string out of `location`.
    collector->locations.insert(*location);
    SsdpAnswer answer{std::move(*location), adapter.name, adapter.address, adapter.prefix,
                      sender.address().to_v4()};
    // Sending never waits for the consumer, which may be busy with a download; an answer the queue
    // does not accept is counted as dropped.
    if (!collector->queue.try_send(std::move(answer))) collector->dropped.fetch_add(1);
  }
  // fetch_sub returns the value before the decrement, so 1 means this was the last hold. Closing
  // the queue then wakes the discovery instead of letting it wait out the window.
  if (collector->readers.fetch_sub(1) == 1) collector->queue.close();
}

platform::Task<Result<UpnpGateway>> discover_gateway(const platform::http::Client& client,
                                                     DiscoveryOptions options) {
  const std::vector<DiscoveryAdapter> adapters = options.adapters ? options.adapters() : system_adapters();
  if (adapters.empty()) co_return fail("no LAN IPv4 adapter found for UPnP discovery");

  // Sockets and readers live on one strand; the collector closes them there.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto collector = std::make_shared<SsdpCollector>();
  std::vector<std::shared_ptr<aip::udp::socket>> sockets;
  const aip::udp::endpoint group(aip::make_address_v4(kSsdpGroup), kSsdpPort);
  // Without this hold, a reader that fails early could bring the count to zero and close the queue
  // while later adapters are still being set up. With two working adapters the count goes 1, 2, 3,
  // then back to 2 once setup is done.
  collector->readers.store(1);  // the collector's own hold, dropped below
  for (const auto& adapter : adapters) {
    auto socket = std::make_shared<aip::udp::socket>(strand);
    boost::system::error_code ec;
    socket->open(aip::udp::v4(), ec);
    if (!ec) platform::set_close_on_exec(socket->native_handle());
    if (!ec) socket->bind({adapter.address, 0}, ec);
    // Sends the multicast query out through this adapter; otherwise the system's routing would
    // choose the interface.
    if (!ec) socket->set_option(aip::multicast::outbound_interface(adapter.address), ec);
    if (!ec) socket->non_blocking(true, ec);
    if (ec) {
      log::warn(kTarget, "SSDP socket failed on adapter",
                {{"adapter", adapter.name}, {"ip", adapter.address.to_string()}, {"error", ec.message()}});
      boost::system::error_code ignored;
      socket->close(ignored);
      continue;
    }
    for (const auto target : {kSearchAll, kSearchIgd}) {
      const std::string datagram = msearch_datagram(target);
      boost::system::error_code send_ec;
      socket->send_to(asio::buffer(datagram), group, 0, send_ec);
      if (send_ec)
        log::warn(
            kTarget, "SSDP send failed",
            {{"adapter", adapter.name}, {"ip", adapter.address.to_string()}, {"error", send_ec.message()}});
    }
    // Counted before the spawn, since the reader may run and finish on another thread before this
    // loop continues.
    collector->readers.fetch_add(1);
    sockets.push_back(socket);
    asio::co_spawn(strand, ssdp_collect_replies(socket, collector, adapter), asio::detached);
  }
  // If no adapter got a working socket, this was the only hold, and the closed queue ends the
  // search below without waiting for the deadline.
  if (collector->readers.fetch_sub(1) == 1) collector->queue.close();
  // Fixed once, so further answers do not extend the window. It limits only the waits for an
  // answer; a download already started is not cut off by it.
  const auto deadline = options.clock->now_mono() + options.window;

  // Closing is posted to the strand because the readers use the sockets there. The inner lambda
  // copies the shared pointers, so the sockets still exist if it runs after this coroutine has
  // returned.
  auto stop_readers = [&] {
    asio::post(strand, [sockets] {
      for (const auto& s : sockets) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
  };

  std::set<std::string> handled;
  std::size_t dropped_locations = 0;
  std::optional<std::string> last_rejection;
  std::optional<UpnpGateway> found;
  while (!found) {
    std::optional<SsdpAnswer> answer;
    try {
      auto got = co_await (collector->queue.recv() || platform::sleep_until(*options.clock, deadline));
      if (got.index() == 1) break;  // the window closed
      answer = std::move(std::get<0>(got));
    } catch (const boost::system::system_error&) {
      break;
    }
    if (!answer) break;  // every reader ended
    if (handled.contains(answer->location)) continue;
    // Rejected locations count too, which bounds the downloads per discovery. Later answers are
    // still taken off the queue so that they can be counted.
    if (handled.size() >= kMaxSsdpLocations) {
      ++dropped_locations;
      continue;
    }
    handled.insert(answer->location);
    auto gateway = co_await try_gateway(client, *answer);
    if (!gateway) {
      const std::string location = router_text(answer->location);
      log::warn(kTarget, "UPnP gateway rejected", {{"location", location}, {"error", gateway.error()}});
      // Only the latest rejection is kept for the final error; earlier ones appear in the log.
      last_rejection = fmt::format("{}: {}", location, gateway.error());
      continue;
    }
    log::info(kTarget, "UPnP gateway found",
              {{"adapter", answer->adapter},
               {"local_ip", answer->adapter_address.to_string()},
               {"location", gateway->description_url}});
    found = std::move(*gateway);
  }
  stop_readers();
  const std::size_t dropped = collector->dropped.load() + dropped_locations;
  if (dropped > 0)
    log::warn(kTarget, "SSDP answers dropped past the discovery's bounds", {{"dropped", dropped}});
  if (found) co_return std::move(*found);
  // Separates a router that answered but was refused from no answer at all, which gets the hint
  // about enabling UPnP.
  if (last_rejection)
    co_return fail(fmt::format("no usable UPnP gateway (last: {}); adapters tried: {}", *last_rejection,
                               adapter_list(adapters)));
  // The cast truncates, so a window of 2500 ms is reported as 2s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.window).count();
  co_return fail(
      fmt::format("no UPnP router answered within {}s (is UPnP enabled on the router?); adapters tried: {}",
                  seconds, adapter_list(adapters)));
}

}  // namespace hostdesk::net::upnp
