// The become-guest request (message 452) and the requester proof that the
// holder embeds in the become-guest transaction. The node that wants to take
// an account in (the requester; its host becomes the account's target) sends
// its host's directory entry with a Merkle proof and two validation
// signatures of its host.
//
// Written forms (binary codec, integers big-endian):
//   form A, the message payload (MsgRequestCreateBecomeGuest::Marshal):
//     addr (24), round (u32), target (24), hostWorkingShard (i32),
//     hostWorkingShardRound (u32), dirProofRound (u32), reqSign (64),
//     presence byte + signature, presence byte + hostKeyInfo, presence byte +
//     dirProof, signedHeight (i32), sign (64)
//   form B, what `sign` signs (MsgRequestCreateBecomeGuest::Serialize): form A
//     without signedHeight and sign, so the height may be set after signing
//   form C, what `reqSign` signs (MsgRequestCreateBecomeGuestForProof::
//     Serialize): addr, round, target, then hostKeyInfo when present (no
//     presence byte); its BLAKE2b-256 is the transaction's RequesterProofHash
//   form D, the transaction's RequesterProof (MsgRequestCreateBecomeGuestForProof::
//     Marshal): addr, round, target, hostWorkingShard, hostWorkingShardRound,
//     presence byte of hostKeyInfo, presence byte of dirProof, dirProofRound,
//     reqSign (64), hostKeyInfo when flagged, dirProof when flagged; no
//     signature, signedHeight or sign
//
// Both signatures are validation signatures of the requester's host and are
// verified with the target's validation public key.
#pragma once

#include <optional>
#include <string>

#include "ledger/directory/directoryentry.h"
#include "network/message.h"
#include "network/msgids.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::node::txprocess::guest {

QC_MSGS_CREATE_TX(QC_MSG_USING)  // the ids: network/msgids.h

// The fields shared by the request and its proof forms.
struct BecomeGuestRequestFields {
  types::Address Addr{};
  types::TxRoundNum Round = 0;
  types::Address Target{};
  std::optional<types::FlexSignature> Signature;
  types::ShardNum HostWorkingShard = 0;
  types::RoundNum HostWorkingShardRound = 0;
  std::optional<ledger::directory::AccountDirKeyInfo> HostKeyInfo;
  std::optional<types::MerkleProof> DirProof;
  types::RoundNum DirProofRound = 0;
  types::VSign ReqSign{};
  types::TxHeight SignedHeight = 0;
  types::VSign Sign{};
};

// The proof view of a request: forms C and D.
struct MsgRequestCreateBecomeGuestForProof : BecomeGuestRequestFields {
  MsgRequestCreateBecomeGuestForProof() = default;
  explicit MsgRequestCreateBecomeGuestForProof(const BecomeGuestRequestFields& f) : BecomeGuestRequestFields(f) {}

  // Form C; empty when writing fails.
  types::Bytes Serialize() const;
  // Form D.
  Error Marshal(types::Writer& w) const;
  // Form D; fails on any short field. Signature, SignedHeight and Sign are
  // cleared.
  Error Unmarshal(types::ByteReader& r);
  // BLAKE2b-256 of form C.
  types::Digest ProofHash() const { return types::GetDigest(Serialize()); }
  // Whether reqSign is a signature of form C by `pk`.
  bool VerifyReqSign(const types::VPublicKey& pk) const;
};

// The request of message 452: forms A and B.
struct MsgRequestCreateBecomeGuest : BecomeGuestRequestFields {
  // Form B; empty when writing fails.
  types::Bytes Serialize() const;
  // Form A.
  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);

  MsgRequestCreateBecomeGuestForProof Proof() const { return MsgRequestCreateBecomeGuestForProof(*this); }
  // Signs form C into ReqSign, then form B (which holds ReqSign) into Sign.
  Error SignWith(const types::VSecretKey* sk);
  // Whether Sign is a signature of form B by `pk`.
  bool VerifySign(const types::VPublicKey& pk) const;
};

}  // namespace qc::node::txprocess::guest
