/*
 * Turns byte strings into the fixed-size key and signature types through one shared template that
 * checks the length and copies.
 */
#include "types/validationkey.h"

#include <algorithm>

#include "util/strfmt/strfmt.h"

namespace qc::types {

namespace {
// T supplies the required length, so 32 bytes fail for VPublicKey, which needs 33. The content is
// copied as it stands.
template <class T>
Result<T> fixedFromBytes(ByteView b, const char* what) {
  T out{};
  // Must come before the copy, which has no bound of its own on out.
  if (b.size() != out.size())
    return Error::Text(util::strfmt::Sprintf("invalid validation %s size: must be %d", what, out.size()));
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}
}  // namespace

Result<VPublicKey> VPublicKeyFromBytes(ByteView b) { return fixedFromBytes<VPublicKey>(b, "public key"); }
Result<VSecretKey> VSecretKeyFromBytes(ByteView b) { return fixedFromBytes<VSecretKey>(b, "secret key"); }
Result<VSign> VSignatureFromBytes(ByteView b) { return fixedFromBytes<VSign>(b, "signature"); }

}  // namespace qc::types
