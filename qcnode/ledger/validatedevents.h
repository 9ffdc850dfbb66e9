// The events a confirmed round state validated beyond the transactions
// themselves, gathered per account over a span of rounds: arrivals and
// departures between shards, bound validation keys, new public keys and
// representatives, evictions of hosts with their guests, stake moves and
// stake locks, contract executions and revocations, VM engine blocks.
//
// The lists are built fresh by each call and owned by the caller; the
// transactions in them are the account chains' own records (shared).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/account_summary.h"
#include "types/address.h"
#include "types/digest.h"
#include "types/flexkey.h"
#include "types/merkle.h"
#include "types/round.h"
#include "types/tx.h"

namespace qc::ledger {

using types::Address;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;

struct ImmigrationEvent {
  RoundNum RoundP1 = 0;  // the round of the arrival plus one; 0 for none
  Address TargetRepr{};
  bool operator==(const ImmigrationEvent&) const = default;
};

// Written (and stored in the move-shard table): DestP1 (4 bytes), the
// delegatee count in 7-bit groups, 24 bytes each (evicted.cpp).
struct EvictionEvent {
  ShardNum DestP1 = 0;  // the destination shard plus one; 0 for none
  std::vector<Address> Delegatee;  // the guests that move with the host
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  bool operator==(const EvictionEvent&) const = default;
};

// One account's events.
struct ValidatedEvents {
  Address Addr{};
  types::TxPtr BoundValidationKey;
  types::TxPtr PublicKey;
  types::TxPtr Representative;
  types::TxPtr Emigration;
  ImmigrationEvent Immigration;
  EvictionEvent Eviction;
};

struct ChangeStakeEvent {
  std::vector<types::TxPtr> Txs;  // newest first
};

struct StakeMoveShardEvent {
  AliveFlagEvent AliveFlag{};
  Digest SummaryHash{};
  Digest GuestHash{};
};

struct AccountStakeEvents {
  std::optional<types::MerkleProof> AddrProof;
  std::map<Address, ChangeStakeEvent> ChangeStakeEvents;  // by VM engine
  std::optional<StakeMoveShardEvent> StakeMoveShardEvents;
};

struct ContractEventLists {
  std::map<Address, std::vector<types::TxPtr>> Execute;
  std::map<Address, std::vector<types::TxPtr>> Revoke;
};

struct VmeBlockEvent {
  Address VmeId{};
  std::vector<types::TxPtr> TxList;
};

struct ValidatedEventList {
  // Index and List hold the same records; List in the order they were made.
  std::map<Address, ValidatedEvents*> Index;
  std::vector<std::unique_ptr<ValidatedEvents>> List;
  std::map<Address, AccountStakeEvents> StakeEvents;
  ContractEventLists ContractEvents;
  std::vector<VmeBlockEvent> VmeBlock;  // ascending VmeId

  ValidatedEventList() = default;
  ValidatedEventList(const ValidatedEventList&) = delete;
  ValidatedEventList& operator=(const ValidatedEventList&) = delete;
  ValidatedEventList(ValidatedEventList&&) = default;
  ValidatedEventList& operator=(ValidatedEventList&&) = default;

  // The account's record, made (and entered in Index and List) on first use.
  ValidatedEvents& Events(const Address& addr);
  // The account's record or none.
  const ValidatedEvents* Find(const Address& addr) const;
};

// Adds the transaction to the engine's VmeBlock entry (made on first use,
// entries kept in engine-address order, transactions in the order added).
void addVmeBlockEvent(ValidatedEventList& list, const Address& vmeId, const types::TxPtr& tx);

struct KeyChangedEvent {
  bool Valid = false;
  types::FlexPublicKey NewKey;
  TxHeight Index = 0;
};

struct AccountOpenedEvent {
  bool Valid = false;
  TxHeight Index = 0;
};

struct RoundEvents {
  KeyChangedEvent KeyChanged;
  AccountOpenedEvent AccountOpened;
};

}  // namespace qc::ledger
