// Missing account transactions: requests for a parent that a push lacks,
// their answers, the resending of stored proposals and account revival.
#include "node/txprocess/resolver/conflictresolver_missing.h"

#include <algorithm>
#include <map>

#include "ledger/account/accountsmpt.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::resolver {

namespace {

constexpr LocalTime kMissingTxDue = 6'000'000'000;
// Validated round states tried when a revive notice's summary is proven.
constexpr int kReviveProofRounds = 8;

Error missingReadTx(types::ByteReader& r, TxPtr& tx) {
  auto [t, err] = types::ReadTx(r);
  if (err) return err;
  if (!t) return Error::Text("invalid tx");
  tx = std::move(t);
  return {};
}

bool missingLinkIs(const TxPtr& tx, const Digest& want) {
  auto link = LinkHashOf(tx);
  return link && *link == want;
}

}  // namespace

// ---- records ----

Error MsgRequestMissingAccountTx::Marshal(types::Writer& w) const { return types::BinaryWrites(w, Addr, Height, Hash); }
Error MsgRequestMissingAccountTx::Unmarshal(types::ByteReader& r) { return types::BinaryReads(r, Addr, Height, Hash); }

Error MsgReplyMissingAccountTx::Marshal(types::Writer& w) const { return types::WriteTx(Tx, w); }
Error MsgReplyMissingAccountTx::Unmarshal(types::ByteReader& r) { return missingReadTx(r, Tx); }

Error MsgRequestMissingAccountTxs::Marshal(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, Addr)) return err;
  for (types::TxHeight h : Heights)
    if (Error err = types::BinaryWrites(w, h)) return err;
  for (const Digest& d : Hashes)
    if (Error err = types::BinaryWrites(w, d)) return err;
  return {};
}

Error MsgRequestMissingAccountTxs::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, Addr)) return err;
  for (types::TxHeight& h : Heights)
    if (Error err = types::BinaryReads(r, h)) return err;
  for (Digest& d : Hashes)
    if (Error err = types::BinaryReads(r, d)) return err;
  return {};
}

Error MsgReplyMissingAccountTxs::Marshal(types::Writer& w) const {
  if (Error err = types::WriteCount7(w, Txs.size())) return err;
  for (const auto& tx : Txs)
    if (Error err = types::WriteTx(tx, w)) return err;
  return {};
}

Error MsgReplyMissingAccountTxs::Unmarshal(types::ByteReader& r) {
  uint64_t count = 0;
  if (Error err = types::ReadCount7(r, count)) return err;
  Txs.clear();
  if (count == 0) return {};
  if (Error err = types::CheckListCount(r, count, VoteReqTxMinSize)) return err;
  if (count > static_cast<uint64_t>(MissingTxBatchSize)) return Error::Text("too big num of elements");
  Txs.resize(count);
  for (auto& tx : Txs)
    if (Error err = missingReadTx(r, tx)) return err;
  return {};
}

Error MsgNotifyReviveAccount::Marshal(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, Addr, Round)) return err;
  return types::BinaryWriteOptionalPtr(w, RestoreInfo);
}

Error MsgNotifyReviveAccount::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, Addr, Round)) return err;
  return types::BinaryReadOptionalPtr(r, RestoreInfo);
}

// ---- the parent of a transaction that cannot be pushed ----

void ConflictResolver::onMissingParent(const types::Address& owner, const types::TxPtr& parent) {
  if (parkMissingParent(owner, parent)) requestNextAncestor(owner, parent);
}

bool ConflictResolver::parkMissingParent(const types::Address& owner, const types::TxPtr& parent) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l || !parent) return false;
  Result<types::TxPtr> held = l->GetAccountTx(owner, parent->Height);
  if (held.ok() && *held) {
    auto a = types::calculateTxHash(**held, false);
    auto b = types::calculateTxHash(*parent, false);
    if (a.ok() && b.ok() && *a == *b) return false;
  }
  return AddNonPushedTx(owner, parent, nullptr, true);
}

// A gap of several entries (proposals this node did not take while its loop
// was held up) is walked down from its top: an answer brings the asked entry
// and up to fifteen of its parents, and only then is the next parent known by
// its link. Waiting the batch's 6 s before each such ask made a gap take some
// 7 s per step, longer than a round's entries have to reach the round state
// under load, so the parent of the lowest entry delivered is asked for as
// soon as the answer comes.
void ConflictResolver::requestNextAncestor(const types::Address& owner, const types::TxPtr& parent) {
  if (!types::TF_USE_REQ_MISS_TX || !parent || parent->Height <= 0) return;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  const types::TxHeight h = parent->Height - 1;
  if (Result<types::TxPtr> held = l->GetAccountTx(owner, h); held.ok() && *held && missingLinkIs(*held, parent->PrevLink))
    return;
  if (nonPushed_.Find(owner, h, parent->PrevLink)) return;
  if (!types::TF_COLLECT_REQ_MISS_TXS_AND_DO_ALL_AT_ONCE) {
    (void)RequestMissingAccountTx(owner, parent);
    return;
  }
  missingTxs_[owner].emplace(std::make_pair(h, parent->PrevLink), localNow() + kMissingTxDue);
  (void)SendMsgMissingAccountTxs(owner);
}

