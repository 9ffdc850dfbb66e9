// Validated events: the written forms of eviction events, and the stake
// events of a shard's report with their checks against the round state's
// account trie (see validatedevents.h).
#include "ledger/roundstate/validatedevents.h"

#include "ledger/account/account.h"
#include "types/tx/txfields.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::roundstate {

using account::AF_immigrating;
using account::AF_splitting1;
using account::CalculateAliveFlagHash;
using account::IndexOfTxChainHashFromAddressHash;
using types::ByteReader;
using types::ByteView;
using types::Digest;
using types::Writer;

namespace {

// Smallest written forms, used to check counts against the bytes left.
constexpr uint64_t kStakeChangeEventMin = types::AddressSize + 1;  // id, empty list
// The 4 is one byte for the proof flag, two for the event count and one for the move flag; the
// proof, events and move themselves may all be absent.
constexpr uint64_t kStakeAccountMin = types::AddressSize + 4;      // address, flags and count

Error stakeReadFlag(ByteReader& r, bool& present) {
  uint8_t flag = 0;
  if (Error e = types::BinaryReads(r, flag)) return e;
  // A byte other than 0 or 1 is refused rather than read as true, so each accepted flag is the
  // byte Write would produce.
  if (flag > 1) return Error::Text("invalid presence flag");
  present = flag == 1;
  return {};
}

// Sibling i of an address proof, or none when the proof is shorter.
const Digest* stakeProofSibling(const types::MerkleProof& p, int i) {
  if (p.GetCount() <= i) return nullptr;
  return p.GetSiblingAt(i).second;
}

// Whether tx sets the stake of exactly vmeId.
bool stakeTxLocksFor(const types::TxData* tx, const Address& vmeId) {
  const types::LockBalanceInfo lb = types::GetLockBalanceFromTx(tx);
  // A lock that names no engine, or names another one, does not count, so Check can let stakes of
  // other engines pass inside a stretch.
  return lb.has && lb.vmeId && *lb.vmeId == vmeId;
}

}  // namespace

// ---------------------------------------------------------------------------
// Eviction events

Error EvictionEvent::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, DestP1)) return e;
  return types::BinaryWriteFlatSlice(w, Delegatee);
}

// The form carries no field tags, so this must take the fields in exactly the order Write puts
// them.
Error EvictionEvent::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, DestP1)) return e;
  return types::BinaryReadFlatSlice(r, Delegatee);
}

// ---------------------------------------------------------------------------
// Stake events: written forms

Error ChangeStakeEvent::Write(types::Writer& w) const {
  if (Error e = types::WriteCount7(w, Txs.size())) return e;
  for (const types::TxPtr& tx : Txs) {
    // The count is already in w at this point, so after an error w holds an incomplete form that
    // must not be used.
    if (!tx) return types::ErrNilValue("TxData");
    if (Error e = types::WriteTx(tx, w)) return e;
  }
  return {};
}

Error ChangeStakeEvent::Read(types::ByteReader& r) {
  Txs.clear();
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  if (count == 0) return {};
  // The count comes from the input, so it is held against the bytes left before reserve can turn
  // it into a large allocation.
  if (Error e = types::CheckListCount(r, count, types::TxBaseStoredSize)) return e;
  Txs.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    auto [tx, err] = types::ReadTx(r);
    if (err) return err;
    Txs.push_back(std::move(tx));
  }
  return {};
}

Error StakeMoveShardEvent::Write(types::Writer& w) const {
  return types::BinaryWrites(w, AliveFlag.Pos, AliveFlag.On, SummaryHash, GuestHash);
}

Error StakeMoveShardEvent::Read(types::ByteReader& r) {
  return types::BinaryReads(r, AliveFlag.Pos, AliveFlag.On, SummaryHash, GuestHash);
}

Error AccountStakeEvents::Write(types::Writer& w) const {
  // The count field has two bytes: without this limit 65536 events would be cast to 0 and the
  // reader would take the first event for the next field.
  if (ChangeStakeEvents.size() > 0xFFFF) return Error::Text("too many stake change events");
  // Both flags and the count go ahead of all bodies, so Read knows which parts follow before it
  // reads the first of them.
  if (Error e = types::BinaryWrites(w, static_cast<uint8_t>(AddrProof ? 1 : 0),
                                    static_cast<uint16_t>(ChangeStakeEvents.size()),
                                    static_cast<uint8_t>(StakeMoveShardEvents ? 1 : 0)))
    return e;
  if (AddrProof)
    if (Error e = AddrProof->Write(w)) return e;
  // The map iterates by ascending id, which is the order Read insists on.
  for (const auto& [vmeId, ev] : ChangeStakeEvents) {
    if (Error e = types::BinaryWrites(w, vmeId)) return e;
    if (Error e = ev.Write(w)) return e;
  }
  if (StakeMoveShardEvents)
    if (Error e = StakeMoveShardEvents->Write(w)) return e;
  return {};
}

