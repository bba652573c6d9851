/*
 * Runs a test body in a forked child whose network and mounts are cut off from the rest of the
 * system. The set-up steps run in a fixed order and stop at the first failure, in which case the
 * body is not run.
 */
#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/as_nobody.h"

namespace hostdesk::test {

namespace {

bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    // Adds IFF_UP to the flags just read, so the others keep their values.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

bool bind_over(const std::filesystem::path& file, const char* target) {
  return ::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

std::optional<std::string> run_with_own_resolver(const std::filesystem::path& hosts,
                                                 const std::filesystem::path& resolv_conf,
                                                 const std::function<std::optional<std::string>()>& body) {
  return run_in_child([&]() -> std::optional<std::string> {
    // A new network namespace starts with lo down. The mounts are made private before the two bind
    // mounts, which could otherwise spread to the parent's namespace.
    const bool ready = ::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 &&
                       ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && loopback_up() &&
                       bind_over(hosts, "/etc/hosts") && bind_over(resolv_conf, "/etc/resolv.conf");
    if (!ready) return std::nullopt;
    return body();
  });
}

}  // namespace hostdesk::test
