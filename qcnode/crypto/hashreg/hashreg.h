// The process-wide table of hash constructors by standard identifier.
//
// A hash package registers its constructors while the program starts (from a
// static initialiser in the same file as the constructors, so a program that
// links the package has them); any component can then make such a hash by
// identifier with New. Writes happen only during start-up, before any hash
// is made; afterwards the table is only read and may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::crypto::hashreg {

// The standard hash interface: absorb with Write, take the digest with Sum
// (appended to `in`; the hash itself is unchanged and may take more input).
// One instance serves one task at a time.
class Hash {
 public:
  virtual ~Hash() = default;
  virtual qc::Error Write(std::span<const uint8_t> p) = 0;
  virtual std::vector<uint8_t> Sum(std::span<const uint8_t> in) const = 0;
  virtual void Reset() = 0;
  virtual int Size() const = 0;
  virtual int BlockSize() const = 0;
};

// Identifiers of the registry's entries.
enum HashID : unsigned {
  SHA3_224 = 10,
  SHA3_256 = 11,
  SHA3_384 = 12,
  SHA3_512 = 13,
  BLAKE2b_256 = 17,
  BLAKE2b_384 = 18,
  BLAKE2b_512 = 19,
  maxHash = 20,
};

using Constructor = std::unique_ptr<Hash> (*)();

// Stores the constructor of an identifier (start-up only). Returns false for
// an identifier outside the table.
bool RegisterHash(HashID id, Constructor ctor);
// True when a constructor is registered for the identifier.
bool Available(HashID id);
// A new hash of the identifier; empty when none is registered.
std::unique_ptr<Hash> New(HashID id);

}  // namespace qc::crypto::hashreg
