/*
 * Lets a gtest case run itself again inside network namespaces and run helper programs there. The
 * outer process finds no namespace names in its environment, starts the script with its own binary
 * and a filter for the current test, and returns the exit code and log. The inner process finds
 * the names and carries on with the test body.
 */
#include "support/netns.h"

#include <cstdlib>

#include "support/sandbox.h"

namespace hostdesk::test {
namespace fs = std::filesystem;

pid_t spawn_logged(const std::vector<std::string>& argv, const fs::path& log) {
  return spawn_group(argv, {}, &log, &log);
}

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::optional<TestNamespaces> test_namespaces() {
  TestNamespaces ns;
  ns.lan = env_or_empty("HOSTDESK_NETNS_LAN");
  ns.gw = env_or_empty("HOSTDESK_NETNS_GW");
  // Only the LAN and gateway names are required. The others may come back empty, so a test that
  // needs the WAN side has to ask for it in the rerun.
  if (ns.lan.empty() || ns.gw.empty()) return std::nullopt;
  ns.wan = env_or_empty("HOSTDESK_NETNS_WAN");
  ns.lan_if = env_or_empty("HOSTDESK_NETNS_LAN_IF");
  ns.gw_if = env_or_empty("HOSTDESK_NETNS_GW_IF");
  ns.wan_if = env_or_empty("HOSTDESK_NETNS_WAN_IF");
  return ns;
}

std::pair<int, std::string> rerun_current_test_in_namespaces(bool wan, std::chrono::seconds limit) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The full name, as in --gtest_filter=UpnpNetns.Something, keeps the child from running the rest
  // of the suite.
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {std::string(HOSTDESK_SOURCE_DIR) + "/tests/support/netns_run.sh"};
  if (wan) argv.push_back("--wan");
  argv.insert(argv.end(), {self, filter});
  Sandbox box(false);
  const fs::path log = box.path("netns-run.log");
  Child child(spawn_logged(argv, log));
  if (child.pid() < 0) return {1, "could not start netns_run.sh"};
  const auto rc = child.wait(limit);
  // Read ahead of the time-out branch, so both outcomes carry the output.
  const std::string out = Sandbox::read(log);
  if (!rc) {
    child.kill_group();
    return {-1, "timed out after " + std::to_string(limit.count()) + " s:\n" + out};
  }
  return {*rc, out};
}

Child spawn_in(const std::string& ns, const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return Child(spawn_logged(full, log));
}

std::pair<int, std::string> run_in(const std::string& ns, const std::vector<std::string>& argv,
                                   std::chrono::seconds limit) {
  Sandbox box(false);
  const fs::path log = box.path("run.log");
  Child child = spawn_in(ns, argv, log);
  const auto rc = child.wait(limit);
  if (!rc) child.kill_group();
  // A time-out shows only as -1 here, with the output written so far and no message of its own.
  return {rc.value_or(-1), Sandbox::read(log)};
}

}  // namespace hostdesk::test
