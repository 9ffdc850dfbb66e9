// Records carried by the transaction propagation messages: the signed
// proposal of one transaction (messages 100, 118 and 120) and the two
// conflict-vote messages (102 request, 103 acknowledgement).
//
// A proposal's signature covers its signing form (Serialize), which binds the
// transaction by its sign key and does not include `Sign`. Two copies of one
// proposal with different `Sign` bytes therefore share a signing hash;
// MessageKey (BLAKE2b-256 of the whole written form, `Sign` included) tells
// them apart and is what the resolver files accepted and failed proposals
// under.
#pragma once

#include <memory>
#include <vector>

#include "ledger/account/account_summary.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo_proof.h"
#include "ledger/store/ledgerproof.h"
#include "network/message.h"
#include "network/msgids.h"
#include "node/txprocess/nodeview/payload.h"
#include "types/HSMT/hsmt.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::node::txprocess::resolver {

using nodeview::PayloadOf;
using types::Address;
using types::Digest;
using types::TxPtr;

// The smallest written refListProof: a 36-byte key and the smallest combined proof.
inline constexpr uint64_t RefListProofMinSize = 52;
// The smallest written transaction, used to bound list counts.
inline constexpr uint64_t VoteReqTxMinSize = 44;

struct AccountRestorationInfo {
  Digest AFHash{};
  ledger::account::SummaryInfo Summary;
  types::MerkleProof AccountProof;

  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct RefListProof {
  types::RefTxInfo Key;
  ledger::store::AddrTxCombinedProof Proof;

  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct MsgProposeTx {
  Address TxOwner{};
  TxPtr Tx;
  types::ShardNum TxShard = 0;
  std::shared_ptr<types::HSMT::JumpLinkProof> JumpLinkProof;
  Address Sender{};
  types::VSign Sign{};
  std::shared_ptr<ledger::recvinfo::TxTimeoutProof> TimeoutProof;
  std::shared_ptr<AccountRestorationInfo> RestoreInfo;
  std::shared_ptr<ledger::TxProofInfo> RefTxProof;
  types::RoundNum RefConfirmedRound = 0;
  std::vector<RefListProof> RefListProofs;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
  // The bytes that Sign covers.
  Result<types::Bytes> Serialize() const;
  // BLAKE2b-256 of the signing form.
  Result<Digest> SignHash() const;
  // BLAKE2b-256 of the whole written form, Sign included.
  Result<Digest> MessageKey() const;
};

QC_MSGS_CONFLICT_INFO(QC_MSG_USING)  // the ids: network/msgids.h

struct MsgConflictVoteReq {
  Address TxOwner{};
  types::TxHeight Height = 0;
  types::ShardNum TxShard = 0;
  types::RoundNum Round = 0;
  std::vector<TxPtr> Txs;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

struct MsgConflictVoteAck {
  Address TxOwner{};
  types::ShardNum TxShard = 0;
  types::RoundNum Round = 0;
  TxPtr Tx;
  uint64_t Seq = 0;
  Address Sender{};
  types::VSign Sign{};

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
  // 72 bytes: owner, shard, round, seq, sender and the voted transaction's sign key.
  Result<types::Bytes> Serialize() const;
};

}  // namespace qc::node::txprocess::resolver
