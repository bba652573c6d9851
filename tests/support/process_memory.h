#pragma once
// This test process's resident memory, for tests that bound what a load
// costs the server running inside them.

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace hostdesk::test {

// The address sanitizer keeps freed blocks in quarantine and maps shadow
// memory: resident figures say nothing about the code under test there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentFiguresMeanSomething = false;
#else
inline constexpr bool kResidentFiguresMeanSomething = true;
#endif

// Resident memory now, in bytes (0 when it cannot be read).
inline std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The growth from `before` to now in MiB (0 when memory shrank).
inline double resident_growth_mib(std::uint64_t before) {
  const std::uint64_t now = resident_bytes();
  return now > before ? static_cast<double>(now - before) / (1 << 20) : 0.0;
}

}  // namespace hostdesk::test
