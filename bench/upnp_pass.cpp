// The cost of the 600 s re-checking forwarding pass against a router that
// holds many port-mapping entries, beside curl sending the same SOAP requests.
//
// A child process (this program with --serve) runs the stand-in router on
// 127.0.0.1 with 10,000 entries of other clients. The pass re-checks five
// wanted forwards: two this process made earlier (one call each), one a
// "manual" entry already pointing at this computer, one held by another
// client, and one whose first AddPortMapping answers 718 (a delete and a
// second add follow, which the router answers with a success it does not
// keep, so the read-back fails the forward; it is taken out of the
// forwarding memory again before each pass, so every pass walks that
// road, the longest there is). The child logs every SOAP
// request; after the measured passes the requests of one pass are replayed
// by one curl process, pass after pass, on one keep-alive connection, to a
// fresh child scripted alike. Prints wall time and CPU per pass for both,
// the SOAP calls per pass against their bound (1 + removals + 5 per
// forward, the read-back of an add included), and the ratios.
//
//   bench_upnp_pass [--passes 200] [--entries 10000]
//
// With --discovery (run it through tests/support/netns_run.sh, which makes
// the LAN and gateway namespaces) it measures instead what one discovery
// answered by 1,000 datagrams with distinct LOCATIONs adds to resident
// memory; the answering side runs in the gateway namespace.
//
// Traffic goes to 127.0.0.1, or between the namespaces the wrapper made.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/load_process.h"
#include "net/upnp/discovery.h"
#include "net/upnp/reconcile.h"
#include "support/http_test_server.h"
#include "support/igd_stand_in.h"
#include "support/process_memory.h"

extern char** environ;

