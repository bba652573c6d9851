#include "support/upnp_gateways.h"

#include <fstream>
#include <sstream>

#include "support/wait_for.h"

namespace hostdesk::test {

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

NetnsStandIn::NetnsStandIn(const TestNamespaces& ns, const std::string& program) {
  const auto port_file = box_.path("ports");
  child_ =
      spawn_in(ns.gw, {program, "--address", TestNamespaces::kGatewayIp, "--port-file", port_file.string()},
               box_.path("gateway.log"));
  // On a timeout the constructor returns before client_ is set, so control() must not be called
  // then.
  if (!wait_for([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(20))) return;
  std::istringstream in(read_text(port_file));
  unsigned soap = 0, control = 0;
  in >> soap >> control;
  platform::http::ClientConfig cfg;
  cfg.timeout = std::chrono::seconds(5);
  client_ = *platform::http::Client::create(cfg);
  soap_port_ = static_cast<std::uint16_t>(soap);
  control_port_ = static_cast<std::uint16_t>(control);
}

std::string NetnsStandIn::location() const {
  return "http://" + std::string(TestNamespaces::kGatewayIp) + ":" + std::to_string(soap_port_) +
         "/rootDesc.xml";
}

std::string NetnsStandIn::control(const std::string& method, const std::string& path,
                                  const std::string& body) {
  auto req = platform::http::ClientRequest::make(method, "http://" + std::string(TestNamespaces::kGatewayIp) +
                                                             ":" + std::to_string(control_port_) + path);
  req.body = body;
  auto res = client_->perform(req);
  // Only a request that fails outright is reported here, and it yields an empty string; the
  // response status is not looked at.
  if (!res) ADD_FAILURE() << "control " << path << ": " << res.error();
  return res ? res->body : std::string();
}

NetnsMiniupnpd::NetnsMiniupnpd(const TestNamespaces& ns, const std::string& ext_if) {
  // The table and chains miniupnpd's nftables back end expects.
  const std::vector<std::vector<std::string>> nft = {
      {"nft", "add", "table", "inet", "filter"},
      {"nft", "add", "chain", "inet", "filter", "miniupnpd"},
      {"nft", "add", "chain", "inet", "filter", "prerouting_miniupnpd",
       "{ type nat hook prerouting priority -100; }"},
      {"nft", "add", "chain", "inet", "filter", "postrouting_miniupnpd",
       "{ type nat hook postrouting priority 100; }"},
  };
  // Order matters, as a chain can only be added to an existing table; the first failure stops the
  // setup before the daemon is started.
  for (const auto& cmd : nft) {
    auto [rc, out] = run_in(ns.gw, cmd);
    if (rc != 0) {
      error_ = "nft failed: " + out;
      return;
    }
  }
  const auto conf =
      box_.write("miniupnpd.conf", "ext_ifname=" + ext_if + "\nlistening_ip=" + ns.gw_if +
                                       "\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\n"
                                       "system_uptime=yes\nuuid=3c7b5f0e-1111-4222-8333-123456789abc\n"
                                       "lease_file=" +
                                       box_.path("leases").string() +
                                       "\nallow 1024-65535 10.77.0.0/24 1024-65535\n"
                                       "deny 0-65535 0.0.0.0/0 0-65535\n");
  // -d keeps the daemon in the foreground and sends its messages to the log file, where the wait
  // below looks for the listener line.
  child_ =
      spawn_in(ns.gw, {"miniupnpd", "-d", "-f", conf.string(), "-P", box_.path("miniupnpd.pid").string()},
               box_.path("miniupnpd.log"));
  // It opens its discovery socket only after the HTTP listener it logs; on a
  // busy machine a search sent in between goes unanswered.
  ok_ = wait_for([&] { return log().find("HTTP listening on port") != std::string::npos; },
                 std::chrono::seconds(20)) &&
        wait_for([&] { return !run_in(ns.gw, {"ss", "-H", "-uln", "sport = :1900"}).second.empty(); },
                 std::chrono::seconds(20));
  // The second wait starts only if the first succeeded. ss runs with -H, which drops the header,
  // so any output means that a socket on port 1900 is open.
  if (!ok_) error_ = "miniupnpd did not start: " + log();
}

// All options but the search window keep their defaults.
net::upnp::DiscoveryOptions netns_discovery(std::chrono::milliseconds window) {
  net::upnp::DiscoveryOptions o;
  o.window = window;
  return o;
}

}  // namespace hostdesk::test
