// network.xml rebuilding: any old text gives a file that is well-formed for
// the next start, and a second pass over the new text changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jellyfin/netconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hostdesk::jellyfin::netconfig;
  const std::string_view old(reinterpret_cast<const char*>(data), size);
  const auto first = render(old, 8096, 8920);
  const auto second = render(std::string_view(first.text), 8096, 8920);
  if (!second.old_usable || second.text != first.text) std::abort();
  return 0;
}
