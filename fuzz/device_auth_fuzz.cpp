// Feeds arbitrary bytes to what a device sends in its handshake answer: the
// base64 key and signature texts. The first byte splits the input in two.
// Whatever verifies must give a fingerprint of the decoded key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logging/console.h"
#include "syncplay/devices/devices_crypto.h"
#include "syncplay/devices/devices_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    hostdesk::logging::set_console_fd(-1);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (text.size() + 1);
  namespace d = hostdesk::syncplay::devices;
  if (auto decoded = d::decode_base64_strict(text)) {
    if (d::encode_base64(*decoded) != d::trim_white_space(text)) std::abort();
  }
  auto verified = d::verify_device_signature(text.substr(0, split), text.substr(split), "server", "nonce");
  if (verified && verified->fingerprint != d::fingerprint(verified->spki_der)) std::abort();
  return 0;
}
