// The DuckDNS and DNS-over-HTTPS stand-ins as one program, for tests that run
// the real program against them (the web interface's page tests). It makes a
// test CA, listens on 127.0.0.1 and writes into --dir:
//   ca.pem           the CA the stand-ins' certificates chain to
//   endpoints.json   the program's replacement endpoints (duckdns, doh_google,
//                    doh_cloudflare, and ACME directories that refuse
//                    connections), trusting ca.pem
//   ports            "CONTROL_PORT" once everything listens
// Options (each may repeat):
//   --leaf FOLDER=HOST[,HOST...][@SECONDS]
//                                  a certificate for these names, valid from a
//                                  day ago for 90 days (or until SECONDS from
//                                  now), as FOLDER/fullchain.pem and
//                                  FOLDER/privkey.pem
//   --held DOMAIN=IP,IPV6          the addresses DuckDNS holds for a sub-domain
//   --record NAME=TYPE,ADDRESS     a DNS-over-HTTPS answer (TYPE A or AAAA)
// Control route (plain HTTP on 127.0.0.1):
//   GET /control/duckdns   the DuckDNS requests' query pairs, [{key: value}]
// Ends on SIGTERM or SIGINT.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/doh_stand_in.h"
#include "support/duckdns_stand_in.h"
#include "support/http_test_server.h"
#include "support/stop_signals.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;
namespace http = hostdesk::platform::http;
using namespace hostdesk::test;

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// "KEY=REST" as its two halves (REST empty without "=").
std::pair<std::string, std::string> halves(const std::string& arg) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return {arg, {}};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path.string() + ".tmp") << text;
  fs::rename(path.string() + ".tmp", path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::string> leaves, held, records;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--dir") dir = argv[i + 1];
    if (key == "--leaf") leaves.emplace_back(argv[i + 1]);
    if (key == "--held") held.emplace_back(argv[i + 1]);
    if (key == "--record") records.emplace_back(argv[i + 1]);
  }
  if (dir.empty()) {
    std::cerr << "usage: tls_stand_ins --dir D [--leaf FOLDER=HOSTS] [--held DOMAIN=IP,IPV6] [--record "
                 "NAME=TYPE,ADDR]\n";
    return 2;
  }
  BlockedStopSignals stop;

  TestCa ca;
  const auto ca_file = ca.write_cert(dir);
  for (const auto& leaf : leaves) {
    const auto [folder, spec] = halves(leaf);
    const auto at = spec.find('@');
    const std::string hosts = spec.substr(0, at);
    const std::chrono::seconds lifetime =
        at == std::string::npos
            ? std::chrono::hours(24 * 90)
            : std::chrono::hours(24) + std::chrono::seconds(std::stol(spec.substr(at + 1)));
    const auto cert = ca.issue(split(hosts, ','), {}, std::chrono::hours(-24), lifetime);
    write_file(fs::path(folder) / "fullchain.pem", cert.chain_pem);
    write_file(fs::path(folder) / "privkey.pem", cert.key_pem);
  }

  IoThreads io(2);
  DuckDnsStandIn duckdns(io, ca);
  DohStandIn doh(io, ca, duckdns.txt());
  for (const auto& h : held) {
    const auto [domain, addresses] = halves(h);
    const auto parts = split(addresses, ',');
    duckdns.set_addresses(domain, parts[0], parts.size() > 1 ? parts[1] : std::string());
  }
  for (const auto& r : records) {
    const auto [name, rest] = halves(r);
    const auto parts = split(rest, ',');
    if (parts.size() == 2) doh.set_records(name, parts[0], {parts[1]});
  }

  http::Router control;
  control.get("/control/duckdns", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& pairs : duckdns.requests()) {
      nlohmann::json one = nlohmann::json::object();
      for (const auto& [k, v] : pairs) one[k] = v;
      out.push_back(std::move(one));
    }
    co_return http::json(200, out.dump());
  });
  LoopbackHttpServer control_server(io, std::move(control));

  const auto entry = [&](const std::string& base) {
    return nlohmann::json{{"base", base}, {"ca_file", ca_file.string()}};
  };
  const nlohmann::json endpoints = {
      {"duckdns", entry(duckdns.base())},
      {"doh_google", entry(doh.base())},
      {"doh_cloudflare", entry(doh.base())},
      // No authority: an issuance fails at once, on loopback.
      {"acme_production", entry("https://127.0.0.1:1/dir")},
      {"acme_staging", entry("https://127.0.0.1:1/dir")},
  };
  write_file(fs::path(dir) / "endpoints.json", endpoints.dump(2));
  write_file(fs::path(dir) / "ports", std::to_string(control_server.port()) + "\n");

  stop.wait();
  control_server.stop();
  return 0;
}
