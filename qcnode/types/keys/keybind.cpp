/*
 * Builds, checks, writes and hashes the bind between a node key and an account's master key.
 * MakeKeyBindInfo and VerifyKeyBindInfo apply the same two tests, the first with an error text for
 * each, the second with one yes or no. CalculateHash hashes what Write produces, so a change of
 * the wire form changes every hash and proof as well.
 */
#include "types/keys/keybind.h"

#include "types/keys/validationkey.h"

namespace qc::types::inline keys {

namespace {
Bytes boundMessage(const FlexPublicKey* pkey) { return pkey ? pkey->ToBytes() : Bytes(); }
}  // namespace

Error KeyBindInfo::Write(Writer& w) const {
  if (Error err = Mpkey.Write(w)) return err;
  return Sign.Write(w);
}

Error KeyBindInfo::Read(ByteReader& r) {
  if (Error err = Mpkey.Read(r)) return err;
  return Sign.Read(r);
}

Digest KeyBindInfo::CalculateHash() const {
  Buffer b;
  (void)Write(b);  // a memory buffer does not fail
  return GetDigest(b.View());
}

ShortDigest KeyBindInfo::GetProof(int n) const {
  Digest h = CalculateHash();
  // Only byte 0 moves, without a carry: 0xfe with n = 3 gives 0x01, and n = 259 gives the same
  // proof as n = 3.
  h[0] = static_cast<uint8_t>(h[0] + static_cast<uint8_t>(n & 0xff));
  return h.GetShortDigest();
}

ShortDigest KeyBindInfo::GetProof(const KeyBindInfo* k, int n) { return k ? k->GetProof(n) : BlankShortDigest; }

Result<KeyBindInfo> MakeKeyBindInfo(const Address& addr, const FlexPublicKey* pkey, const FlexPublicKey& mpk,
                                    const FlexSignature& msign) {
  if (!addr.IsCompatibleToMPkey(&mpk)) return Error::Text("invalid master public key");
  if (!VerifyByMasterKey(&mpk, boundMessage(pkey), &msign))
    return Error::Text("master secret key & master public key is not compatible");
  return KeyBindInfo{mpk, msign};
}

bool VerifyKeyBindInfo(const Address& addr, const FlexPublicKey* pkey, const KeyBindInfo& info) {
  return addr.IsCompatibleToMPkey(&info.Mpkey) && VerifyByMasterKey(&info.Mpkey, boundMessage(pkey), &info.Sign);
}

}  // namespace qc::types::keys