void ConflictResolver::CheckAndRequestMissingAccountTx(const types::Address& owner, const types::TxPtr& tx) {
  if (!tx) return;
  if (const NonPushedTxInfo* waiting = nonPushed_.Find(owner, tx->Height - 1, tx->PrevLink); waiting) {
    RemoveMissingTxFromCache(owner, *tx);
    return;
  }
  if (types::TF_COLLECT_REQ_MISS_TXS_AND_DO_ALL_AT_ONCE)
    (void)RequestMissingAccountTxs(owner, tx);
  else
    (void)RequestMissingAccountTx(owner, tx);
}

Error ConflictResolver::RequestMissingAccountTx(const types::Address& owner, const types::TxPtr& next) {
  if (!types::TF_USE_REQ_MISS_TX || !next) return {};
  return requestMissingAt(owner, next->Height - 1, next->PrevLink);
}

void ConflictResolver::askAgainForLetGo(const types::Address& owner, types::TxHeight h, const types::Digest& link) {
  if (!types::TF_USE_REQ_MISS_TX || nonPushed_.Find(owner, h, link)) return;
  if (!types::TF_COLLECT_REQ_MISS_TXS_AND_DO_ALL_AT_ONCE) {
    (void)requestMissingAt(owner, h, link);
    return;
  }
  missingTxs_[owner].emplace(std::make_pair(h, link), localNow() + kMissingTxDue);
  (void)SendMsgMissingAccountTxs(owner);
}

Error ConflictResolver::requestMissingAt(const types::Address& owner, types::TxHeight h, const types::Digest& link) {
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return {};
  MsgRequestMissingAccountTx req{owner, h, link};
  PayloadOf<MsgRequestMissingAccountTx> payload(req);
  return f->SendQueryToWorld(
      MSG_REQUEST_MISSING_ACCOUNT_TX, &payload,
      [this, req](const network::ReplyKey&, const network::PeerRef&, types::ByteView data, WaitEvent) -> Error {
        MsgReplyMissingAccountTx ans;
        types::BytesReader r(data);
        if (Error err = ans.Unmarshal(r)) return err;
        if (ans.Tx && ans.Tx->Height == req.Height && missingLinkIs(ans.Tx, req.Hash)) onMissingParent(req.Addr, ans.Tx);
        return {};
      },
      nullptr);
}

Error ConflictResolver::RequestMissingAccountTxs(const types::Address& owner, const types::TxPtr& next) {
  if (!types::TF_USE_REQ_MISS_TX || !next) return {};
  // A parent asked for again keeps its first due time: the timer retries
  // its child every second, and a due time moved on each retry would never
  // come.
  auto& wanted = missingTxs_[owner];
  wanted.emplace(std::make_pair(next->Height - 1, next->PrevLink), localNow() + kMissingTxDue);
  if (wanted.size() >= static_cast<size_t>(MissingTxBatchSize)) return SendMsgMissingAccountTxs(owner);
  return {};
}

