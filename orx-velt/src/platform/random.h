// Random sources of the desktop program.
//
// secure_random: the operating system's cryptographically secure source
// (getrandom), for key material, salts and nonces; it fails only when the
// system cannot deliver bytes. random_u32: a per-thread general-purpose
// generator for names that only need to differ (no security role).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/outcome.h"

namespace velt::platform {

Status secure_random(uint8_t* out, size_t n);
uint32_t random_u32();

}  // namespace velt::platform
