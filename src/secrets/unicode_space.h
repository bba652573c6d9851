#pragma once

#include <string_view>

namespace hostdesk::secrets {

// `text` without Unicode white space (White_Space property) at either end.
std::string_view trim_space(std::string_view text);

}  // namespace hostdesk::secrets
