// Episode file names and the sort log on any bytes: a name gives an episode
// or nothing, never a crash, and a show it names is never empty and keys the
// same way twice; a text the log reader accepts writes out and reads back
// as the same log.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jellyfin/names.h"
#include "jellyfin/sort_log.h"
#include "platform/utf8.h"

namespace names = hostdesk::jellyfin::names;
namespace sort = hostdesk::jellyfin::sort;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Names reach the parser in display form.
  const std::string name = hostdesk::platform::lossy_utf8(bytes);

  if (const auto parsed = names::parse_episode(name)) {
    if (parsed->show.empty() || parsed->episode > 9999) std::abort();
    const std::string key = names::show_key_of(parsed->show);
    if (key != names::show_key_of(parsed->show)) std::abort();
    if (key.starts_with(' ') || key.ends_with(' ') || key.find("  ") != std::string::npos) std::abort();
  }
  (void)names::show_key_of(name);
  (void)names::strip_extension(name);

  if (const auto log = sort::parse_sort_log(bytes)) {
    const auto text = sort::sort_log_json(*log);
    if (!text) std::abort();  // everything read was valid UTF-8
    const auto again = sort::parse_sort_log(*text);
    if (!again || *again != *log) std::abort();
  }
  return 0;
}