Error ConflictResolver::SendMsgMissingAccountTxs(const types::Address& owner) {
  auto it = missingTxs_.find(owner);
  if (it == missingTxs_.end()) return {};
  MsgRequestMissingAccountTxs req;
  req.Addr = owner;
  size_t i = 0;
  for (const auto& [key, due] : it->second) {
    if (i >= static_cast<size_t>(MissingTxBatchSize)) break;
    req.Heights[i] = key.first;
    req.Hashes[i] = key.second;
    ++i;
  }
  missingTxs_.erase(it);
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return {};
  PayloadOf<MsgRequestMissingAccountTxs> payload(req);
  return f->SendQueryToWorld(
      MSG_REQUEST_MISSING_ACCOUNT_TXS, &payload,
      [this, req](const network::ReplyKey&, const network::PeerRef&, types::ByteView data, WaitEvent) -> Error {
        MsgReplyMissingAccountTxs ans;
        types::BytesReader r(data);
        if (Error err = ans.Unmarshal(r)) return err;
        // Each delivered transaction is matched against every asked slot: an
        // answer that leaves out a slot still delivers the ones after it.
        // An answer may follow the asked transactions with their parents:
        // one that is the parent (height and link) of a transaction
        // delivered before it in the answer is delivered too.
        std::vector<types::TxPtr> delivered;
        std::map<types::TxHeight, Digest> parentLinks;
        for (const auto& tx : ans.Txs) {
          if (!tx) continue;
          bool asked = false;
          for (size_t s = 0; s < req.Heights.size() && !asked; ++s)
            asked = req.Hashes[s] != Digest{} && req.Heights[s] == tx->Height && missingLinkIs(tx, req.Hashes[s]);
          if (!asked) {
            auto p = parentLinks.find(tx->Height);
            if (p == parentLinks.end() || !missingLinkIs(tx, p->second)) continue;
          }
          delivered.push_back(tx);
          if (tx->Height > 0) parentLinks[tx->Height - 1] = tx->PrevLink;
        }
        // All of them wait before the next parent is asked for, so that only
        // the lowest of a delivered run asks.
        std::vector<types::TxPtr> parked;
        for (const auto& tx : delivered)
          if (parkMissingParent(req.Addr, tx)) parked.push_back(tx);
        for (const auto& tx : parked) requestNextAncestor(req.Addr, tx);
        return {};
      },
      nullptr);
}

void ConflictResolver::CleanupMissingTxFromCache() {
  if (missingTxs_.empty()) return;
  const LocalTime now = localNow();
  std::vector<types::Address> due;
  for (const auto& [owner, wanted] : missingTxs_)
    for (const auto& [key, at] : wanted)
      if (at <= now) {
        due.push_back(owner);
        break;
      }
  for (const auto& owner : due) (void)SendMsgMissingAccountTxs(owner);
}

