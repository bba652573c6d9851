#pragma once
// A stand-in home router (UPnP Internet Gateway Device): its device
// description and its WAN connection service's SOAP actions over a table of
// port-mapping entries, answering like a common router firmware does (718
// for a port held by another client, 714 for a missing entry). Answers can be
// scripted per action (a status and body, or a hang), the description can be
// replaced, and every SOAP request is logged.
//
//   IoThreads io;
//   IgdStandIn igd(io);                       // HTTP on 127.0.0.1
//   igd.script("AddPortMapping", IgdStandIn::fault(718, "ConflictInMappingEntry"));
//   ... igd.location(), igd.control_url(), igd.soap_log() ...
//
// SsdpStandIn answers M-SEARCH datagrams on 239.255.255.250:1900 from the
// address of the adapter it was given; it is only started inside a network
// namespace a test made.

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/upnp/types.h"
#include "support/http_test_server.h"

namespace hostdesk::test {

class IgdStandIn {
 public:
  static constexpr std::string_view kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
  static constexpr std::string_view kWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

  struct Entry {
    std::string client;
    std::uint16_t internal_port = 0;
    std::string description;
    bool enabled = true;  // NewEnabled
    bool operator==(const Entry&) const = default;
  };
  using Key = std::pair<net::upnp::Protocol, std::uint16_t>;

  // One scripted answer, used once instead of the table's answer.
  struct Scripted {
    unsigned status = 200;
    std::string body;
    bool hang = false;  // answers nothing until the stand-in stops
  };

  struct SoapRequest {
    std::string action;
    std::string target;
    std::string soap_action;   // the SOAPAction header
    std::string content_type;  // the Content-Type header
    std::string body;
  };

  explicit IgdStandIn(IoThreads& io, std::string address = "127.0.0.1");
  ~IgdStandIn();

  // http://ADDRESS:PORT/rootDesc.xml and http://ADDRESS:PORT/ctl/IPConn.
  std::string location() const;
  std::string control_url() const;
  std::uint16_t port() const { return server_->port(); }

  void set_external_ip(std::string ip);
  void set_entry(net::upnp::Protocol p, std::uint16_t port, Entry e);
  std::optional<Entry> entry(net::upnp::Protocol p, std::uint16_t port) const;
  std::size_t entry_count() const;
  // Scripted answers of one action, used in the order given.
  void script(std::string action, Scripted answer);
  // A SOAP fault body with status 500.
  static Scripted fault(std::uint32_t code, std::string description);
  // An empty success answer of `action` (the table is left as it is).
  static Scripted success(const std::string& action);
  // Entries that AddPortMapping makes from now on carry NewEnabled 0.
  void set_adds_disabled(bool disabled);
  // Replaces the description (status and body); none restores the built one.
  void set_description(std::optional<std::pair<unsigned, std::string>> answer);
  // The built description with these services (type, control URL) and URLBase.
  static std::string description(const std::vector<std::pair<std::string, std::string>>& services,
                                 const std::string& url_base = "");

  std::vector<SoapRequest> soap_log() const;
  std::size_t soap_calls() const;
  std::size_t description_fetches() const { return description_fetches_.load(); }
  void clear_log();

  // The test configuration as JSON (the gateway executable's control route):
  // {"external_ip", "entries": [{protocol, port, client, internal_port,
  // description, enabled (listed only when false)}], "script": [{action, status, body, hang}],
  // "description": {status, body} | null, "adds_disabled"}.
  void configure(const nlohmann::json& config);
  nlohmann::json entries_json() const;
  nlohmann::json log_json() const;

  // Stops answering hangs and the HTTP server.
  void stop();

 private:
  platform::http::Router routes();
  platform::http::Response answer_soap(const platform::http::Request& req, bool& hang);

  mutable std::mutex mu_;
  std::string external_ip_ = "203.0.113.7";
  bool adds_disabled_ = false;
  std::map<Key, Entry> entries_;
  std::map<std::string, std::deque<Scripted>> scripts_;
  std::optional<std::pair<unsigned, std::string>> description_;
  std::vector<SoapRequest> log_;
  std::atomic<std::size_t> description_fetches_{0};
  std::atomic<bool> stopping_{false};
  std::string address_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

// Answers SSDP searches on port 1900 of the group 239.255.255.250, joined on
// `adapter`; every datagram received is kept byte for byte with its sender.
// Each reply template has "{LOCATION}" replaced by the location given.
class SsdpStandIn {
 public:
  SsdpStandIn(IoThreads& io, const std::string& adapter);
  ~SsdpStandIn();
  void set_replies(std::vector<std::string> replies, std::string location);
  std::vector<std::pair<std::string, std::string>> received() const;  // (sender, bytes)
  // miniupnpd-like answers for ssdp:all: the root device, the IGD and its WAN
  // connection service, each with the LOCATION placeholder.
  static std::vector<std::string> igd_replies();

 private:
  void receive();
  boost::asio::ip::udp::socket socket_;
  mutable std::mutex mu_;
  std::vector<std::string> replies_;
  std::string location_;
  std::vector<std::pair<std::string, std::string>> received_;
  std::array<char, 4096> buf_{};
  boost::asio::ip::udp::endpoint sender_;
};

}  // namespace hostdesk::test
