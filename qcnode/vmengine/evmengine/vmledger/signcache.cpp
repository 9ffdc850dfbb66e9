/*
 * The slow check runs between two short locks, so threads can verify one signature at the same
 * time; the second insert then changes nothing.
 */
#include "vmengine/evmengine/vmledger/signcache.h"

namespace qc::vmengine::evmengine::vmledger {

bool CheckedSigns::Verify(const types::VPublicKey* key, types::ByteView msg, const types::VSign* sig) {
  if (!key || !sig) return false;
  entry e{*sig, *key, types::GetDigest(msg)};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ok_.count(e)) return true;
  }
  if (!types::VerifyByValidationKey(key, msg, sig)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Clearing before the insert keeps the size within max_.
  if (ok_.size() >= max_) ok_.clear();
  ok_.insert(std::move(e));
  return true;
}

size_t CheckedSigns::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ok_.size();
}

}  // namespace qc::vmengine::evmengine::vmledger
