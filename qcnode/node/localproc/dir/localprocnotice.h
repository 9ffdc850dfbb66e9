// Directory notices: message 300, a fact about an account (its keys, the
// shard it works in) sent from the account's shard to its home shard with
// Merkle proofs tied to a validated round state of the sender, and message
// 301, the home shard's word to every shard after it applied a change.
//
// Every notice that changes the directory is proven against a validated
// round state: a key record by the sender's state of its round, a working
// shard by the state of the shard that vouches for it at the change round
// (the new shard itself for reason 1, the sender or the split parent for a
// split, the sender for the others). A notice whose state has not arrived
// waits (error 58); one that cannot be proven is refused and changes
// nothing.
//
// Written forms (binary codec, integers big-endian, optional values behind
// a presence byte, transactions in their stored form):
//   300  addr (24), shardType (1), has txPkey, has txVpkey, has txRepr
//        (1 each), checkShard (i32), guestHash (32), shardInfo (opt: i32,
//        u32), addrProof (opt), aliveFlag (opt: u32, 1), summary (opt),
//        [txPkey] pkProof (opt), [txVpkey] vpkProof (opt), [txRepr]
//        reprProof (opt), keyInfo (opt)
//   301  addr (24), round (4), proofRound (4), shardInfo (opt: i32, u32),
//        proof (opt), keyInfo
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ledger/account/account_summary.h"
#include "ledger/directory/directoryentry.h"
#include "network/message.h"
#include "types/core/address.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"

namespace qc::node::localproc::dir {

using UpdateShardReason = int8_t;
inline constexpr UpdateShardReason USR_KeysOnly = 0;
inline constexpr UpdateShardReason USR_WorksInSender = 1;
inline constexpr UpdateShardReason USR_LeavesToRepresentative = 2;
inline constexpr UpdateShardReason USR_LeavesWithGroup = 3;
inline constexpr UpdateShardReason USR_PlacedBySplit = 4;
inline constexpr UpdateShardReason USR_Enabled = 5;
inline bool IsLeaving(UpdateShardReason r) { return r == USR_LeavesToRepresentative || r == USR_LeavesWithGroup; }

struct msgNotifyAccountDirectory final : network::IMarshal {
  types::Address addr{};
  UpdateShardReason shardType = 0;
  std::optional<ledger::directory::ShardRoundPair> shardInfo;
  std::optional<types::MerkleProof> addrProof;
  std::optional<ledger::account::AliveFlagEvent> aliveFlag;
  types::Digest guestHash{};
  std::shared_ptr<ledger::account::SummaryInfo> summary;
  types::TxPtr txPkey;
  std::optional<types::MerkleProof> pkProof;
  types::TxPtr txVpkey;
  std::optional<types::MerkleProof> vpkProof;
  types::TxPtr txRepr;
  std::optional<types::MerkleProof> reprProof;
  types::ShardNum checkShard = 0;
  std::optional<ledger::directory::AccountDirKeyInfo> keyInfo;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgNotifyAccountDirectoryUpdate final : network::IMarshal {
  types::Address addr{};
  std::optional<ledger::directory::ShardRoundPair> shardInfo;
  types::RoundNum round = 0;
  ledger::directory::AccountDirKeyInfo keyInfo;
  std::optional<types::MerkleProof> proof;
  types::RoundNum proofRound = 0;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// The leaf check value of an account next to its address in the account
// trie: S(S(A, G), M) of the alive-flag hash, the guest hash and the summary
// hash as it stood at keyRound.
types::Digest AccountLeafCheckValue(const ledger::account::AliveFlagEvent* aliveFlag, const types::Digest& guestHash,
                                    const ledger::account::SummaryInfo* summary, types::RoundNum keyRound);

// An address as the leaf of the account trie: its bytes extended with zeros.
types::Digest AddressLeaf(const types::Address& a);

}  // namespace qc::node::localproc::dir
