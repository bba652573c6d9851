#pragma once
// How many handlers the calling thread has run to their end on one of the
// runtime's connection contexts (runtime.h), 0 on any other thread. Such a
// thread takes socket readiness from the kernel only between handlers, so
// while this count is unchanged none was taken since: a socket found empty
// earlier in the same handler is still known to be empty, and any readiness
// that came meanwhile is still waiting in the kernel for the next wait.

#include <cstdint>

namespace hostdesk::platform {

std::uint64_t connection_turn();

}  // namespace hostdesk::platform
