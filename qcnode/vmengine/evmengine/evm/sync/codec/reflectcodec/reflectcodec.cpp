/*
 * Defines the fixed errors of the sync codec and the helpers that build longer error texts from
 * them. Both length helpers start with the text of the shared limit error, so that phrase appears
 * in every over-limit message.
 */
#include "vmengine/evmengine/evm/sync/codec/reflectcodec/reflectcodec.h"

namespace qc::vmengine::evmengine::evm::sync::codec::reflectcodec {

const Error ErrMaxMarshalSliceLimitExceeded = Error::Text("maximum marshal slice limit exceeded");
const Error errMarshalNil = Error::Text("can't marshal nil pointer or interface");
const Error errUnmarshalNil = Error::Text("can't unmarshal nil");
const Error errExtraSpace = Error::Text("trailing buffer space");

// Only the text of inner is carried over; nested calls stack prefixes from the outside in.
Error Wrap(const char* prefix, const Error& inner) { return Error::Text(std::string(prefix) + ": " + inner.text()); }

// For n = 300000 and limit = 262144 the text ends "slice length, 300000, exceeds maximum length,
// 262144".
Error sliceTooLong(size_t n, uint32_t limit) {
  return Error::Text(util::strfmt::Sprintf("%s; slice length, %d, exceeds maximum length, %d",
                                           ErrMaxMarshalSliceLimitExceeded.text(), n, limit));
}

Error arrayTooLong(size_t n, uint32_t limit) {
  return Error::Text(util::strfmt::Sprintf("%s; array length, %d, exceeds maximum length, %d",
                                           ErrMaxMarshalSliceLimitExceeded.text(), n, limit));
}

}  // namespace qc::vmengine::evmengine::evm::sync::codec::reflectcodec
