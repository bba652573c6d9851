#pragma once
// Cases that need the system's resolver to give chosen answers: a forked
// child with a network namespace of its own (only lo, up) and a private
// mount namespace where scratch files stand over /etc/hosts and
// /etc/resolv.conf. Nothing the child sends can leave the machine, and
// nothing outside the child sees the files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hostdesk::test {

// Forks, sets up the namespaces and the two files in the child, runs `body`
// there and hands back the text it returned; none when the set-up failed,
// `body` returned none or the child did not end normally. As with
// run_in_child, call it before the test starts threads of its own.
std::optional<std::string> run_with_own_resolver(const std::filesystem::path& hosts,
                                                 const std::filesystem::path& resolv_conf,
                                                 const std::function<std::optional<std::string>()>& body);

}  // namespace hostdesk::test
