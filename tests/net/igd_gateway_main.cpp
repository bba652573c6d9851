// The stand-in router as a program for a gateway network namespace: the
// description and SOAP service on --address, SSDP answers from that address,
// and a control route for the test in the LAN namespace:
//   POST /control/config   the stand-in's JSON configuration
//   POST /control/ssdp     {"replies": [datagram templates]} ("{LOCATION}" replaced)
//   GET  /control/msearch  the datagrams received, [{"from", "bytes"}]
//   GET  /control/entries  the port-mapping table
//   GET  /control/log      the SOAP requests
//   GET  /control/state    {"description_fetches": N}
// It writes "SOAP_PORT CONTROL_PORT" to --port-file once it listens.
#include <fstream>
#include <iostream>
#include <string>

#include "support/igd_stand_in.h"
#include "support/stop_signals.h"

namespace http = hostdesk::platform::http;
using hostdesk::test::BlockedStopSignals;
using hostdesk::test::IgdStandIn;
using hostdesk::test::IoThreads;
using hostdesk::test::LoopbackHttpServer;
using hostdesk::test::SsdpStandIn;

int main(int argc, char** argv) {
  std::string address, port_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--address") address = argv[i + 1];
    if (key == "--port-file") port_file = argv[i + 1];
  }
  if (address.empty() || port_file.empty()) {
    std::cerr << "usage: igd_gateway --address A --port-file F\n";
    return 2;
  }
  BlockedStopSignals stop;

  IoThreads io(2);
  IgdStandIn igd(io, address);
  SsdpStandIn ssdp(io, address);
  ssdp.set_replies(SsdpStandIn::igd_replies(), igd.location());

  http::Router control;
  auto json_answer = [](const nlohmann::json& j) { return http::json(200, j.dump()); };
  control.post("/control/config", [&](http::Request& req) -> boost::asio::awaitable<http::Response> {
    igd.configure(nlohmann::json::parse(req.body));
    co_return http::bare(204);
  });
  control.post("/control/ssdp", [&](http::Request& req) -> boost::asio::awaitable<http::Response> {
    const auto j = nlohmann::json::parse(req.body);
    ssdp.set_replies(j["replies"].get<std::vector<std::string>>(), igd.location());
    co_return http::bare(204);
  });
  control.get("/control/msearch", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [from, bytes] : ssdp.received()) out.push_back({{"from", from}, {"bytes", bytes}});
    co_return json_answer(out);
  });
  control.get("/control/entries", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return json_answer(igd.entries_json());
  });
  control.get("/control/log", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return json_answer(igd.log_json());
  });
  control.get("/control/state", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return json_answer({{"description_fetches", igd.description_fetches()}});
  });
  LoopbackHttpServer control_server(io, std::move(control), nullptr, {}, address);
  {
    std::ofstream out(port_file + ".tmp");
    out << igd.port() << " " << control_server.port() << "\n";
  }
  std::rename((port_file + ".tmp").c_str(), port_file.c_str());

  stop.wait();
  igd.stop();
  control_server.stop();
  return 0;
}
