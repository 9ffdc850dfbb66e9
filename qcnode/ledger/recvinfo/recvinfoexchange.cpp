#include "ledger/recvinfo/recvinfoexchange.h"

#include <algorithm>
#include <cstring>

#include "util/assert/assert.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recvinfo {

namespace {

constexpr uint64_t exchangeMaxCount16 = RecvInfoMaxCount16;
constexpr uint64_t exchangeKeyHashSize = RecvInfoKeySize + types::ShortDigestSize;
constexpr uint64_t exchangeMinAccountSize = 24 + 3;  // address and three empty lists
constexpr uint64_t exchangeMinSenderSize = 24 + 2;   // address and a height count

Error exchangeErrTooMany() { return Error::Text("too many elements for a 16-bit count"); }

Error exchangeWriteCount16(Writer& w, size_t n) {
  if (n > exchangeMaxCount16) return exchangeErrTooMany();
  return types::BinaryWrites(w, static_cast<uint16_t>(n));
}

Error exchangeReadCount16(ByteReader& r, uint64_t minElemSize, uint16_t& n) {
  if (Error err = types::BinaryReads(r, n)) return err;
  if (n == 0) return {};
  return types::CheckListCount(r, n, minElemSize);
}

Error exchangeWriteConfirmed(Writer& w, const TxRecvInfoPtr& txi, RoundNum hashRound) {
  TxRecvInfoPtr c = txi ? txi->cloneConfirmedInfo(hashRound) : nullptr;
  if (!c) return Error::Text("no confirmed entry to write");
  return c->Write(w);
}

Error exchangeReadEntry(ByteReader& r, TxRecvInfoPtr& out) {
  out = std::make_shared<txRecvInfo>();
  return out->Read(r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys.

RecvInfoKey createRecvInfoKey(const Address& receiver, const Address& sender, TxHeight height) {
  RecvInfoKey k{};
  std::memcpy(k.data(), receiver.data(), 24);
  std::memcpy(k.data() + 24, sender.data(), 24);
  const uint32_t h = static_cast<uint32_t>(height);
  k[48] = static_cast<uint8_t>(h >> 24);
  k[49] = static_cast<uint8_t>(h >> 16);
  k[50] = static_cast<uint8_t>(h >> 8);
  k[51] = static_cast<uint8_t>(h);
  return k;
}

std::tuple<Address, Address, TxHeight> splitKey(const RecvInfoKey& k) {
  Address receiver{}, sender{};
  std::memcpy(receiver.data(), k.data(), 24);
  std::memcpy(sender.data(), k.data() + 24, 24);
  const uint32_t h = (uint32_t{k[48]} << 24) | (uint32_t{k[49]} << 16) | (uint32_t{k[50]} << 8) | uint32_t{k[51]};
  return {receiver, sender, static_cast<TxHeight>(h)};
}

// ---------------------------------------------------------------------------
// Hash lists.

bool recvInfoHashListIterator::Next() {
  if (!r || pos + 1 >= static_cast<int>(r->list.size())) {
    if (r) pos = static_cast<int>(r->list.size());
    return false;
  }
  ++pos;
  return true;
}
const RecvInfoKey& recvInfoHashListIterator::GetKey() const { return GetNode().key; }
const ShortDigest& recvInfoHashListIterator::GetHash() const { return GetNode().hash; }
const RecvInfoKeyHash& recvInfoHashListIterator::GetNode() const { return r->list[static_cast<size_t>(pos)]; }

Error RecvInfoHashList::Write(Writer& w) const {
  if (Error err = exchangeWriteCount16(w, list.size())) return err;
  for (const RecvInfoKeyHash& e : list)
    if (Error err = types::BinaryWrites(w, e.key, e.hash)) return err;
  return {};
}

Error RecvInfoHashList::Read(ByteReader& r) {
  list.clear();
  uint16_t n = 0;
  if (Error err = exchangeReadCount16(r, exchangeKeyHashSize, n)) return err;
  list.resize(n);
  for (RecvInfoKeyHash& e : list)
    if (Error err = types::BinaryReads(r, e.key, e.hash)) return err;
  return {};
}

Error RecvInfoHashListDiff::Write(Writer& w) const {
  if (Error err = exchangeWriteCount16(w, More.size())) return err;
  for (uint16_t p : More)
    if (Error err = types::BinaryWrites(w, p)) return err;
  if (Error err = exchangeWriteCount16(w, Diff.size())) return err;
  for (const rihlDiff& d : Diff) {
    if (Error err = types::BinaryWrites(w, d.i)) return err;
    if (Error err = exchangeWriteConfirmed(w, d.txi, hashRound)) return err;
  }
  if (Error err = exchangeWriteCount16(w, Less.size())) return err;
  for (const rihlLess& l : Less) {
    if (Error err = types::BinaryWrites(w, l.receiver)) return err;
    if (Error err = exchangeWriteConfirmed(w, l.txi, hashRound)) return err;
  }
  return {};
}

bool RecvInfoHashListDiff::FitsCounts() const {
  return More.size() <= exchangeMaxCount16 && Diff.size() <= exchangeMaxCount16 && Less.size() <= exchangeMaxCount16;
}

Error RecvInfoHashListDiff::Read(ByteReader& r) {
  More.clear();
  Diff.clear();
  Less.clear();
  uint16_t n = 0;
  if (Error err = exchangeReadCount16(r, 2, n)) return err;
  More.resize(n);
  for (uint16_t& p : More)
    if (Error err = types::BinaryReads(r, p)) return err;
  if (Error err = exchangeReadCount16(r, 2 + TxRecvInfoMinSize, n)) return err;
  Diff.resize(n);
  for (rihlDiff& d : Diff) {
    if (Error err = types::BinaryReads(r, d.i)) return err;
    if (Error err = exchangeReadEntry(r, d.txi)) return err;
  }
  if (Error err = exchangeReadCount16(r, 24 + TxRecvInfoMinSize, n)) return err;
  Less.resize(n);
  for (rihlLess& l : Less) {
    if (Error err = types::BinaryReads(r, l.receiver)) return err;
    if (Error err = exchangeReadEntry(r, l.txi)) return err;
  }
  return {};
}

Error WriteRecvInfoHashListDiff(Writer& w, const RecvInfoHashListDiff* d) {
  if (d) return d->Write(w);
  return types::BinaryWrites(w, uint16_t{0}, uint16_t{0}, uint16_t{0});
}

// ---------------------------------------------------------------------------
// Key sets.

void RecvDiffList::add(const Address& receiver, const Address& sender, TxHeight height) {
  receivers[receiver][sender].try_emplace(height);
}

Error RecvDiffList::WriteKey(Writer& w) const {
  if (Error err = exchangeWriteCount16(w, receivers.size())) return err;
  for (const auto& [receiver, senders] : receivers) {
    if (Error err = types::BinaryWrites(w, receiver)) return err;
    if (Error err = exchangeWriteCount16(w, senders.size())) return err;
    for (const auto& [sender, txis] : senders) {
      if (Error err = types::BinaryWrites(w, sender)) return err;
      if (Error err = exchangeWriteCount16(w, txis.size())) return err;
      for (const auto& [height, entry] : txis)
        if (Error err = types::BinaryWrites(w, height)) return err;
    }
  }
  return {};
}

Error RecvDiffList::ReadKey(ByteReader& r) {
  uint16_t nr = 0;
  if (Error err = exchangeReadCount16(r, exchangeMinSenderSize, nr)) return err;
  for (uint16_t i = 0; i < nr; ++i) {
    Address receiver{};
    uint16_t ns = 0;
    if (Error err = types::BinaryReads(r, receiver)) return err;
    if (Error err = exchangeReadCount16(r, exchangeMinSenderSize, ns)) return err;
    auto& senders = receivers[receiver];
    for (uint16_t j = 0; j < ns; ++j) {
      Address sender{};
      uint16_t nh = 0;
      if (Error err = types::BinaryReads(r, sender)) return err;
      if (Error err = exchangeReadCount16(r, 4, nh)) return err;
      TxiMap& txis = senders[sender];
      for (uint16_t k = 0; k < nh; ++k) {
        TxHeight h = 0;
        if (Error err = types::BinaryReads(r, h)) return err;
        txis.try_emplace(h);
      }
    }
  }
  return {};
}

Error RecvDiffList::enumerate(bool /*ordered: the maps are always ordered*/, const EnumFn& fn) {
  for (auto& [receiver, senders] : receivers)
    for (auto& [sender, txis] : senders)
      for (auto& [height, entry] : txis)
        if (Error err = fn(receiver, sender, height, entry, txis)) return err;
  return {};
}

Error WriteDiffListKey(Writer& w, const RecvDiffList* d) {
  if (d) return d->WriteKey(w);
  return types::BinaryWrites(w, uint16_t{0});
}

// ---------------------------------------------------------------------------
// IBLT answers.

RecvInfoIbltDiff GenerateRecvInfoListIbltSnapshot(RecvInfoIbltDiff::EntryLookup ri, std::shared_ptr<RecvDiffList> diff,
                                                  std::shared_ptr<RecvDiffList> less, RoundNum round) {
  RecvInfoIbltDiff d;
  d.ri = std::move(ri);
  d.Diff = std::move(diff);
  d.Less = std::move(less);
  d.hashRound = round;
  return d;
}

namespace {
Error exchangeWriteIbltPart(const RecvInfoIbltDiff& s, RecvDiffList& keys, Writer& w) {
  return keys.enumerate(
      true,
      [&](const Address& receiver, const Address& sender, TxHeight height, const TxRecvInfoPtr&, TxiMap&) -> Error {
        TxRecvInfoPtr txi = s.ri ? s.ri(receiver, sender, height) : nullptr;
        if (!txi) return Error::Text("replying txi by iblt must not be nil");
        TxRecvInfoPtr c = txi->cloneConfirmedInfo(s.hashRound);
        if (!c) return Error::Text("replying confirmedTxi by iblt must not be nil");
        return c->Write(w);
      });
}

Error exchangeReadIbltPart(RecvDiffList& keys, ByteReader& r) {
  return keys.enumerate(
      true, [&](const Address&, const Address& sender, TxHeight height, const TxRecvInfoPtr&, TxiMap& txis) -> Error {
        TxRecvInfoPtr e;
        if (Error err = exchangeReadEntry(r, e)) return err;
        // An answer names its entries only by position: an entry of another
        // key would be applied in place of the asked one.
        if (e->Sender != sender || e->GetKey().Height != height) return Error::Text("iblt entry does not match its key");
        txis[height] = std::move(e);
        return {};
      });
}
}  // namespace

Error RecvInfoIbltDiff::Write(Writer& w) const {
  if (Diff) {
    if (Error err = exchangeWriteIbltPart(*this, *Diff, w)) {
      util::assert::Should(false, "s.Diff: %s", err.text());
      return err;
    }
  }
  if (Less) {
    if (Error err = exchangeWriteIbltPart(*this, *Less, w)) {
      util::assert::Should(false, "s.Less: %s", err.text());
      return err;
    }
  }
  return {};
}

Error RecvInfoIbltDiff::Read(ByteReader& r) {
  if (Diff)
    if (Error err = exchangeReadIbltPart(*Diff, r)) return err;
  if (Less)
    if (Error err = exchangeReadIbltPart(*Less, r)) return err;
  return {};
}

// ---------------------------------------------------------------------------
// Snapshots.

Error RecvInfoListSnapshot::Write(Writer& w) const {
  const size_t n = accountInfos ? accountInfos->size() : 0;
  if (n > static_cast<size_t>(INT32_MAX)) return exchangeErrTooMany();
  if (Error err = types::BinaryWrites(w, static_cast<int32_t>(n))) return err;
  if (!accountInfos) return {};
  for (const auto& [addr, acc] : *accountInfos) {
    if (Error err = types::BinaryWrites(w, addr)) return err;
    if (!acc) return types::ErrNilValue("accountRecvInfo");
    if (Error err = acc->write(w)) return err;
  }
  return {};
}

Error RecvInfoListSnapshot::Read(ByteReader& r) {
  accountInfos = std::make_shared<AccountRecvInfoMap>();
  int32_t n = 0;
  if (Error err = types::BinaryReads(r, n)) return err;
  if (n < 0) return Error::Text("invalid receiver count");
  if (n == 0) return {};
  if (Error err = types::CheckListCount(r, static_cast<uint64_t>(n), exchangeMinAccountSize)) return err;
  for (int32_t i = 0; i < n; ++i) {
    auto acc = std::make_shared<accountRecvInfo>();
    if (Error err = types::BinaryReads(r, acc->addr)) return err;
    Error err = acc->read(r);
    (*accountInfos)[acc->addr] = acc;
    if (err) return err;
  }
  return {};
}

Error WriteRecvInfoListSnapshot(Writer& w, const RecvInfoListSnapshot* s) {
  if (s) return s->Write(w);
  return types::BinaryWrites(w, int32_t{0});
}

RecvInfoListSnapshotPtr CreateRecvInfoListSnapshot(AccountRecvInfoMap& m, bool deepCopy) {
  auto s = std::make_shared<RecvInfoListSnapshot>();
  if (!deepCopy) {
    s->accountInfos = std::shared_ptr<AccountRecvInfoMap>(std::shared_ptr<void>(), &m);
    return s;
  }
  s->accountInfos = std::make_shared<AccountRecvInfoMap>();
  for (const auto& [addr, acc] : m)
    if (acc) (*s->accountInfos)[addr] = acc->DeepCopy();
  return s;
}

RecvInfoListSnapshotPtr CreateConfirmedRecvInfoListSnapshot(const AccountRecvInfoMap& m, RoundNum confirmingRound,
                                                            bool excludeTxRecvInfos) {
  auto s = std::make_shared<RecvInfoListSnapshot>();
  s->accountInfos = std::make_shared<AccountRecvInfoMap>();
  for (const auto& [addr, acc] : m)
    if (acc)
      if (AccountRecvInfoPtr c = acc->cloneConfirmedInfo(confirmingRound, excludeTxRecvInfos))
        (*s->accountInfos)[addr] = std::move(c);
  return s;
}

RecvInfoListSnapshotPtr CreateUnconfirmedRecvInfoListSnapshot(const AccountRecvInfoMap& m, RoundNum confirmingRound) {
  auto s = std::make_shared<RecvInfoListSnapshot>();
  s->accountInfos = std::make_shared<AccountRecvInfoMap>();
  for (const auto& [addr, acc] : m)
    if (acc)
      if (AccountRecvInfoPtr c = acc->cloneUnconfirmedInfo(confirmingRound)) (*s->accountInfos)[addr] = std::move(c);
  return s;
}

TxRecvInfoPtr selectAndMergeTxi(const TxRecvInfoPtr& a, const TxRecvInfoPtr& b) {
  if ((!a->TxiLead || a->TxiLead->Hash) && b->TxiLead) a->TxiLead = b->TxiLead;
  if ((!a->VtxiLead || a->VtxiLead->VtxHash) && b->VtxiLead) a->VtxiLead = b->VtxiLead;
  if (!a->TxiFollow) a->TxiFollow = b->TxiFollow;
  return a;
}

IncentiveRecvInfoPtr selectAndMergeIncentive(const IncentiveRecvInfoPtr& a, const IncentiveRecvInfoPtr& b) {
  if (b->Hash) {
    if (b->TxiFollow) a->TxiFollow = b->TxiFollow;
    return a;
  }
  if (a->TxiFollow) b->TxiFollow = a->TxiFollow;
  return b;
}

namespace {
template <class List, class Cmp, class MergeFn>
List exchangeUnion(const List& a, const List& b, Cmp&& cmp, MergeFn&& merge) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  List out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const int c = cmp(*a[i], *b[j]);
    if (c < 0) {
      out.push_back(a[i++]);
    } else if (c > 0) {
      out.push_back(b[j++]);
    } else {
      out.push_back(merge(a[i], b[j]));
      ++i;
      ++j;
    }
  }
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  return out;
}
}  // namespace

TxRecvInfos unionTxRecvInfos(const TxRecvInfos& a, const TxRecvInfos& b) {
  return exchangeUnion(
      a, b, [](const txRecvInfo& x, const txRecvInfo& y) { return Compare(x, y); }, selectAndMergeTxi);
}

IncentiveRecvInfos unionIncentiveRecvInfos(const IncentiveRecvInfos& a, const IncentiveRecvInfos& b) {
  return exchangeUnion(
      a, b, [](const incentiveRecvInfo& x, const incentiveRecvInfo& y) { return compare(x, y); },
      selectAndMergeIncentive);
}

RecvInfoListSnapshot& RecvInfoListSnapshot::Merge(const RecvInfoListSnapshot* other) {
  if (!other || !other->accountInfos) return *this;
  if (!accountInfos) accountInfos = std::make_shared<AccountRecvInfoMap>();
  for (const auto& [addr, acc] : *other->accountInfos) {
    if (!acc) continue;
    auto it = accountInfos->find(addr);
    if (it == accountInfos->end() || !it->second) {
      (*accountInfos)[addr] = acc;
      continue;
    }
    accountRecvInfo& mine = *it->second;
    mine.txRecvInfos = unionTxRecvInfos(mine.txRecvInfos, acc->txRecvInfos);
    mine.timeoutRecvInfos = unionTxRecvInfos(mine.timeoutRecvInfos, acc->timeoutRecvInfos);
    mine.incentiveRecvInfos = unionIncentiveRecvInfos(mine.incentiveRecvInfos, acc->incentiveRecvInfos);
  }
  return *this;
}

RecvInfoListSnapshotPtr MergeDistributedSnapshots(const RecvSnapshots& s) {
  auto out = std::make_shared<RecvInfoListSnapshot>();
  for (const RecvSnapshot& e : s) out->Merge(e.snapshot.get());
  return out;
}

// ---------------------------------------------------------------------------
// One account's lists and their proof.

Error AccountRecvList::Write(Writer& w) const {
  if (accountInfo) return accountInfo->write(w);
  return accountRecvInfo{}.write(w);
}

Error AccountRecvList::Read(ByteReader& r) {
  accountInfo = std::make_shared<accountRecvInfo>();
  return accountInfo->read(r);
}

Error AccountRecvListProof::Write(Writer& w) const {
  if (Error err = Proof.Write(w)) return err;
  return types::BinaryWrites(w, confirmedRound, confirmingRound);
}

Error AccountRecvListProof::Read(ByteReader& r) {
  *this = AccountRecvListProof{};
  if (Error err = Proof.Read(r)) return err;
  return types::BinaryReads(r, confirmedRound, confirmingRound);
}

// ---------------------------------------------------------------------------
// Rounds of a distributed sync.

Error DistributedRounds::Write(Writer& w) const {
  if (Error err = exchangeWriteCount16(w, rounds.size())) return err;
  if (rounds.empty()) return {};
  for (RoundNum r : rounds)
    if (Error err = types::BinaryWrites(w, r)) return err;
  return types::BinaryWrites(w, inclPrunedR);
}

Error DistributedRounds::Read(ByteReader& r) {
  *this = DistributedRounds{};
  uint16_t n = 0;
  if (Error err = exchangeReadCount16(r, 4, n)) return err;
  if (n == 0) return {};
  rounds.resize(n);
  for (RoundNum& x : rounds)
    if (Error err = types::BinaryReads(r, x)) return err;
  return types::BinaryReads(r, inclPrunedR);
}

Error WriteDistributedRounds(Writer& w, const DistributedRounds* d) {
  if (d) return d->Write(w);
  return types::BinaryWrites(w, uint16_t{0});
}

int SyncRounds::GetRoundCountAt(int index) const {
  if (index < 0 || index >= GetCount()) return 0;
  const RoundNum prev = index == 0 ? prunedRound : srs[static_cast<size_t>(index) - 1].round;
  return static_cast<int>(srs[static_cast<size_t>(index)].round - prev);
}

int SyncRounds::CalculateUnreceivedCount() const {
  int n = 0;
  for (const SyncRound& s : srs)
    if (!s.received) ++n;
  return n;
}

int SyncRounds::CalculateUnreceivedRoundCount() const {
  int n = 0;
  for (int i = 0; i < GetCount(); ++i)
    if (!srs[static_cast<size_t>(i)].received) n += GetRoundCountAt(i);
  return n;
}

DistributedRounds SyncRounds::GenerateDistributedRounds(int from, int to) const {
  DistributedRounds d;
  for (int i = std::max(from, 0); i <= to && i < GetCount(); ++i) {
    const SyncRound& s = srs[static_cast<size_t>(i)];
    if (s.received) continue;
    d.rounds.push_back(s.round);
    d.count += GetRoundCountAt(i);
    if (i == 0) d.inclPrunedR = true;
  }
  return d;
}

Error SyncRounds::SetReceivedRounds(const std::vector<RoundNum>& rounds, const RecvSnapshots& snapshots) {
  for (size_t i = 0; i < rounds.size(); ++i) {
    auto it =
        std::lower_bound(srs.begin(), srs.end(), rounds[i], [](const SyncRound& s, RoundNum r) { return s.round < r; });
    if (it == srs.end() || it->round != rounds[i]) return Error::Text("no round to update as received");
    it->received = true;
    it->snapshot = i < snapshots.size() ? snapshots[i].snapshot : nullptr;
  }
  return {};
}

void SyncRounds::Merge(const RecvInfoListSnapshotPtr& snapshot) {
  if (!mergedSnapshot) {
    mergedSnapshot = snapshot;
    return;
  }
  mergedSnapshot->Merge(snapshot.get());
}

void SyncRounds::MergeAllReceivedInfo() {
  for (const SyncRound& s : srs) Merge(s.snapshot);
}

void SyncRounds::RecallReusableInfo(const SyncRounds* previous) {
  if (!previous || previous->srs.empty()) return;
  if (previous->prunedRound == prunedRound && !srs.empty()) srs[0] = previous->srs[0];
  size_t j = 1;
  for (size_t i = 1; i < previous->srs.size() && j < srs.size(); ++i) {
    if (previous->srs[i].round == srs[j].round) {
      srs[j] = previous->srs[i];
      ++j;
    }
  }
}

std::string SyncRounds::MakePrintString() const {
  std::string out;
  for (const SyncRound& s : srs)
    out += util::strfmt::Sprintf("[rnd:%v, rcv:%v, s:%v], ", s.round, s.received, s.snapshot != nullptr);
  return out;
}

int GetCount(const SyncRounds* s) { return s ? s->GetCount() : -1; }
int CalculateUnreceivedCount(const SyncRounds* s) { return s ? s->CalculateUnreceivedCount() : -1; }

}  // namespace qc::ledger::recvinfo
