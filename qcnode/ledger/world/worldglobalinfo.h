// The world's global records beside the world round-state chain: evicted
// node hosts (worldevictednodeinfo.h), retired accounts and closed accounts,
// their combined hash that every world round state carries as
// GlobalInfoHash, their pruning and the snapshot that world sync exchanges.
//
// Written forms (big-endian): RetireAccountInfo 36 bytes (Addr 24, Height 4,
// RetireRound 4, RetireShard 4); ClosedAccountInfo 32 bytes (Addr 24,
// ClosedRound 4, TimeoutRound 4); WorldGlobalInfoSnapshot: round 4, then the
// evicted, retire and closed lists, each a Count7 and the records.
//
// Windows of a round r (unsigned 32-bit): a retire record counts at r when
// r-40 (0 for r <= 40) <= RetireRound <= r; a closure is reported while
// ClosedRound < r < TimeoutRound; the prune round of r is r-50 (0 for r <= 50).
//
// Hash at r: all zero when the three lists handed in are empty; otherwise
// B(B(hE || hR) || hC) over the evicted, retire and closed parts, each the
// Merkle reduction of the records that pass its filter (all zero for none).
//
// Every change is written through to its table at once ("evni", "rtai",
// "cai"); write results are reported as bool and not acted on. Pruned
// records leave memory and table together, so they do not come back at the
// next start.
//
// Runs on the node's processing thread; no locks. Lists handed out share the
// evicted and retire records with the maps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/difflist/difflist.h"
#include "ledger/store/worldstorage.h"
#include "ledger/world/worldevictednodeinfo.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::ledger::world {

using types::Address;
using types::ByteReader;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::Writer;

class WorldInfo;
struct WRSCore;

inline constexpr uint64_t RetireAccountInfoSize = 36;
inline constexpr uint64_t ClosedAccountInfoSize = 32;
inline constexpr RoundNum RetireWindowRounds = 40;
inline constexpr RoundNum GlobalInfoPruneRounds = 50;
inline constexpr RoundNum MinClosedAccountRounds = 3;

// RetireAccountInfo (ledger/accounts.h): the retirement record. Order:
// address bytes, then Height ascending; its hash is B(written form).
int compareRetireAccountInfo(const account::RetireAccountInfo& a, const account::RetireAccountInfo& b);
types::Digest calculateRetireAccountInfoHash(const account::RetireAccountInfo& a);

struct ClosedAccountInfo {
  Address Addr{};
  RoundNum ClosedRound = 0;
  RoundNum TimeoutRound = 0;

  Error Write(Writer& w) const { return types::BinaryWrites(w, Addr, ClosedRound, TimeoutRound); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Addr, ClosedRound, TimeoutRound); }
  bool operator==(const ClosedAccountInfo&) const = default;
};

using RetireAccountInfoPtr = std::shared_ptr<account::RetireAccountInfo>;
using WorldEvictedNodeInfos = std::map<Address, EvictedNodeInfoList>;
using WorldRetireAccountInfos = std::map<Address, RetireAccountInfoPtr>;
using ClosedAccountInfos = std::map<Address, ClosedAccountInfo>;

struct WorldGlobalInfoSnapshot {
  RoundNum round = 0;
  EvictedNodeInfoList evictedNodes;
  std::vector<RetireAccountInfoPtr> retireAccts;
  std::vector<ClosedAccountInfo> closedAccts;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  types::Digest CalculateHash(const difflist::DiffList* roundDiff) const;
};

types::Digest calculateRetireAccountsInfoHash(RoundNum r, const std::vector<RetireAccountInfoPtr>& list,
                                              const difflist::DiffList* roundDiff);
types::Digest calculateClosedAccountsInfoHash(RoundNum r, const std::vector<ClosedAccountInfo>& list);
types::Digest calculateGlobalInfoHash(RoundNum r, const EvictedNodeInfoList& evicted,
                                      const std::vector<RetireAccountInfoPtr>& retire,
                                      const difflist::DiffList* roundDiff,
                                      const std::vector<ClosedAccountInfo>& closed);

// Round windows.
RoundNum retireWindowStart(RoundNum r);
RoundNum globalInfoPruneRound(RoundNum r);

class WorldGlobalInfo {
 public:
  void Init(WorldInfo* parent, store::WorldDirectStorage* storage);
  // Loads "evni", "rtai" and "cai" (with storage on); the first error (keys
  // that cannot be listed, a record that does not decode) stops.
  Error readInfo();
  void Prune(RoundNum r);
  types::Digest CalculateHash(RoundNum r, const difflist::DiffList* roundDiff) const;
  std::shared_ptr<WorldGlobalInfoSnapshot> GetSnapshot(RoundNum r) const;
  Error ApplySnapshot(const WorldGlobalInfoSnapshot& s);

