#include "node/txprocess/resolver/conflictresolver_stores.h"

#include <algorithm>
#include <optional>

#include "types/core/flexkey.h"

namespace qc::node::txprocess::resolver {

types::Digest ArrivalKeyOf(const types::TxData& tx) {
  types::Buffer b;
  bool signedForm = false;
  if (const auto* fs = tx.GetSignature()) {
    signedForm = !fs->Write(b);
  } else if (const auto* vs = tx.GetVSignature()) {
    signedForm = !b.Write(*vs);
  }
  if (signedForm) {
    const auto round = static_cast<uint32_t>(tx.Round);
    const auto ts = static_cast<uint16_t>(tx.TimeStamp);
    const uint8_t tail[6] = {static_cast<uint8_t>(round >> 24), static_cast<uint8_t>(round >> 16),
                             static_cast<uint8_t>(round >> 8),  static_cast<uint8_t>(round),
                             static_cast<uint8_t>(ts >> 8),     static_cast<uint8_t>(ts)};
    (void)b.Write(types::ByteView(tail, sizeof tail));
    return types::GetDigest(b.View());
  }
  auto h = types::calculateTxHash(tx, true);
  types::Digest d = h.ok() ? *h : types::BlankDigest;
  return types::GetDigest(d);
}

std::pair<bool, types::Digest> ArrivalMemory::DidArriveRecently(int64_t now, const types::TxData& tx, uint8_t bit) {
  checker_.AdvanceTime(now);
  const auto key = ArrivalKeyOf(tx);
  if (bit >= 8) return {false, key};
  auto [flags, found] = checker_.CheckData(key, util::dupchk::UpdateNone, 0);
  return {found && (flags & (1u << bit)) != 0, key};
}

void ArrivalMemory::AddArrivalTx(const types::Digest& key, uint8_t bit) {
  auto [flags, found] = checker_.CheckData(key, util::dupchk::UpdateNone, 0);
  uint8_t v = found ? flags : 0;
  if (bit < 8) v = static_cast<uint8_t>(v | (1u << bit));
  checker_.Register(key, util::dupchk::UpdateData, v);
}

Error TxMsgHashStore::Add(const MsgProposeTx& msg, int32_t state, LocalTime now) {
  if (!msg.Tx) return Error::Text("invalid tx");
  auto key = msg.MessageKey();
  if (!key.ok()) return key.error();
  auto& list = map_[types::TxKey{msg.TxOwner, msg.Tx->Height}];
  for (auto& e : list) {
    if (e.MsgKey == *key) {
      e.State |= state;
      e.LifeTime = now + TxMsgHashLifeTime;
      return {};
    }
  }
  auto link = LinkHashOf(msg.Tx);
  if (!link) return Error::Text("invalid tx");
  list.push_back(TxMsgHash{*key, *link, state, now + TxMsgHashLifeTime});
  return {};
}

bool TxMsgHashStore::Has(const MsgProposeTx& msg, int32_t state) const {
  if (!msg.Tx) return false;
  auto it = map_.find(types::TxKey{msg.TxOwner, msg.Tx->Height});
  if (it == map_.end()) return false;
  auto key = msg.MessageKey();
  if (!key.ok()) return false;
  for (const auto& e : it->second)
    if ((e.State & state) != 0 && e.MsgKey == *key) return true;
  return false;
}

bool TxMsgHashStore::HasSignFailOfTx(const types::Address& owner, const types::TxData& tx) const {
  auto it = map_.find(types::TxKey{owner, tx.Height});
  if (it == map_.end()) return false;
  auto link = types::CalculateLinkHash(&tx);
  if (!link.ok()) return false;
  bool failed = false;
  for (const auto& e : it->second) {
    if (e.TxHash != *link) continue;
    if ((e.State & TxMsgAccepted) != 0 && (e.State & TxMsgSignFailed) == 0) return false;
    if ((e.State & TxMsgSignFailed) != 0) failed = true;
  }
  return failed;
}

bool TxMsgHashStore::MayRewindOnFailure(const MsgProposeTx& msg) const {
  if (!msg.Tx) return false;
  auto it = map_.find(types::TxKey{msg.TxOwner, msg.Tx->Height});
  if (it == map_.end()) return false;
  auto key = msg.MessageKey();
  auto link = LinkHashOf(msg.Tx);
  if (!key.ok() || !link) return false;
  bool acceptedThis = false;
  for (const auto& e : it->second) {
    if (e.TxHash != *link) continue;
    if ((e.State & TxMsgVerified) != 0) return false;
    if (e.MsgKey == *key) {
      acceptedThis = (e.State & TxMsgAccepted) != 0;
    } else if ((e.State & TxMsgAccepted) != 0 && (e.State & TxMsgSignFailed) == 0) {
      return false;
    }
  }
  return acceptedThis;
}

void TxMsgHashStore::RemoveTimeout(LocalTime now) {
  for (auto it = map_.begin(); it != map_.end();) {
    auto& l = it->second;
    l.erase(std::remove_if(l.begin(), l.end(), [now](const TxMsgHash& e) { return e.LifeTime < now; }), l.end());
    if (l.empty())
      it = map_.erase(it);
    else
      ++it;
  }
}

bool PendingVoteStore::Add(const types::TxKey& key, const types::Address& voter, const types::TxPtr& tx, uint64_t seq,
                           LocalTime now) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    if (map_.size() >= MaxKeys) RemoveOld(now);
    if (map_.size() >= MaxKeys) return false;
    it = map_.emplace(key, Entry{{}, now}).first;
  }
  auto& agg = it->second.Votes;
  if (agg.GetVoteInfo(voter) == nullptr && agg.Size() >= MaxVotersPerKey) return false;
  return agg.AddVoteInfo(voter, tx, seq);
}