Error ConflictResolver::OnReceiveRequestMissingAccountTx(const network::ReplyKey& key, const network::PeerRef&,
                                                         types::ByteView payload) {
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return {};
  MsgRequestMissingAccountTx req;
  types::BytesReader r(payload);
  if (Error err = req.Unmarshal(r)) return f->SkipReply(key, err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (l) {
    Result<types::TxPtr> tx = l->GetAccountTx(req.Addr, req.Height);
    if (tx.ok() && *tx && missingLinkIs(*tx, req.Hash)) {
      MsgReplyMissingAccountTx ans{*tx};
      PayloadOf<MsgReplyMissingAccountTx> p(ans);
      return f->SendAnswer(key, &p);
    }
  }
  return f->SkipReply(key, Error{});
}

Error ConflictResolver::OnReceiveRequestMissingAccountTxs(const network::ReplyKey& key, const network::PeerRef&,
                                                          types::ByteView payload) {
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return {};
  MsgRequestMissingAccountTxs req;
  types::BytesReader r(payload);
  if (Error err = req.Unmarshal(r)) return f->SkipReply(key, err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  MsgReplyMissingAccountTxs ans;
  for (size_t s = 0; l && s < req.Heights.size(); ++s) {
    if (req.Hashes[s] == Digest{}) continue;  // an empty slot
    Result<types::TxPtr> tx = l->GetAccountTx(req.Addr, req.Heights[s]);
    if (tx.ok() && *tx && missingLinkIs(*tx, req.Hashes[s])) ans.Txs.push_back(*tx);
  }
  // The asked transactions stand first, in slot order: a requester may pair
  // the i-th entry of the answer with slot i. The room left goes to their
  // parents, each asked one's run walked down in slot order: a requester
  // whose gap is deeper than one entry gets up to 16 from one answer instead
  // of asking once per entry. Every parent follows its child.
  const size_t asked = ans.Txs.size();
  const size_t room = static_cast<size_t>(MissingTxBatchSize);
  for (size_t i = 0; l && i < asked && ans.Txs.size() < room; ++i) {
    for (types::TxPtr child = ans.Txs[i]; child && child->Height > 0 && ans.Txs.size() < room;) {
      const bool listed = std::any_of(ans.Txs.begin(), ans.Txs.end(), [&](const types::TxPtr& t) {
        return t && t->Height == child->Height - 1 && missingLinkIs(t, child->PrevLink);
      });
      if (listed) break;
      Result<types::TxPtr> parent = l->GetAccountTx(req.Addr, child->Height - 1);
      if (!parent.ok() || !*parent || !missingLinkIs(*parent, child->PrevLink)) break;
      ans.Txs.push_back(*parent);
      child = *parent;
    }
  }
  if (ans.Txs.empty()) return f->SkipReply(key, Error{});
  PayloadOf<MsgReplyMissingAccountTxs> p(ans);
  return f->SendAnswer(key, &p);
}

// ---- stored proposals ----

void ConflictResolver::ResendProposedTx(ledger::Ledger& l, types::RoundNum round) {
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return;
  const types::RoundNum from = round < 2 ? 1 : round - 1;
  for (types::RoundNum r = from; r <= round; ++r)
    l.roundStates.ProcessProposedTxs(r, [f](const types::Bytes& data) {
      auto m = f->MakeMessage(MSG_PROPOSE_TX, data, 0);
      if (m.ok()) (void)f->SendToPeers(*m);
    });
}

// ---- account revival ----

std::pair<bool, bool> ConflictResolver::IsRetiredAccount(const types::Address& addr) {
  if (!node_->IsHoldingAccount(addr).first) return {false, false};
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return {false, false};
  std::optional<ledger::account::AliveFlagEvent> flag = l->GetAccountLatestAliveFlag(addr);
  if (!flag) return {true, true};
  if (flag->On == ledger::account::AF_off) return {true, false};
  return {false, false};
}

Error ConflictResolver::NotifyReviveAccount(const types::Address& addr) {
  auto [retired, restore] = IsRetiredAccount(addr);
  if (!retired) return {};
  MsgNotifyReviveAccount msg;
  msg.Addr = addr;
  msg.Round = node_->GetRound();
  if (restore) {
    ledger::HoldTxChain* hold = node_->GetHoldTxChain();
    std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
    if (!hold || !l) return Error::Text("no held account chain");
    auto summary = hold->GetAccountLatestSummary(addr);
    if (!summary.ok()) return summary.error();
    if (!*summary) return Error::Text("no account summary");
    auto info = std::make_shared<AccountRestorationInfo>();
    info->Summary = (*summary)->DeepCopy();
    // The summary is proven against the account trie of the latest
    // validated round state; receivers refuse a revival they cannot check.
    const types::RoundNum v = l->GetLatestValidatedRound();
    std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l->GetAccountsSnapshot(v);
    if (!snap || !snap->GetStorage()) return Error::Text("account proof is not available");
    ledger::account::AccountPtr a = snap->GetAccountAtRound(addr, snap->GetRound());
    if (!a) return Error::Text("account proof is not available");
    auto [proof, perr] = a->generateProofFromSummary(types::MerkleProof{}, snap->GetRound(), *snap->GetStorage());
    if (perr) return perr;
    if (Error err = snap->GenerateProof(proof, addr)) return err;
    info->AccountProof = std::move(proof);
    msg.RestoreInfo = std::move(info);
  }
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return {};
  PayloadOf<MsgNotifyReviveAccount> payload(msg);
  return f->BroadcastIM(MSG_NOTIFY_REVIVE_ACCOUNT, &payload);
}

Error ConflictResolver::OnReceiveNotifyReviveAccount(const network::MessagePtr& m) {
  if (!m) return {};
  MsgNotifyReviveAccount msg;
  types::BytesReader r(m->Data.View());
  if (Error err = msg.Unmarshal(r)) return err;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return {};
  // A revival changes the shard's accounts: it needs the summary proven
  // against the account trie of one of the shard's recent validated round
  // states.
  if (!msg.RestoreInfo) return Error::Text("revive account without its proof");
  const ledger::account::SummaryInfo& summary = msg.RestoreInfo->Summary;
  if (msg.RestoreInfo->AccountProof.GetCount() == 0) return Error::Text("revive account without its proof");
  const types::Digest leaf = summary.CalculateHash();
  bool proven = false;
  types::RoundNum r0 = l->GetLatestValidatedRound();
  for (int i = 0; i < kReviveProofRounds && r0 != 0 && !proven; ++i) {
    std::shared_ptr<ledger::roundstate::RoundState> rs = l->GetValidatedRoundState(r0);
    if (rs && msg.RestoreInfo->AccountProof.VerifyProof(leaf, rs->Core.AcctHash, false)) proven = true;
    const types::RoundNum prev = l->GetPrevValidatedRound(r0);
    if (prev >= r0) break;
    r0 = prev;
  }
  if (!proven) return Error::Text("revive account proof verification failed");
  auto shared = std::make_shared<ledger::account::SummaryInfo>(summary.DeepCopy());
  auto revived = l->accounts.ReviveAccount(msg.Addr, msg.Round, shared);
  if (!revived.ok()) return revived.error();
  ledger::HoldTxChain* hold = node_->GetHoldTxChain();
  if (!hold) return util::cerrors::New(util::cerrors::E_NoAccount);
  return hold->SetAccountAFHash(msg.Addr, ledger::account::AF_on, msg.Round);
}

}  // namespace qc::node::txprocess::resolver
