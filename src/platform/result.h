#pragma once
// Failures travel as std::expected with the user-facing text as the error.

#include <expected>
#include <string>

namespace hostdesk {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for an error value: `return fail("Port must be ...");`
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace hostdesk
