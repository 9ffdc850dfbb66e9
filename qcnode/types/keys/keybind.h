// Key binds: an account's master key signs its node public key, and the pair
// (master public key, signature) travels with open-account and key-change
// transactions and is stored by the nodes that hold the account.
//
// Wire form: the master key in its flexible wire form, then the signature in
// its flexible wire form (a blank value is its algorithm byte 0 alone). The
// bound message is the node public key's byte form (a missing node key gives
// the empty message). Plain values; any thread.
#pragma once

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "util/cerrors/error.h"

namespace qc::types::inline keys {

struct KeyBindInfo {
  FlexPublicKey Mpkey;  // the account's master public key
  FlexSignature Sign;   // the master key's signature over the node public key

  // BLAKE2b-256 of the wire form.
  Digest CalculateHash() const;
  // The hash with the low 8 bits of n added to byte 0 (mod 256), cut to 8
  // bytes; the proof two nodes compare when an account changes hands.
  ShortDigest GetProof(int n) const;
  // BlankShortDigest for a missing bind.
  static ShortDigest GetProof(const KeyBindInfo* k, int n);
  Error Write(Writer& w) const;
  // The master key, then the signature; the first error stops.
  Error Read(ByteReader& r);
};

// "invalid master public key" when the address does not come from mpk;
// "master secret key & master public key is not compatible" when msign is
// not mpk's signature over the node key.
Result<KeyBindInfo> MakeKeyBindInfo(const Address& addr, const FlexPublicKey* pkey, const FlexPublicKey& mpk,
                                    const FlexSignature& msign);
// True exactly when the address comes from the bind's master key and its
// signature over the node key holds.
bool VerifyKeyBindInfo(const Address& addr, const FlexPublicKey* pkey, const KeyBindInfo& info);

}  // namespace qc::types::keys
