// Evicted and become-host nodes and the move-shard events of a shard ledger.
//
// At each new epoch a shard evicts some node hosts: the accounts that just
// became hosts, and a seeded draw among the ordinary vote-credit holders that
// every committee member repeats bit for bit (the generator is
// util/alfg::LaggedFibonacci seeded with the first 8 bytes of the round seed
// hash read little-endian; a uniform integer below n is drawn by rejecting
// the 63-bit outputs at or above the largest multiple of n). Once the world
// has assigned a destination, the ledger answers for every account whether
// it is leaving its shard.
//
// Stored forms (binary codec, integers big-endian):
//   "BHRecord" (etc table)   count (2), then per entry address (24), round (4);
//                            a record of more than 65535 entries is refused
//   EvictionEvent            DestP1 (4), delegatee count (7-bit groups),
//                            24 bytes each
//   move-shard events        'v' + address -> EvictionEvent,
//                            'm' + address -> the emigration transaction
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/roundstate/validatedevents.h"
#include "ledger/store/storageset.h"
#include "ledger/world/splitdata.h"
#include "ledger/world/worldevictednodeinfo.h"
#include "util/alfg/alfg.h"

namespace qc::ledger::world {

using types::Address;
using types::ByteReader;
using types::Digest;
using types::RoundNum;
using types::Writer;

inline constexpr int64_t MAX_RATIO_NODE_TO_EVICT = 20;
inline constexpr int64_t MAX_NUM_NODE_TO_EVICT = 300;
inline int64_t MIN_NUM_NODE_TO_EVICT = 2;
inline constexpr int64_t TARGET_RATIO_STAKE = 25;
inline constexpr int64_t TARGET_RATIO_VC = 25;
inline constexpr int EVICT_TRIAL = 3;
inline constexpr const char* BecomeHostRecordKey = "BHRecord";
inline constexpr uint64_t BecomeHostEntrySize = 28;

// Account address -> round of its become-host transaction.
using bhRecord = std::map<Address, RoundNum>;

Error marshalBecomeHostRecord(Writer& w, const bhRecord& rec);
std::pair<bhRecord, Error> unmarshalBecomeHostRecord(ByteReader& r);

struct AccountMoveShardEvents {
  std::map<Address, types::TxPtr> Emigration;
  std::map<Address, roundstate::EvictionEvent> Eviction;
};

// List 1 followed by the entries of list 2 that list 1 lacks (both sorted).
std::vector<Address> appendUnique(std::vector<Address> l1, const std::vector<Address>& l2);

// A uniform integer in [0, n) from the generator (n > 0).
uint64_t evictUniformBelow(util::alfg::LaggedFibonacci& g, uint64_t n);

// A world round state as the eviction test reads it.
struct EvictWorldRound {
  RoundNum NextRound = 0;
  RoundNum PrevNextRound = 0;
  // The round the state lists for each shard (its RoundDiffs at NextRound),
  // and the base round for shards outside the list.
  std::vector<RoundNum> shardRounds;
  RoundNum baseRound = 0;
  RoundNum RoundOf(ShardNum s) const {
    return s >= 0 && static_cast<size_t>(s) < shardRounds.size() ? shardRounds[static_cast<size_t>(s)] : baseRound;
  }
};

// What the eviction operations need of the world and the rest of the ledger.
class IEvictLedger {
 public:
  virtual ~IEvictLedger() = default;
  virtual int64_t Tag() const = 0;
  virtual ShardNum Shard() const = 0;
  virtual RoundNum WorldRound() const = 0;
  // The world's records of a host, in order of creation (null when none).
  virtual const std::vector<EvictedNodeInfo>* EvictedNodeInfos(const Address& host) const = 0;
  virtual std::optional<EvictWorldRound> LatestWorldRoundState() const = 0;
  virtual std::optional<EvictWorldRound> GetWorldRoundState(RoundNum round) const = 0;
  virtual bool isReliableNodeHostAtPivotRound(const Address& addr, RoundNum round) = 0;
  // The emigration transaction of the account at the round (none).
  virtual types::TxPtr isAccountEmigrating(const account::AccountPtr& account, RoundNum round) = 0;
  // The epoch state's incentive infos, newest first.
  virtual std::vector<std::shared_ptr<const roundstate::IncentiveInfo>> EpochIncentives() const = 0;
};

struct EvictAnswer {
  ShardNum destP1 = 0;  // 0: not evicted
  Address repr{};
  RoundNum settledRound = 0;
};

class EvictedNodes {
 public:
  EvictedNodes(account::Accounts* accounts, store::LedgerStorage* storage, IEvictLedger* ledger)
      : accounts(accounts), storage(storage), ledger(ledger) {}

  std::vector<Address> collectEvictedNodes(const ISplitPivotState& pivot, RoundNum pivotRound, const Digest& seed,
                                           const roundstate::IncentiveInfo& incen);
  std::vector<Address> collectBecomeHostNodes(RoundNum round);
  void AddBecomeHost(const Address& addr, RoundNum round) { becomeHostRecord[addr] = round; }
  void RemoveBecomeHost(const Address& addr) { becomeHostRecord.erase(addr); }
  Error readBecomeHostRecord(int64_t tag);
  bool storeBecomeHostRecord();

  EvictAnswer getAccountEvictInfo(const account::Account& account, RoundNum nextRound);
  EvictAnswer dbgCompareEvict(const account::Account& account, RoundNum nextRound, const EvictAnswer& fresh);
  EvictAnswer isAccountEvicted(const account::Account& account, RoundNum nextRound);
  // (evicted, destination shard); error 37 "no account" for a missing or
  // not-alive account.
  std::tuple<bool, ShardNum, Error> IsAccountEvicted(const Address& addr, RoundNum round);
  types::TxPtr IsAccountEmigrating(const Address& addr, RoundNum nextRound);
  bool ExecuteCallbackWhenAccountIsOutgoing(const Address& addr, RoundNum round,
                                            const std::function<void(const Address&)>& onEmigrating,
                                            const std::function<void(ShardNum)>& onEvicted);
  bool IsAccountOutgoing(const Address& addr, RoundNum round) {
    return ExecuteCallbackWhenAccountIsOutgoing(addr, round, nullptr, nullptr);
  }
  bool IsAccountInEvictList(const Address& addr, RoundNum bottomRound, RoundNum round);

  Error WriteEvictionEventToStorage(const Address& addr, const roundstate::EvictionEvent& ev);
  Error DelEvictionEventFromStorage(const Address& addr);
  Error WriteEmigrationEventToStorage(const Address& addr, const types::TxData& tx);
  Error DelEmigrationEventFromStorage(const Address& addr);
  std::pair<AccountMoveShardEvents, Error> ReadMoveShardEventsFromStorage();

  account::Accounts* accounts;
  store::LedgerStorage* storage;
  IEvictLedger* ledger;
  bhRecord becomeHostRecord;

 private:
  bool hasAccountAlive(const Address& addr, RoundNum round);
};

}  // namespace qc::ledger::world
