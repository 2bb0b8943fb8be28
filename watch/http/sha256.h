#pragma once
// SHA-256 (FIPS 180-4), for the [Http] token: the configuration may hold
// only the token's hash, and a presented token is hashed and compared with
// it. Small and ours: the Windows builds have no library that offers it.
#include <string>
#include <string_view>

namespace tillwire::http {

// The SHA-256 of data as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Whether a and b are the same, in a time that depends only on their length:
// a caller guessing a secret learns nothing from how soon a mismatch is
// seen. Strings of different lengths are never the same.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace tillwire::http