const VoteAggregator* PendingVoteStore::Get(const types::TxKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second.Votes;
}

std::optional<VoteAggregator> PendingVoteStore::Take(const types::TxKey& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  VoteAggregator v = std::move(it->second.Votes);
  map_.erase(it);
  return v;
}

void PendingVoteStore::RemoveOld(LocalTime now) {
  for (auto it = map_.begin(); it != map_.end();) {
    if (now - it->second.Since > MaxAge)
      it = map_.erase(it);
    else
      ++it;
  }
}

bool NonPushedTxStore::Add(const types::Address& owner, const types::TxPtr& tx,
                           std::shared_ptr<types::HSMT::JumpLinkProof> proof, LocalTime now) {
  if (!tx) return false;
  const types::TxKey key{owner, tx->Height};
  auto it = map_.find(key);
  if (it != map_.end()) {
    for (const auto& e : it->second)
      if (types::IsSameTx(e.Tx.get(), tx.get())) return false;
    if (it->second.size() >= MaxPerKey) return false;
  }
  if (count_ >= maxTxs_) RemoveOld(now);
  if (count_ >= maxTxs_) return false;
  map_[key].push_back(NonPushedTxInfo{tx, std::move(proof), now});
  oldest_ = count_ == 0 ? now : std::min(oldest_, now);
  ++count_;
  return true;
}

const NonPushedTxInfo* NonPushedTxStore::Find(const types::Address& owner, types::TxHeight h,
                                              const types::Digest& link) const {
  auto it = map_.find(types::TxKey{owner, h});
  if (it == map_.end()) return nullptr;
  for (const auto& e : it->second) {
    auto l = LinkHashOf(e.Tx);
    if (l && *l == link) return &e;
  }
  return nullptr;
}

std::vector<std::pair<types::Address, NonPushedTxInfo>> NonPushedTxStore::All() const {
  std::vector<std::pair<types::Address, NonPushedTxInfo>> out;
  out.reserve(count_);
  for (const auto& [k, l] : map_)
    for (const auto& e : l) out.emplace_back(k.Owner, e);
  return out;
}

void NonPushedTxStore::Remove(const types::Address& owner, const types::TxData& tx) {
  auto it = map_.find(types::TxKey{owner, tx.Height});
  if (it == map_.end()) return;
  auto& l = it->second;
  for (auto e = l.begin(); e != l.end();) {
    if (types::IsSameTx(e->Tx.get(), &tx)) {
      e = l.erase(e);
      --count_;
    } else {
      ++e;
    }
  }
  if (l.empty()) map_.erase(it);
}

void NonPushedTxStore::RemoveOld(LocalTime now) {
  // Every entry is at least as young as oldest_: none has aged out yet.
  if (count_ == 0 || now - oldest_ <= MaxAge) return;
  std::optional<LocalTime> oldest;
  for (auto it = map_.begin(); it != map_.end();) {
    auto& l = it->second;
    for (auto e = l.begin(); e != l.end();) {
      if (now - e->Since > MaxAge) {
        e = l.erase(e);
        --count_;
      } else {
        oldest = oldest ? std::min(*oldest, e->Since) : e->Since;
        ++e;
      }
    }
    if (l.empty())
      it = map_.erase(it);
    else
      ++it;
  }
  oldest_ = oldest.value_or(0);
}

}  // namespace qc::node::txprocess::resolver
