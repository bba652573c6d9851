#pragma once
// Gateways for the UPnP tests that run inside their own network namespaces
// (support/netns.h): the stand-in router program and the real miniupnpd,
// each started in the gateway namespace and stopped with the fixture.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/upnp/discovery.h"
#include "platform/http/client.h"
#include "support/http_test_server.h"
#include "support/netns.h"
#include "support/sandbox.h"

namespace hostdesk::test {

// The stand-in router (tests/net/igd_gateway_main.cpp) in the gateway namespace.
class NetnsStandIn {
 public:
  // `program`: the igd_gateway executable.
  NetnsStandIn(const TestNamespaces& ns, const std::string& program);
  bool ok() const { return soap_port_ != 0; }
  std::string location() const;
  std::string control(const std::string& method, const std::string& path, const std::string& body = "");
  nlohmann::json get(const std::string& path) { return nlohmann::json::parse(control("GET", path)); }
  void post(const std::string& path, const nlohmann::json& body) { control("POST", path, body.dump()); }

 private:
  Sandbox box_{false};
  Child child_;
  std::uint16_t soap_port_ = 0;
  std::uint16_t control_port_ = 0;
  std::shared_ptr<platform::http::Client> client_;
};

// miniupnpd in the gateway namespace, its WAN side on `ext_if`.
class NetnsMiniupnpd {
 public:
  NetnsMiniupnpd(const TestNamespaces& ns, const std::string& ext_if);
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string log() const { return Sandbox::read(box_.path("miniupnpd.log")); }

 private:
  Sandbox box_{false};
  Child child_;
  bool ok_ = false;
  std::string error_;
};

// Discovery options for the LAN namespace: its adapters and a short window.
net::upnp::DiscoveryOptions netns_discovery(
    std::chrono::milliseconds window = std::chrono::milliseconds(1500));

}  // namespace hostdesk::test
