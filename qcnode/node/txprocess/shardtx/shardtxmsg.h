// Records of the messages that carry transactions, proofs, timeouts,
// cancellations and VM results between shards (104 to 123 except the
// proposal family and the in-shard requests for missing transactions).
//
// Every reader checks list counts against the bytes left before it
// allocates, so that a peer cannot make it reserve more than it sent.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo_proof.h"
#include "ledger/store/ledgerproof.h"
#include "network/message.h"
#include "network/msgids.h"
#include "node/txprocess/resolver/conflictresolver_msgtable.h"
#include "types/HSMT/hsmt.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"

namespace qc::node::txprocess::shardtx {

// The ids of the resolver's messages this traffic sends and handles: network/msgids.h.
QC_MSGS_CONFLICT_INFO(QC_MSG_USING)
QC_MSGS_CONFLICT_TABLE(QC_MSG_USING)

// The least written size of an address-transaction pair: 24 address bytes
// and a 44-byte transaction header.
inline constexpr uint64_t AddrTxPairMinSize = 68;
// The least written size of a listed contract transaction: a presence byte
// and a 44-byte transaction header (rounded as the list's readers bound it).
inline constexpr uint64_t ContractTxMinSize = 44;

Error WriteAddrTxPairs(types::Writer& w, const std::vector<types::AddrTxPair>& list);
Error ReadAddrTxPairs(types::ByteReader& r, std::vector<types::AddrTxPair>& list);

// The chain of sources of an express transfer, from its direct source out
// to the first source that is not itself an express transfer; empty for any
// other transaction.
struct RefListHolder {
  std::vector<types::AddrTxPair> RefList;

  Error Write(types::Writer& w) const { return WriteAddrTxPairs(w, RefList); }
  Error Read(types::ByteReader& r) { return ReadAddrTxPairs(r, RefList); }
  // Checks the list against the transaction it travels with (texts of the
  // first failing step).
  Error VerifyRefList(const types::TxData& tx) const;
};

// 104: a lead transaction announced to the receiver's shard.
struct MsgNotifyTxToShard {
  types::Address TxOwner{};
  types::ShardNum TxShard = 0;
  types::TxPtr Tx;
  RefListHolder Refs;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 105: a timeout proof for the sender's shard.
struct MsgNotifyTxTimeoutToShard {
  types::Address TxOwner{};
  std::shared_ptr<ledger::recvinfo::TxTimeoutProof> TimeoutProof;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 106 and 107: a transaction of the sender that fell into (or left) a
// conflict. A notice that removes a transfer from a receive list must show
// the conflict: two transactions of the owner at the notified height, both
// signed by the owner (their signatures are checked with the owner's keys),
// or a shard proof that another transaction holds the height. The resolve
// notice carries the winner and a shard proof of it.
struct MsgNotifyConflictToShard {
  types::Address TxOwner{};
  types::TxPtr Tx;
  // The competing transaction of the same height (absent in a resolve
  // notice that carries a proof instead).
  types::TxPtr OtherTx;
  std::shared_ptr<ledger::store::ShardTxProofWithNegativeInfo> Proof;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 108: the proof of the owner's transaction at a height.
struct MsgRequestShardTxProof {
  types::TxKey Key;
  types::RoundNum Round = 0;
  types::Digest TxLink{};

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

struct MsgReplyShardTxProof {
  ledger::store::ShardTxProofWithNegativeInfo Proof;

  Error Marshal(types::Writer& w) const { return Proof.Write(w); }
  Error Unmarshal(types::ByteReader& r) { return Proof.Read(r); }
};

// 109: a lead's proof shared with the own shard.
struct MsgNotifyLeadTxProof {
  types::ShardNum DestShard = 0;
  types::Address TxOwner{};
  types::TxPtr Tx;
  ledger::store::ShardTxProofWithNegativeInfo Proof;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 110: a transaction with its combined proof.
struct MsgNotifyTxWithProofToShard {
  types::Address TxOwner{};
  types::TxPtr Tx;
  ledger::store::AddrTxCombinedProof Proof;
  RefListHolder Refs;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 111: a transfer confirmed inside one shard.
struct MsgNotifyTxConfirmed {
  types::Address Owner{};
  types::TxHeight Height = 0;
  types::Digest Hash{};
  std::vector<types::AddrTxPair> Sources;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 119: a transaction cancelled by a rewind, with the negative proof.
struct MsgNotifyTxCanceledToShard {
  types::Address TxOwner{};
  types::TxPtr Tx;
  ledger::store::ShardTxProofWithNegativeInfo Proof;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 121: a source transaction's shard proof, propagated in the own shard.
struct MsgPropagateShardTxProof {
  types::ShardNum Shard = 0;
  types::Address Addr{};
  types::TxHeight Height = 0;
  types::Digest TxLink{};
  ledger::store::ShardTxProofWithNegativeInfo Proof;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 117: the survey of the sender's shard.
struct MsgRequestVerifyShardTx {
  types::TxKey Key;
  types::Digest Hash2{};

  Error Marshal(types::Writer& w) const { return types::BinaryWrites(w, Key, Hash2); }
  Error Unmarshal(types::ByteReader& r) { return types::BinaryReads(r, Key, Hash2); }
};

struct MsgReplyVerifyShardTx {
  types::Address Sender{};
  types::Digest Hash{};
  types::TxPtr ConflictingTx;
  bool Exist = false;
  types::VSign Sign{};

  // "no tx data" when another transaction is reported but missing.
  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
  // The 57 signed bytes: sender, hash, exist.
  types::Bytes Serialize() const;
};

// 122: a VM result for one of its receivers.
struct MsgNotifyVtxToReceiverShard {
  types::Address Receiver{};
  types::Address Contract{};
  types::Address VmId{};
  types::VtxRec Vtx;
  types::RoundNum ConfirmedRound = 0;
  bool EqualToPreview = false;
  std::shared_ptr<types::MerkleProof> PreviewProof;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 113: the contract's receive-info proof of the caller's transaction.
struct MsgRequestContractRecvInfoProof {
  types::Address Receiver{};
  types::RefTxInfo Ref;

  Error Marshal(types::Writer& w) const { return types::BinaryWrites(w, Receiver, Ref); }
  Error Unmarshal(types::ByteReader& r) { return types::BinaryReads(r, Receiver, Ref); }
};

// 101: a chain of a contract's transactions signed by the proposing node.
struct ContractTxToPropose {
  types::TxPtr Tx;
  std::shared_ptr<types::HSMT::JumpLinkProof> JumpLinkProof;
};

struct MsgProposeContractTxList {
  types::Address TxOwner{};
  std::vector<ContractTxToPropose> Txs;
  types::ShardNum TxShard = 0;
  types::Address Sender{};
  types::VSign Sign{};

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
  // The signed bytes: owner, shard, sender and each transaction's sign key.
  Result<types::Bytes> Serialize() const;
};

// 123: the lead VM result that an activation references.
struct MsgRequestLeadVtx {
  types::Address Receiver{};
  types::RefTxInfo Ref;

  Error Marshal(types::Writer& w) const { return types::BinaryWrites(w, Receiver, Ref); }
  Error Unmarshal(types::ByteReader& r) { return types::BinaryReads(r, Receiver, Ref); }
};

struct MsgReplyLeadVtx {
  types::Address Receiver{};
  types::Address Contract{};
  types::Address VmId{};
  std::shared_ptr<types::VmTxState> Vtx;
  types::RoundNum ConfirmedRound = 0;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

}  // namespace qc::node::txprocess::shardtx
