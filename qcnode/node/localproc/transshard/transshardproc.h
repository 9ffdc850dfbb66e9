// Room node/localproc/transshard (this header): it includes no other part of
// node/localproc and owns no state; the local context's handlers
// (transshardproc*.cpp) fill, send and apply these records. The records are
// plain values and the checks read only their arguments, on any thread.
//
// Accounts and nodes that move between shards: the two parts of a moving
// account (its confirmed state with proofs against the source shard's round
// state, and what happened to it from the move round on), the messages that
// carry them to the destination shard (304 to 307), and the messages that
// hand an account's receive lists (311) and monitoring list (312) to its new
// shard.
//
// Written forms (binary codec, integers big-endian, optional values behind a
// presence byte, lists behind a count in 7-bit groups):
//   confirmed part    addr (24), aliveflag (u32, 1), summary (opt), guests
//                     (opt), txs, addrProof, recvInfos, recvListProof (opt)
//   unconfirmed part  addr (24), txs, recvInfos, montList, refTxList,
//                     timeoutProof
//   304 / 305         round (u32), srcShard (i32), destShard (i32), part
//   306 / 307         round, srcShard, destShard, list of parts
//   311               addr, aliveflag, round, srcShard, destShard, recvInfos,
//                     recvListProof (opt)
//   312               addr, round, srcShard, destShard, montInfos
//   answer to 312     success (1)
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ledger/account/account_summary.h"
#include "ledger/account/guesthistory.h"
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo_proof.h"
#include "ledger/recvinfo/recvinfoexchange.h"
#include "network/message.h"
#include "types/core/address.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"

namespace qc::node::localproc::transshard {

// Smallest written forms of the list elements, for the count checks of the
// readers.
inline constexpr uint64_t MoveTxMinSize = 44;
inline constexpr uint64_t MoveTxProofInfoMinSize = 76;
inline constexpr uint64_t MoveExpressRefMinSize = 90;
inline constexpr uint64_t MoveTimeoutProofMinSize = 85;
inline constexpr uint64_t MoveAccountMinSize = 24;

struct ConfirmedAccountMoveData {
  types::Address addr{};
  ledger::account::AliveFlagEvent aliveflag{0, 0};  // all zero without an alive flag
  std::shared_ptr<ledger::account::SummaryInfo> summary;
  ledger::account::GuestsHolderPtr guests;
  std::vector<types::TxPtr> txs;
  types::MerkleProof addrProof;
  ledger::recvinfo::AccountRecvList recvInfos;
  std::optional<ledger::recvinfo::AccountRecvListProof> recvListProof;

  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct UnconfirmedAccountMoveData {
  types::Address addr{};
  std::vector<types::TxPtr> txs;
  ledger::recvinfo::AccountRecvList recvInfos;
  ledger::TxProofInfos montList;
  std::vector<ledger::ExpressTxRefInfoPtr> refTxList;  // ascending by key
  std::vector<ledger::recvinfo::TxTimeoutProof> timeoutProof;

  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct msgConfirmedAccountEnterShard final : network::IMarshal {
  types::RoundNum round = 0;
  types::ShardNum srcShard = 0;
  types::ShardNum destShard = 0;
  ConfirmedAccountMoveData moveData;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgUnconfirmedAccountEnterShard final : network::IMarshal {
  types::RoundNum round = 0;
  types::ShardNum srcShard = 0;
  types::ShardNum destShard = 0;
  UnconfirmedAccountMoveData moveData;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// The moved host first, then the accounts that delegate to it.
struct msgConfirmedNodeEnterShard final : network::IMarshal {
  types::RoundNum round = 0;
  types::ShardNum srcShard = 0;
  types::ShardNum destShard = 0;
  std::vector<ConfirmedAccountMoveData> accounts;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgUnconfirmedNodeEnterShard final : network::IMarshal {
  types::RoundNum round = 0;
  types::ShardNum srcShard = 0;
  types::ShardNum destShard = 0;
  std::vector<UnconfirmedAccountMoveData> accounts;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgNotifyUpdateRecvList final : network::IMarshal {
  types::Address addr{};
  ledger::account::AliveFlagEvent aliveflag{0, 0};
  types::RoundNum round = 0;
  types::ShardNum srcShard = 0;
  types::ShardNum destShard = 0;
  ledger::recvinfo::AccountRecvList recvInfos;
  std::optional<ledger::recvinfo::AccountRecvListProof> recvListProof;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgNotifyUpdateMontList final : network::IMarshal {
  types::Address addr{};
  types::RoundNum round = 0;
  types::ShardNum srcShard = 0;
  types::ShardNum destShard = 0;
  ledger::TxProofInfos montInfos;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReplyUpdateMontList final : network::IMarshal {
  bool success = false;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// Whether an alive flag marks the account settled in shard s (state 6 in
// any shard; 4 unless s is the last of total shards; 5 only in the last).
bool IsSettledAliveFlag(const ledger::account::AliveFlagEvent& af, types::ShardNum s, types::ShardNum total);

// The receive-list check of an arriving account: with a proof, the list must
// fold to recvHash, the receive hash of the source round state; without one
// the list must be empty (hash to the blank digest over the source rounds),
// settled or not, since nothing else ties it to the source shard.
// "recv list proof failed", "recv info invalid".
Error CheckArrivingRecvList(const ledger::recvinfo::AccountRecvList& list,
                            const std::optional<ledger::recvinfo::AccountRecvListProof>& proof, const types::Digest& recvHash,
                            types::RoundNum confirmedRound, types::RoundNum sourceRound);

}  // namespace qc::node::localproc::transshard
