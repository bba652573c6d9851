#pragma once
// Network namespaces for tests that speak SSDP and UPnP: a LAN namespace
// where the test itself runs and a gateway namespace (and optionally a WAN
// namespace behind it), made by tests/support/netns_run.sh and removed at
// every exit. No datagram of such a test leaves them.
//
//   TEST(UpnpNetns, Something) {
//     HOSTDESK_IN_TEST_NAMESPACES(false);   // re-runs this test inside them
//     ... ip netns exec GW ...: spawn_in(ns->gw, {...}) ...
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop_session.h"

namespace hostdesk::test {

struct TestNamespaces {
  static constexpr const char* kLanIp = "10.77.0.2";
  static constexpr const char* kGatewayIp = "10.77.0.1";
  static constexpr const char* kGatewayWanIp = "11.22.33.44";
  std::string lan, gw, wan;           // namespace names
  std::string lan_if, gw_if, wan_if;  // the gateway-side WAN link in `wan_if`
};

// The namespaces this process runs in, when netns_run.sh started it.
std::optional<TestNamespaces> test_namespaces();

// Runs the current test again through netns_run.sh (with a WAN namespace
// when asked), bounded; the exit code (-1 on time-out) and its output.
std::pair<int, std::string> rerun_current_test_in_namespaces(
    bool wan, std::chrono::seconds limit = std::chrono::seconds(180));

// Starts a program in a process group of its own, its output to `log`; -1
// when it could not be started.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Starts a program in a namespace (`ip netns exec NS ...`), its output to `log`.
Child spawn_in(const std::string& ns, const std::vector<std::string>& argv, const std::filesystem::path& log);
// Runs a program in a namespace to its end (bounded): exit code and output.
std::pair<int, std::string> run_in(const std::string& ns, const std::vector<std::string>& argv,
                                   std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace hostdesk::test

// Inside the namespaces: carries on. Outside: runs this test inside them
// and passes or fails with its outcome (a failure to make them fails too).
#define HOSTDESK_IN_TEST_NAMESPACES(wan)                                                            \
  do {                                                                                              \
    if (!::hostdesk::test::test_namespaces()) {                                                     \
      const auto [netns_rc_, netns_out_] = ::hostdesk::test::rerun_current_test_in_namespaces(wan); \
      ASSERT_EQ(netns_rc_, 0) << netns_out_;                                                        \
      return;                                                                                       \
    }                                                                                               \
  } while (false)
