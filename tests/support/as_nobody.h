#pragma once
// Permission cases: tests run as root, who reads and writes everything, so a
// check of what an ordinary user meets runs in a child that drops to nobody.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hostdesk::test {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// Forks, drops to nobody in the child, runs `body` there and hands back the
// text it returned; none when the child could not drop its privileges or did
// not end normally. Call it before the test starts threads of its own: only
// the calling thread lives on in the child.
std::optional<std::string> run_as_nobody(const std::function<std::string()>& body);

// Forks, runs `body` in the child and hands back the text it returned;
// none when it returned none or the child did not end normally. The same
// rule on threads holds: only the calling thread lives on in the child.
std::optional<std::string> run_in_child(const std::function<std::optional<std::string>()>& body);

// Gives `path` (and, when it is a folder, everything below it) to nobody.
void give_to_nobody(const std::filesystem::path& path);

}  // namespace hostdesk::test