Error AccountStakeEvents::Read(types::ByteReader& r) {
  // Parts absent from the input are not assigned below, so a reused object must be emptied first
  // or it would keep its old ones.
  AddrProof.reset();
  ChangeStakeEvents.clear();
  StakeMoveShardEvents.reset();
  bool hasProof = false, hasMove = false;
  uint16_t count = 0;
  if (Error e = stakeReadFlag(r, hasProof)) return e;
  if (Error e = types::BinaryReads(r, count)) return e;
  if (Error e = stakeReadFlag(r, hasMove)) return e;
  if (hasProof) {
    types::MerkleProof p;
    // The proof is read into a local and moved in only on success, so a failed read leaves
    // AddrProof empty.
    if (Error e = p.Read(r)) return e;
    AddrProof = std::move(p);
  }
  if (count > 0)
    if (Error e = types::CheckListCount(r, count, kStakeChangeEventMin)) return e;
  for (uint16_t i = 0; i < count; ++i) {
    Address vmeId{};
    if (Error e = types::BinaryReads(r, vmeId)) return e;
    // Ids must rise strictly, which refuses duplicates too: for a repeated id the comparison id <
    // id is false. It also makes the end of the map the right hint for the insertion below.
    if (!ChangeStakeEvents.empty() && !(ChangeStakeEvents.rbegin()->first < vmeId))
      return Error::Text("invalid stake event order");
    ChangeStakeEvent ev;
    if (Error e = ev.Read(r)) return e;
    ChangeStakeEvents.emplace_hint(ChangeStakeEvents.end(), vmeId, std::move(ev));
  }
  if (hasMove) {
    StakeMoveShardEvent ev;
    if (Error e = ev.Read(r)) return e;
    StakeMoveShardEvents = ev;
  }
  return {};
}

Error WriteStakeEvents(types::Writer& w, const StakeEvents& ev) {
  if (ev.size() > 0xFFFF) return Error::Text("too many stake event accounts");
  if (Error e = types::BinaryWrites(w, static_cast<uint16_t>(ev.size()))) return e;
  for (const auto& [addr, events] : ev) {
    if (Error e = types::BinaryWrites(w, addr)) return e;
    if (Error e = events.Write(w)) return e;
  }
  return {};
}

