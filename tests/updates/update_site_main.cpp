// The release site stand-in as a program of its own, for tests that run the
// real program against it (the web interface's page tests). It makes a test
// CA and a release key, serves the feed and the release file over HTTPS on
// 127.0.0.1 and writes into --dir:
//   site/            the CA the site's certificate chains to, the key and
//                    the files the openssl runs use
//   endpoints.json   the program's replacement endpoints (release_feed
//                    trusting that CA, release_key)
//   ports            "CONTROL_PORT" once everything listens
// Until an offer is made the feed answers 404.
// Control routes (plain HTTP on 127.0.0.1):
//   POST /control/offer     {"offer": "newer" | "equal" | "older" |
//                           "bad_signature" | "truncated" | "longer" |
//                           "over_cap" | "missing_file" | "slow" | "hang" |
//                           "redirected",
//                           "version": "2.2.0", "body": "file bytes"}
//                           ("hang": the file stops halfway until resumed)
//   POST /control/resume    a hanging file sends the rest of its body
//   GET  /control/requests  {"feed": N, "file": N} requests so far
// Ends on SIGTERM or SIGINT.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "support/http_test_server.h"
#include "support/stop_signals.h"
#include "support/test_ca.h"
#include "support/update_feed_stand_in.h"

namespace fs = std::filesystem;
namespace http = hostdesk::platform::http;
using namespace hostdesk::test;

namespace {

constexpr std::pair<const char*, UpdateOffer> kOffers[] = {
    {"newer", UpdateOffer::newer},
    {"equal", UpdateOffer::equal},
    {"older", UpdateOffer::older},
    {"bad_signature", UpdateOffer::bad_signature},
    {"truncated", UpdateOffer::truncated},
    {"longer", UpdateOffer::longer},
    {"over_cap", UpdateOffer::over_cap},
    {"missing_file", UpdateOffer::missing_file},
    {"slow", UpdateOffer::slow},
    {"hang", UpdateOffer::hang},
    {"redirected", UpdateOffer::redirected},
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path.string() + ".tmp", std::ios::binary) << text;
  fs::rename(path.string() + ".tmp", path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
  if (dir.empty()) {
    std::cerr << "usage: update_site --dir D\n";
    return 2;
  }
  BlockedStopSignals stop;

  TestCa ca;
  UpdateFeedStandIn site(ca, fs::path(dir) / "site");
  site.serve_feed("no release yet", 404);

  IoThreads io(1);
  http::Router control;
  control.post("/control/offer", [&](http::Request& req) -> boost::asio::awaitable<http::Response> {
    const auto doc = nlohmann::json::parse(req.body, nullptr, false);
    if (!doc.is_object() || !doc.value("offer", nlohmann::json()).is_string())
      co_return http::text(400, "an object with \"offer\" is expected");
    const std::string name = doc["offer"];
    for (const auto& [offer_name, offer] : kOffers) {
      if (name != offer_name) continue;
      site.offer(offer, doc.value("version", std::string("2.2.0")), doc.value("body", std::string("release bytes\n")));
      co_return http::bare(204);
    }
    co_return http::text(400, "unknown offer " + name);
  });
  control.post("/control/resume", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    site.resume_download();
    co_return http::bare(204);
  });
  control.get("/control/requests", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    const nlohmann::json counts = {{"feed", site.feed_requests()}, {"file", site.file_requests()}};
    co_return http::json(200, counts.dump());
  });
  LoopbackHttpServer control_server(io, std::move(control));

  const nlohmann::json endpoints = {
      {"release_feed", {{"base", site.feed_url()}, {"ca_file", site.ca_file()}}},
      {"release_key", site.public_key()},
  };
  write_file(fs::path(dir) / "endpoints.json", endpoints.dump(2));
  write_file(fs::path(dir) / "ports", std::to_string(control_server.port()) + "\n");

  stop.wait();
  control_server.stop();
  return 0;
}
