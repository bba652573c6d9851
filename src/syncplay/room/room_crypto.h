#pragma once
// The digests and random bytes the room logic needs, over OpenSSL EVP.

#include <cstddef>
#include <string>
#include <string_view>

namespace hostdesk::syncplay {

std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// `n` bytes from the cryptographically strong generator.
std::string strong_random_bytes(std::size_t n);
// Equal length and bytes, in time that depends only on the length.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace hostdesk::syncplay
