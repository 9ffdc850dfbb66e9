// A Deflate64 ("enhanced deflate", ZIP method 9) decoder: Deflate with a
// 64 KiB window, length code 285 carrying 16 extra bits (lengths 3 to
// 65538) and distance codes 30 and 31. Also decodes plain Deflate when told.
// Input comes from a pull function, output goes to a push function, so
// memory stays bounded whatever the sizes. One decoder per stream; not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/outcome.h"

namespace velt::download {

// Fills `buf` with up to `cap` bytes; returns the count (0 at end of input),
// or a negative number on a read error.
using PullFn = std::function<long(uint8_t* buf, size_t cap)>;
// Takes decoded bytes; a failure stops decoding with its text.
using PushFn = std::function<Status(const uint8_t* data, size_t n)>;

// Decodes one raw stream (no zlib or gzip framing) up to its final block.
Status inflate_raw(const PullFn& pull, const PushFn& push, bool deflate64);

// The memory one decoder takes (window, buffers and tables), whatever the input.
size_t inflate_memory();

}  // namespace velt::download
