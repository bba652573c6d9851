#include "platform/utf8.h"

namespace hostdesk::platform {

namespace {

// What a lead byte announces: the sequence length and the allowed range of
// the second byte (narrower after E0, ED, F0 and F4, which excludes
// overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xbf;
};

bool lead_of(unsigned char c, Lead& lead) {
  if (c < 0x80) {
    lead = {1};
  } else if (c >= 0xc2 && c <= 0xdf) {
    lead = {2};
  } else if (c >= 0xe0 && c <= 0xef) {
    lead = {3, static_cast<unsigned char>(c == 0xe0 ? 0xa0 : 0x80),
            static_cast<unsigned char>(c == 0xed ? 0x9f : 0xbf)};
  } else if (c >= 0xf0 && c <= 0xf4) {
    lead = {4, static_cast<unsigned char>(c == 0xf0 ? 0x90 : 0x80),
            static_cast<unsigned char>(c == 0xf4 ? 0x8f : 0xbf)};
  } else {
    return false;
  }
  return true;
}

// How many bytes at s[i] belong to one sequence: its full length when it is
// valid (`valid` set), else the maximal invalid subpart that one U+FFFD
// replaces (the lead byte and the continuation bytes that still fit).
std::size_t sequence_at(std::string_view s, std::size_t i, bool& valid) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  Lead lead;
  valid = false;
  if (!lead_of(b(i), lead)) return 1;
  if (lead.length == 1) {
    valid = true;
    return 1;
  }
  if (i + 1 >= s.size() || b(i + 1) < lead.lo || b(i + 1) > lead.hi) return 1;
  std::size_t k = 2;
  while (k < lead.length && i + k < s.size() && (b(i + k) & 0xc0) == 0x80) ++k;
  valid = k == lead.length;
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  bool valid = true;
  for (std::size_t i = 0; i < s.size() && valid;) i += sequence_at(s, i, valid);
  return valid;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid bytes are copied in runs, so valid text costs one pass and one copy.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    bool valid = false;
    const std::size_t n = sequence_at(s, i, valid);
    if (!valid) {
      out.append(s, run, i - run);
      out += "\xEF\xBF\xBD";
      run = i + n;
    }
    i += n;
  }
  out.append(s, run, s.size() - run);
  return out;
}

}  // namespace hostdesk::platform