namespace {

namespace upnp = hostdesk::net::upnp;
namespace bench = hostdesk::bench;
using hostdesk::test::IgdStandIn;
using hostdesk::test::IoThreads;
using hostdesk::test::SsdpStandIn;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kOurs1 = 8096, kOurs2 = 8999, kManual = 8920, kForeign = 32400, kConflict = 80;
constexpr std::size_t kWarmUpPasses = 1;
constexpr std::size_t kWanted = 5;
constexpr std::size_t kCallBound = 1 + 5 * kWanted;  // no removals in these passes
constexpr int kDiscoveryDatagrams = 1000;
constexpr double kDiscoveryBoundMib = 1.0;

std::string add_ok_body() {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMappingResponse "
         "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></u:AddPortMappingResponse></s:Body>"
         "</s:Envelope>\r\n";
}

// SIGTERM and SIGINT blocked in every thread started later, for sigwait.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The child: the stand-in with `entries` other clients' entries, the
// forwards of the pass, and one 718 then one success for every pass's
// conflicting add. Its SOAP log goes to `log_file` when it is stopped.
int serve(const std::string& port_file, std::size_t entries, std::size_t passes,
          const std::string& log_file) {
  const sigset_t set = block_stop_signals();
  IoThreads io(1);
  IgdStandIn igd(io);
  for (std::size_t i = 0; i < entries; ++i) {
    const auto port = static_cast<std::uint16_t>(40000 + i % 25000);
    const auto proto = i < 25000 ? upnp::Protocol::Tcp : upnp::Protocol::Udp;
    igd.set_entry(proto, port,
                  {"192.168.1." + std::to_string(20 + i % 200), port, "other " + std::to_string(i)});
  }
  igd.set_entry(upnp::Protocol::Tcp, kOurs1, {"127.0.0.1", kOurs1, "CorvanithHostdesk"});
  igd.set_entry(upnp::Protocol::Tcp, kOurs2, {"127.0.0.1", kOurs2, "CorvanithHostdesk"});
  igd.set_entry(upnp::Protocol::Tcp, kManual, {"127.0.0.1", kManual, "set by hand"});
  igd.set_entry(upnp::Protocol::Tcp, kForeign, {"192.168.1.77", kForeign, "another PC"});
  for (std::size_t i = 0; i < passes; ++i) {
    igd.script("AddPortMapping", IgdStandIn::fault(718, "ConflictInMappingEntry"));
    igd.script("AddPortMapping", {200, add_ok_body(), false});
  }
  { std::ofstream(port_file + ".tmp") << igd.port() << "\n"; }
  std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  int sig = 0;
  sigwait(&set, &sig);
  std::ofstream(log_file) << igd.log_json().dump();
  igd.stop();
  return 0;
}

struct Figures {
  double wall_ms = 0;  // per pass
  double cpu_ms = 0;   // per pass
};

double self_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

upnp::WantedForwards wanted() {
  return {{{upnp::Protocol::Tcp, kConflict}, "Certificate (HTTP)"},
          {{upnp::Protocol::Tcp, kOurs1}, "Jellyfin HTTP"},
          {{upnp::Protocol::Tcp, kManual}, "Jellyfin HTTPS"},
          {{upnp::Protocol::Tcp, kOurs2}, "Syncplay"},
          {{upnp::Protocol::Tcp, kForeign}, "Plex"}};
}

// `passes` re-checking passes after the warm-up; the status of the last.
Figures run_passes(std::uint16_t port, std::size_t passes, hostdesk::orchestrator::UpnpStatus& last) {
  IoThreads io(1);
  hostdesk::platform::http::ClientConfig cfg;
  cfg.timeout = upnp::kRouterCallTimeout;
  auto client = hostdesk::platform::http::Client::create(cfg);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    std::exit(1);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  upnp::UpnpState state;
  state.gateway =
      upnp::UpnpGateway{base + "/rootDesc.xml", base + "/ctl/IPConn", std::string(IgdStandIn::kWanIp),
                        boost::asio::ip::make_address_v4("127.0.0.1")};
  state.added = {{{upnp::Protocol::Tcp, kOurs1}, "Jellyfin HTTP"},
                 {{upnp::Protocol::Tcp, kOurs2}, "Syncplay"}};
  upnp::UpnpStatusCell cell;
  const auto want = wanted();
  upnp::PassOptions options;
  Figures f;
  double cpu0 = 0;
  Clock::time_point t0;
  for (std::size_t i = 0; i < kWarmUpPasses + passes; ++i) {
    if (i == kWarmUpPasses) {
      cpu0 = self_cpu_ms();
      t0 = Clock::now();
    }
    state.added.erase({upnp::Protocol::Tcp, kConflict});
    io.run(upnp::reconcile_with(**client, cell, state, want, true, options));
  }
  f.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / passes;
  f.cpu_ms = (self_cpu_ms() - cpu0) / passes;
  last = cell.get();
  return f;
}

std::string config_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// One curl process sends `requests` `passes` times over one connection.
Figures run_curl(std::uint16_t port, const nlohmann::json& requests, std::size_t passes,
                 const std::string& dir) {
  const std::string config = dir + "/curl.config";
  {
    std::ofstream out(config);
    bool first = true;
    for (std::size_t p = 0; p < kWarmUpPasses + passes; ++p) {
      for (const auto& r : requests) {
        if (!first) out << "next\n";
        first = false;
        out << "url = "
            << config_quoted("http://127.0.0.1:" + std::to_string(port) + r["target"].get<std::string>())
            << "\n";
        out << "header = " << config_quoted("SOAPAction: " + r["soap_action"].get<std::string>()) << "\n";
        out << "header = " << config_quoted("Content-Type: " + r["content_type"].get<std::string>()) << "\n";
        out << "data-binary = " << config_quoted(r["body"].get<std::string>()) << "\n";
        out << "output = \"/dev/null\"\n";
      }
    }
  }
  std::vector<std::string> args = {"curl", "-s", "-K", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start curl\n");
    std::exit(1);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (%d)\n", status);
    return {-1, -1};
  }
  const double cpu =
      (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  const double n = static_cast<double>(kWarmUpPasses + passes);
  return {wall / n, cpu / n};
}

nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text);
}

