// The process-wide source of secure random bytes and the reader interface
// that key generation and signing take their randomness from.
//
// IReader is a byte source: Read fills as much of the buffer as it can and
// returns the count together with the source's error. Reader() is the one
// process-wide instance over the operating system's secure generator
// (getrandom(2)); each of its reads fills the whole buffer under one
// process-wide mutex, so it may be called from any thread. ReadFull reads a
// buffer completely from any reader or reports why it could not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/cerrors/error.h"

namespace qc::crypto::rand {

class IReader {
 public:
  virtual ~IReader() = default;
  // Writes up to buf.size() bytes; returns the count written. err is set when
  // the source failed or has no more bytes.
  virtual size_t Read(std::span<uint8_t> buf, Error& err) = 0;
};

// The process-wide secure reader; installed at start and never replaced.
IReader& Reader();

// Fills buf completely from r. A source that ends early gives
// "unexpected EOF" (or its own error when it reported one).
Error ReadFull(IReader& r, std::span<uint8_t> buf);

}  // namespace qc::crypto::rand
