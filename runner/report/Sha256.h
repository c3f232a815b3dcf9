// SHA-256 (FIPS 180-4) of a text: the results page names its inline scripts and styles by their
// digests in its content security policy, so that the browser runs nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace runner {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// "sha256-" and the digest in base64, as a content security policy's source expression takes it.
std::string cspHashSource(std::string_view bytes);

}  // namespace runner
