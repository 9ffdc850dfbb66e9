#include "crypto/hashreg/hashreg.h"

namespace qc::crypto::hashreg {

namespace {
// Constant-initialised, so registrations from any static initialiser find it ready.
Constructor table[maxHash] = {};
}  // namespace

bool RegisterHash(HashID id, Constructor ctor) {
  if (id == 0 || id >= maxHash) return false;
  table[id] = ctor;
  return true;
}

bool Available(HashID id) { return id > 0 && id < maxHash && table[id] != nullptr; }

std::unique_ptr<Hash> New(HashID id) {
  if (!Available(id)) return nullptr;
  return table[id]();
}

}  // namespace qc::crypto::hashreg