Error ReadStakeEvents(types::ByteReader& r, StakeEvents& ev) {
  uint16_t count = 0;
  if (Error e = types::BinaryReads(r, count)) return e;
  if (count == 0) return {};
  if (Error e = types::CheckListCount(r, count, kStakeAccountMin)) return e;
  // The order is checked against the last address read and not against ev, because ev may already
  // hold accounts with higher addresses from an earlier call.
  std::optional<Address> prev;
  for (uint16_t i = 0; i < count; ++i) {
    Address addr{};
    if (Error e = types::BinaryReads(r, addr)) return e;
    if (prev && !(*prev < addr)) return Error::Text("invalid stake event order");
    prev = addr;
    AccountStakeEvents events;
    if (Error e = events.Read(r)) return e;
    // An account already in ev has its events replaced, not merged. Accounts entered before a
    // later failure stay in ev.
    ev[addr] = std::move(events);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Stake events: checks

Error ChangeStakeEvent::Check(const Address& vmeId, const types::MerkleProof& addrProof) const {
  // The proof is taken as given here; AccountStakeEvents::Check ties it to the account hash before
  // it calls this. Read accepts an empty list, so emptiness is refused here, ahead of the uses of
  // front, back and size() - 1.
  if (Txs.empty()) return Error::Text("no transactions");
  for (const types::TxPtr& tx : Txs)
    if (!tx) return Error::Text("a missing transaction");
  const Digest* chainHash = stakeProofSibling(addrProof, IndexOfTxChainHashFromAddressHash);
  if (!chainHash) return Error::Text("the address proof has no chain hash");
  Result<Digest> first = types::CalculateLinkHash(Txs.front().get());
  if (!first.ok()) return first.error();
  // This pins the newest transaction to the chain hash in the proof; the loop below then pins each
  // older one through the PrevLink of its successor.
  if (*first != *chainHash)
    return Error::Text(util::strfmt::Sprintf("the first transaction (height %d) is not the account's latest",
                                             Txs.front()->Height));
  if (!stakeTxLocksFor(Txs.back().get(), vmeId))
    return Error::Text(util::strfmt::Sprintf("the last transaction (height %d) does not set the stake of %.4x",
                                             Txs.back()->Height, vmeId));
  // Walks from the second-oldest transaction to the newest. With three transactions i is 1, then
  // 0, comparing the hash of Txs[2] with Txs[1]->PrevLink and that of Txs[1] with
  // Txs[0]->PrevLink. A single transaction skips the loop, as the checks above cover it.
  for (size_t i = Txs.size() - 1; i-- > 0;) {
    Result<Digest> after = types::CalculateLinkHash(Txs[i + 1].get());
    if (!after.ok() || *after != Txs[i]->PrevLink)
      return Error::Text(util::strfmt::Sprintf("a gap before height %d", Txs[i]->Height));
    // A newer transaction for the same engine would make the last one an outdated stake, so the
    // list has to stop at the first match going back.
    if (stakeTxLocksFor(Txs[i].get(), vmeId))
      return Error::Text(util::strfmt::Sprintf("height %d sets the stake of %.4x again", Txs[i]->Height, vmeId));
  }
  return {};
}

bool StakeMoveShardEvent::Verify(const types::MerkleProof& addrProof, RoundNum baseRound) const {
  // The base round itself is accepted: with baseRound 100, position 99 fails and 100 goes on.
  if (AliveFlag.Pos < baseRound) return false;
  if (AliveFlag.On != AF_immigrating && AliveFlag.On != AF_splitting1) return false;
  const Digest* stateHash = stakeProofSibling(addrProof, 0);
  if (!stateHash) return false;
  const Digest af = CalculateAliveFlagHash(AliveFlag);
  // The nesting must match the state hash: alive flag with guests first, then that result with the
  // summary. The written form has the summary before the guests, so the two orders must not be
  // confused.
  const Digest h1 = types::GetSumDigest({ByteView(af.data(), af.size()), ByteView(GuestHash.data(), GuestHash.size())});
  const Digest h2 =
      types::GetSumDigest({ByteView(h1.data(), h1.size()), ByteView(SummaryHash.data(), SummaryHash.size())});
  return h2 == *stateHash;
}

Error AccountStakeEvents::Check(const Address& addr, const Digest& goalHash, RoundNum baseRound) const {
  if (!AddrProof) return Error::Text("no address proof");
  // The trie leaf is the address at the front of a digest, with the remaining bytes left at zero.
  Digest leaf{};
  std::copy(addr.begin(), addr.end(), leaf.begin());
  // This has to come before the event checks, which compare against siblings of this proof; those
  // mean nothing until the proof is known to lead to goalHash.
  if (!AddrProof->VerifyProof(leaf, goalHash, false))
    return Error::Text("the address proof does not reach the account hash");
  for (const auto& [vmeId, ev] : ChangeStakeEvents)
    if (Error e = ev.Check(vmeId, *AddrProof))
      return Error::Text(util::strfmt::Sprintf("stake change for %.4x: %s", vmeId, e.text()));
  // A missing move is no failure, and baseRound matters only when there is one.
  if (StakeMoveShardEvents && !StakeMoveShardEvents->Verify(*AddrProof, baseRound))
    return Error::Text("the stake move does not fit the address proof");
  return {};
}

bool VerifyStakeEvents(const StakeEvents& ev, const Digest& goalHash, RoundNum baseRound) {
  // An Error tests true when something failed, hence the negation.
  return !CheckStakeEvents(ev, goalHash, baseRound);
}

Error CheckStakeEvents(const StakeEvents& ev, const Digest& goalHash, RoundNum baseRound) {
  // Stops at the first failing account in address order; an empty table passes.
  for (const auto& [addr, events] : ev)
    if (Error e = events.Check(addr, goalHash, baseRound))
      return Error::Text(util::strfmt::Sprintf("stake events of %.4x: %s", addr, e.text()));
  return {};
}

}  // namespace qc::ledger::roundstate
