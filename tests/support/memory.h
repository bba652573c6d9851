#pragma once
// The process's peak resident memory, for tests that show a server's memory
// does not grow with what a client sends.

#include <sys/resource.h>

namespace hostdesk::test {

// The highest resident set size of this process so far, in KiB.
inline long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The address sanitizer keeps freed blocks in quarantine and maps shadow
// memory, so peak RSS says little about a server there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryFiguresMeanSomething = false;
#else
inline constexpr bool kMemoryFiguresMeanSomething = true;
#endif

}  // namespace hostdesk::test