  // ---- retired accounts
  Error addRetireAccountInfo(const Address& addr, TxHeight height, RoundNum retireRound, ShardNum retireShard);
  std::vector<RetireAccountInfoPtr> GetRetireAccountInfo(RoundNum r) const;
  Error adjustLedger_ReplaceRetireAccountInfos(RoundNum round, const std::vector<RetireAccountInfoPtr>& list);
  Error readRetireAccountInfo();
  bool storeRetireAccountInfo(const Address& addr);
  bool delRetireAccountInfo(const Address& addr);
  void pruneRetireAccountInfos(RoundNum pruneRound);

  // ---- closed accounts
  // closedRound must be a round every node derives alike from the data (the
  // closing transaction's round), not the node's clock: AddClosedAccountOfTx.
  void AddClosedAccount(const Address& addr, RoundNum closedRound, RoundNum timeoutRound);
  // The closure of addr by its TX_CLOSE_ACCOUNT transaction tx: closed at the
  // transaction's round.
  void AddClosedAccountOfTx(const Address& addr, const types::TxData& tx, RoundNum timeoutRound);
  bool IsClosedAccount(const Address& addr) const { return closedAccountInfos.contains(addr); }
  const ClosedAccountInfo* GetClosedAccount(const Address& addr) const;
  std::vector<ClosedAccountInfo> getClosedAccountInfo(
      const std::function<bool(const Address&, RoundNum, RoundNum)>& check) const;
  void adjustLedger_ReplaceClosedAccountInfo(const std::vector<ClosedAccountInfo>& list);
  Error readClosedAccountInfo();
  bool storeClosedAccountInfo(const Address& addr);
  bool delClosedAccountInfo(const Address& addr);
  void pruneClosedAccountInfos(RoundNum pruneRound);

  // ---- evicted node hosts (worldevictednodeinfo.cpp)
  // False when the host already has an entry of that round or holds the
  // most entries a stored list can carry.
  bool addEvictedNodeInfo(const Address& addr, bool becomeHost, RoundNum evictedRound, ShardNum evictedShard);
  EvictedNodeInfoPtr GetEvictedNodeInfo(const Address& addr, RoundNum round, bool checkRound) const;
  bool IsEvictedAddr(const Address& addr, RoundNum round) const {
    return GetEvictedNodeInfo(addr, round, true) != nullptr;
  }
  EvictedNodeInfoList GetAssignedNodesInfo(const WRSCore& core) const;
  EvictedNodeInfoList GetConfirmingEvictedNodesInfo(RoundNum r) const;
  // Refuses (changing nothing) a list that would leave a host with more
  // entries than a stored list carries.
  Error adjustLedger_ReplaceEvictedNodeInfos(RoundNum round, const EvictedNodeInfoList& list);
  bool UpdateAcceptedRoundOfEvictedNodeInfo(const Address& addr, ShardNum shard, RoundNum round);
  void ResetAssignedInfoAtRound(RoundNum round);
  void pruneEvictedNodeInfos(RoundNum pruneRound);
  Error readEvictedNodeInfo();
  bool storeEvictedNodeInfo(const Address& addr);
  bool delEvictedNodeInfo(const Address& addr);

  // ---- placing the listed hosts (worldevictednodeinfo_assign.cpp)
  // Both place the unplaced entries of round's check rounds in place, store
  // the changed host lists, accept at once the entries placed back in the
  // shard that listed them, and return the others (the hosts that move).
  EvictedNodeInfoList AssignEvictedNodes(RoundNum round, RoundNum addShardRound, const difflist::DiffList& roundDiffs);
  EvictedNodeInfoList AssignBecomeHostNodes(RoundNum round, const difflist::DiffList& roundDiffs);
  // Entries listed at or before their shard's check round, not yet placed,
  // with BecomeHost as asked; in record order.
  EvictedNodeInfoList getUnassignedNodeInfo(RoundNum round, const difflist::DiffList& roundDiffs,
                                            bool becomeHost) const;
  void assignShardToEvictedNode(const EvictedNodeInfoPtr& info, ShardNum shard, RoundNum round);

  WorldInfo* parent = nullptr;
  std::shared_ptr<const int64_t> Tag;  // the node's number, for log lines
  WorldEvictedNodeInfos evictedNodeInfos;
  WorldRetireAccountInfos retireAccountInfos;
  ClosedAccountInfos closedAccountInfos;
  store::WorldDirectStorage* storage = nullptr;

 private:
  int64_t tag() const;
};

}  // namespace qc::ledger::world
