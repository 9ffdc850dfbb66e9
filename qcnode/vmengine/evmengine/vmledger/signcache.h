// Signatures one runner has already verified: the (signed bytes' digest,
// key, signature) of every successful check, so a vote that reaches the
// runner several times (in a prevote, in a precommit's justification, in a
// pushed result, in other runners' broadcasts) costs one verification.
// Only successes are kept; a failed check is made again each time. The set
// is bounded: when full it starts over. Safe on any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <tuple>

#include "types/core/digest.h"
#include "types/keys/validationkey.h"

namespace qc::vmengine::evmengine::vmledger {

class CheckedSigns {
 public:
  static constexpr size_t DefaultMaxEntries = 16384;
  explicit CheckedSigns(size_t maxEntries = DefaultMaxEntries) : max_(maxEntries > 0 ? maxEntries : 1) {}

  // VerifyByValidationKey, answered from the set for a signature verified
  // before over the same bytes with the same key.
  bool Verify(const types::VPublicKey* key, types::ByteView msg, const types::VSign* sig);
  size_t Size() const;

 private:
  using entry = std::tuple<types::VSign, types::VPublicKey, types::Digest>;
  size_t max_;
  mutable std::mutex mu_;
  std::set<entry> ok_;
};

}  // namespace qc::vmengine::evmengine::vmledger
