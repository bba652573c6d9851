#include "logging/peer_text.h"

namespace hostdesk::log {

std::string peer_text(std::string_view text) {
  if (text.size() <= kMaxPeerTextChars) return std::string(text);
  std::size_t chars = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (chars == kMaxPeerTextChars) break;
    ++chars;
  }
  return std::string(text.substr(0, end));
}

}  // namespace hostdesk::log
