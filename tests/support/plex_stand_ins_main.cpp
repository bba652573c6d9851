// The two Plex stand-ins as a program of their own, for tests that run the
// real program against them (the web interface's page tests): the user's
// Plex Media Server over HTTP on 127.0.0.1 (claimed, one library) and the
// Plex account service over HTTPS with a test CA (link codes approved after
// two polls, the server owned by the account, one known share "9001").
// Writes into --dir:
//   ca.pem              the CA the account service's certificate chains to
//   endpoints.json      the program's replacement endpoints (plex_account)
//   endpoints-snap.json the same with a package marker that says "snap"
//   plex-port           the local server's port
//   ports               "CONTROL_PORT" once everything listens
// Control routes (plain HTTP on 127.0.0.1):
//   POST /control/pin        {"polls": N}: the next codes are approved after N polls (-1: never)
//   POST /control/expire     the account service rejects the token from now on
//   POST /control/claimed    {"claimed": B}: whether the server says it is claimed
//   GET  /control/requests   [{"service", "method", "path", "query", "body"}] so far, both services
//   GET  /control/libraries  the local server's libraries {"key", "title", "type", "locations"}
//   GET  /control/shares     the share ids the account service knows
// Ends on SIGTERM or SIGINT.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_test_server.h"
#include "support/plex_account_stand_in.h"
#include "support/plex_server_stand_in.h"
#include "support/stop_signals.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;
namespace http = hostdesk::platform::http;
using namespace hostdesk::test;
using nlohmann::json;

namespace {

constexpr std::string_view kMachine = "stand-in-machine";
constexpr std::string_view kToken = "tok-approved";
// Scripted rejections per account route once the sign-in expired: more than
// any page test makes.
constexpr std::size_t kRejections = 500;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path.string() + ".tmp", std::ios::binary) << text;
  fs::rename(path.string() + ".tmp", path);
}

json logged(const std::string& service, const std::vector<LoggedRequest>& requests) {
  json out = json::array();
  for (const auto& r : requests)
    out.push_back({{"service", service}, {"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
  if (dir.empty()) {
    std::cerr << "usage: plex_stand_ins --dir D\n";
    return 2;
  }
  BlockedStopSignals stop;

  TestCa ca;
  const auto ca_file = ca.write_cert(dir);
  IoThreads io(2);
  PlexServerStandIn server(io);
  const auto identity = [&](bool claimed) {
    server.set_identity({{"machineIdentifier", std::string(kMachine)}, {"claimed", claimed}, {"version", "1.41.0"}});
  };
  identity(true);
  server.set_friendly_name("Den");
  server.set_libraries({{"1", "Films", "movie", "tv.plex.agents.movie", "Plex Movie", "en-US", {"/media/films"}}});
  server.set_custom_connections("");
  PlexAccountStandIn account(io, ca, ca_file);
  account.set_pin(1800, 2, std::string(kToken));
  account.set_user({{"username", "alice"}, {"title", "Alice"}});
  account.set_resources(json::array(
      {{{"name", "Den"}, {"provides", "server"}, {"clientIdentifier", std::string(kMachine)}, {"owned", true}}}));
  account.set_server_xml(R"(<MediaContainer><Section id="101" key="1"/></MediaContainer>)");
  account.set_shares({"9001"});

  http::Router control;
  control.post("/control/pin", [&](http::Request& req) -> boost::asio::awaitable<http::Response> {
    const auto body = json::parse(req.body, nullptr, false);
    account.set_pin(1800, body.is_object() ? body.value("polls", -1) : -1, std::string(kToken));
    co_return http::bare(204);
  });
  control.post("/control/expire", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    const std::vector<StandInReply> rejected(kRejections, StandInReply{.status = 401});
    for (const auto* route : {"GET /api/v2/user", "GET /api/v2/resources", "GET /api/servers/{id}",
                              "POST /api/v2/shared_servers", "PUT /api/servers/{id}/shared_servers/{id}",
                              "DELETE /api/v2/shared_servers/{id}"})
      account.script().script(route, rejected);
    co_return http::bare(204);
  });
  control.post("/control/claimed", [&](http::Request& req) -> boost::asio::awaitable<http::Response> {
    const auto body = json::parse(req.body, nullptr, false);
    identity(body.is_object() && body.value("claimed", false));
    co_return http::bare(204);
  });
  control.get("/control/requests", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    json all = logged("local", server.requests());
    for (auto& r : logged("account", account.requests())) all.push_back(std::move(r));
    co_return http::json(200, all.dump());
  });
  control.get("/control/libraries", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    json out = json::array();
    for (const auto& l : server.libraries())
      out.push_back({{"key", l.key}, {"title", l.title}, {"type", l.type}, {"locations", l.locations}});
    co_return http::json(200, out.dump());
  });
  control.get("/control/shares", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::json(200, json(account.shares()).dump());
  });
  LoopbackHttpServer control_server(io, std::move(control));

  const json plex_account = {{"base", account.base()}, {"ca_file", ca_file.string()}};
  write_file(fs::path(dir) / "endpoints.json", json{{"plex_account", plex_account}}.dump(2));
  const auto marker = fs::path(dir) / "managed-by";
  write_file(marker, "snap\n");
  write_file(fs::path(dir) / "endpoints-snap.json",
             json{{"plex_account", plex_account}, {"managed_by_marker", marker.string()}}.dump(2));
  write_file(fs::path(dir) / "plex-port", std::to_string(server.port()) + "\n");
  write_file(fs::path(dir) / "ports", std::to_string(control_server.port()) + "\n");

  stop.wait();
  control_server.stop();
  return 0;
}
