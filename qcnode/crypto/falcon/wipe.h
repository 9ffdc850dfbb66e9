// Wiping of secret buffers of any element type, for the whole package.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bigint.h"

namespace qc::crypto::falcon {

inline void wipe(void* p, size_t len) { qc::crypto::Wipe({static_cast<uint8_t*>(p), len}); }

}  // namespace qc::crypto::falcon
