#pragma once
// Text encodings of bytes. Decoders are strict: they accept only the
// canonical form (no white space, no stray characters, "=" padding exactly
// where standard base64 needs it, zero unused bits) and fail with a short
// text otherwise. Trim input first where white space is allowed.

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace hostdesk::platform {

// Standard alphabet with "=" padding.
std::string base64_encode(ByteView data);
inline std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }
Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding, as JOSE uses it. The decoder
// rejects padding.
std::string base64url_encode(ByteView data);
inline std::string base64url_encode(std::string_view data) { return base64url_encode(as_bytes(data)); }
Result<Bytes> base64url_decode(std::string_view text);

std::string hex_encode(ByteView data);        // lower case
std::string hex_encode_upper(ByteView data);  // upper case
// Either case.
Result<Bytes> hex_decode(std::string_view text);

}  // namespace hostdesk::platform