int pass_bench(const char* self, std::size_t passes, std::size_t entries) {
  char tmpl[] = "/tmp/upnp-pass-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::vector<std::string> child_args = {"--entries", std::to_string(entries), "--passes",
                                               std::to_string(passes + kWarmUpPasses)};

  auto ours_child_args = child_args;
  ours_child_args.insert(ours_child_args.end(), {"--log", dir + "/ours.json"});
  auto router = bench::ServerChild::start(self, "upnp_pass", ours_child_args);
  if (!router) return 1;
  hostdesk::orchestrator::UpnpStatus last;
  const Figures ours = run_passes(router->port(), passes, last);
  router->stop();
  const auto log = read_json(dir + "/ours.json");
  const std::size_t total = log.size();
  const std::size_t per_pass = total / (passes + kWarmUpPasses);
  const bool even = per_pass * (passes + kWarmUpPasses) == total;
  nlohmann::json one_pass = nlohmann::json::array();
  for (std::size_t i = total - per_pass; i < total; ++i) one_pass.push_back(log[i]);

  auto curl_child_args = child_args;
  curl_child_args.insert(curl_child_args.end(), {"--log", dir + "/curl.json"});
  auto curl_router = bench::ServerChild::start(self, "upnp_pass", curl_child_args);
  if (!curl_router) return 1;
  const Figures curl = run_curl(curl_router->port(), one_pass, passes, dir);
  curl_router->stop();
  if (curl.wall_ms < 0) return 1;
  const std::size_t curl_calls = read_json(dir + "/curl.json").size();
  std::filesystem::remove_all(dir);

  std::string states;
  for (const auto& m : last.mappings)
    states += (states.empty() ? "" : " ") + std::to_string(m.port) + ":" + m.state;
  std::printf("router entries %zu, %zu measured passes over %zu wanted forwards (load %.2f)\n", entries + 4,
              passes, kWanted, bench::load_average());
  std::printf("last pass: %s\n", states.c_str());
  std::printf("SOAP calls per pass: %zu%s (bound %zu); curl sent %zu per pass\n", per_pass,
              even ? "" : " (uneven across passes)", kCallBound, curl_calls / (passes + kWarmUpPasses));
  std::printf("%-10s %12s %12s\n", "", "wall ms/pass", "CPU ms/pass");
  std::printf("%-10s %12.3f %12.3f\n", "pass", ours.wall_ms, ours.cpu_ms);
  std::printf("%-10s %12.3f %12.3f\n", "curl", curl.wall_ms, curl.cpu_ms);
  std::printf("ratio pass/curl: wall %.2f (goal <= 1.5), CPU %.2f (goal <= 2.0)\n",
              ours.wall_ms / curl.wall_ms, ours.cpu_ms / curl.cpu_ms);
  return per_pass <= kCallBound && even ? 0 : 1;
}

// The gateway namespace's side of --discovery: SSDP answers from `address`,
// `count` datagrams with distinct LOCATIONs for every search.
int flood(const std::string& address, int count, const std::string& ready_file) {
  const sigset_t set = block_stop_signals();
  IoThreads io(1);
  SsdpStandIn ssdp(io, address);
  std::vector<std::string> replies;
  for (int i = 0; i < count; ++i)
    replies.push_back(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:"
        "InternetGatewayDevice:1\r\nUSN: uuid:bench-" +
        std::to_string(i) + "::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\n" +
        "SERVER: bench UPnP/1.1\r\nLOCATION: http://" + address + ":9/desc-" + std::to_string(i) +
        ".xml\r\n\r\n");
  ssdp.set_replies(std::move(replies), "");
  std::ofstream(ready_file) << "ready\n";
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

int discovery_bench(const char* self) {
  const char* gw = std::getenv("HOSTDESK_NETNS_GW");
  if (gw == nullptr) {
    std::fprintf(stderr, "--discovery runs inside tests/support/netns_run.sh\n");
    return 2;
  }
  const std::string gw_address = "10.77.0.1";
  char tmpl[] = "/tmp/upnp-disc-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string ready = dir + "/ready";
  std::vector<std::string> args = {
      "ip", "netns", "exec", gw, self, "--flood", gw_address, std::to_string(kDiscoveryDatagrams), ready};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return 1;
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  IoThreads io(1);
  auto client = hostdesk::platform::http::Client::create({});
  upnp::DiscoveryOptions options;
  options.window = std::chrono::milliseconds(1500);
  // A first discovery brings the code and the allocator's pools in.
  (void)io.run(upnp::discover_gateway(**client, options));
  const auto before = hostdesk::test::resident_bytes();
  const auto t0 = Clock::now();
  auto found = io.run(upnp::discover_gateway(**client, options));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double growth = hostdesk::test::resident_growth_mib(before);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  std::printf("discovery answered by %d datagrams per search with distinct LOCATIONs: %.2f s, %s\n",
              kDiscoveryDatagrams, secs, found ? "a gateway" : found.error().substr(0, 160).c_str());
  std::printf("resident memory growth %.3f MiB (goal < %.1f MiB)\n", growth, kDiscoveryBoundMib);
  return growth < kDiscoveryBoundMib ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t passes = 200, entries = 10000;
  std::string log_file;
  if (argc >= 5 && std::string(argv[1]) == "--flood") return flood(argv[2], std::atoi(argv[3]), argv[4]);
  std::string port_file;
  bool discovery = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--serve" && has_value)
      port_file = argv[++i];
    else if (a == "--passes" && has_value)
      passes = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--entries" && has_value)
      entries = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--log" && has_value)
      log_file = argv[++i];
    else if (a == "--discovery")
      discovery = true;
    else {
      std::fprintf(stderr, "usage: %s [--passes N] [--entries N] | --discovery\n", argv[0]);
      return 2;
    }
  }
  if (!port_file.empty()) return serve(port_file, entries, passes, log_file);
  if (discovery) return discovery_bench(argv[0]);
  if (passes == 0) passes = 1;
  return pass_bench(argv[0], passes, entries);
}
