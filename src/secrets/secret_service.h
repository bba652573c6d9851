#pragma once
// The desktop's secret store (the freedesktop Secret Service), reached
// without ever asking the user anything: a locked or missing default
// collection counts as "not available", because an unlock prompt would
// block the calling thread until someone answers it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::secrets {

// The `service` attribute of every item.
inline constexpr std::string_view kServiceAttribute = "CorvanithHostdesk";

// What a lookup found.
struct Lookup {
  std::optional<std::string> value;  // none: no such item
};

// Each call connects (or reuses the process's connection), checks that the
// default collection exists and is unlocked, then acts on the item with the
// attributes service=CorvanithHostdesk, username=`name`. Errors are the
// service's own texts.
Result<void> service_store(std::string_view name, std::string_view value);
Result<Lookup> service_lookup(std::string_view name);
Result<void> service_clear(std::string_view name);

}  // namespace hostdesk::secrets
