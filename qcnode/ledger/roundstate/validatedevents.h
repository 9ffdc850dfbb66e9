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

#include "ledger/account/account_summary.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/tx/tx.h"

namespace qc::ledger::roundstate {

using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;

struct ImmigrationEvent {
  RoundNum RoundP1 = 0;  // the round of the arrival plus one; 0 for none
  Address TargetRepr{};
  bool operator==(const ImmigrationEvent&) const = default;
};

// Written (and stored in the move-shard table): DestP1 (4 bytes), the
// delegatee count in 7-bit groups, 24 bytes each (validatedevents.cpp).
struct EvictionEvent {
  ShardNum DestP1 = 0;             // the destination shard plus one; 0 for none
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

// --- stake, contracts and VM previews ---
// Stake events travel in a shard's report to the world; their written forms
// and checks are in validatedevents.cpp.
struct ChangeStakeEvent {
  std::vector<types::TxPtr> Txs;  // newest first

  // The transactions as a list (7-bit count, then each in the stored form).
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  // Txs[0] is the account's latest transaction (sibling 1 of the address
  // proof), the list is an unbroken stretch of the chain, and its last
  // transaction is the newest that sets the stake of vmeId.
  bool Verify(const Address& vmeId, const types::MerkleProof& addrProof) const { return !Check(vmeId, addrProof); }
  // The same check; the failure names what does not hold.
  Error Check(const Address& vmeId, const types::MerkleProof& addrProof) const;
};

struct StakeMoveShardEvent {
  account::AliveFlagEvent AliveFlag{};
  Digest SummaryHash{};
  Digest GuestHash{};

  // 69 bytes: Pos (4), On (1), SummaryHash, GuestHash.
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  // An arrival (state 2 or 5) not before baseRound whose alive-flag,
  // guests and summary hashes give sibling 0 of the address proof.
  bool Verify(const types::MerkleProof& addrProof, RoundNum baseRound) const;
};

struct AccountStakeEvents {
  std::optional<types::MerkleProof> AddrProof;
  std::map<Address, ChangeStakeEvent> ChangeStakeEvents;  // by VM engine
  std::optional<StakeMoveShardEvent> StakeMoveShardEvents;

  // Presence flag of AddrProof, change-event count (2 bytes), presence flag
  // of the move event, the proof, the change events by ascending engine id
  // (id, event), the move event.
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  bool Verify(const Address& addr, const Digest& goalHash, RoundNum baseRound) const {
    return !Check(addr, goalHash, baseRound);
  }
  Error Check(const Address& addr, const Digest& goalHash, RoundNum baseRound) const;
};

// Per account. Written as the account count (2 bytes), then per account in
// ascending address order: the address and its events. Reading adds to the
// table given.
using StakeEvents = std::map<Address, AccountStakeEvents>;
Error WriteStakeEvents(types::Writer& w, const StakeEvents& ev);
Error ReadStakeEvents(types::ByteReader& r, StakeEvents& ev);
// True when every account's events verify against the account-trie root.
bool VerifyStakeEvents(const StakeEvents& ev, const Digest& goalHash, RoundNum baseRound);
// The same check; the failure names the account and what does not hold.
Error CheckStakeEvents(const StakeEvents& ev, const Digest& goalHash, RoundNum baseRound);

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
  ::qc::ledger::roundstate::StakeEvents StakeEvents;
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
  // The stake events against the reporting round state's account hash.
  bool Verify(const Digest& goalHash, RoundNum baseRound) const {
    return VerifyStakeEvents(StakeEvents, goalHash, baseRound);
  }
};

// Adds the transaction to the engine's VmeBlock entry (made on first use,
// entries kept in engine-address order, transactions in ascending height; a
// second transaction of a height already listed is not added).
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

}  // namespace qc::ledger::roundstate
