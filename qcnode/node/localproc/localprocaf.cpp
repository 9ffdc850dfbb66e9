// Alive flags after a split, held chains that miss transactions, and the
// retirement of accounts at ledger pruning.
#include "node/localproc/localprocaf.h"

#include <algorithm>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/localproc/holdchain/holdchainproc.h"
#include "node/localproc/localproc.h"
#include "util/cerrors/cerrors.h"
#include "crypto/grand/grand.h"

namespace qc::node::localproc {

namespace cerrors = util::cerrors;

// Settles accounts whose alive flag a shard split left pending, asks again for held chains that
// lag behind the ledger, and retires accounts. ProcessAliveFlagPendingAccounts settles what it can
// decide locally and asks the directory about the rest. The answer reaches settleAliveFlagPending,
// which either tells the home shard that the account works here, or checks the proof, settles the
// flag and broadcasts message 313. onReceiveNotifyAccountFinishPendingAF checks the proof again on
// the receiving node before it settles the flag there. Both leave the flag alone while
// isLocalSplitPending holds. Marshal and Unmarshal must keep the same field order.
Error msgNotifyAccountFinishPendingAF::Marshal(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, addr, round, workingShard, workingShardRound, proofRound)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, keyInfo)) return err;
  return types::BinaryWriteOptionalPtr(w, proof);
}

Error msgNotifyAccountFinishPendingAF::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, addr, round, workingShard, workingShardRound, proofRound)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, keyInfo)) return err;
  return types::BinaryReadOptionalPtr(r, proof);
}

// Walks both lists once with one index each, which relies on their runs being in ascending order.
// Held 0-9 against ledger 0-5 and 7-9 passes both ledger runs, so i reaches 2 and the answer is
// true.
bool HeldChainComplete(const util::chunklist::HeightChunks& held, const util::chunklist::HeightChunks& ledger) {
  const auto& h = held.Chunks();
  const auto& l = ledger.Chunks();
  size_t i = 0, j = 0;
  while (i < l.size() && j < h.size()) {
    // A ledger run that starts above the held run lies in a later one.
    if (l[i].Bottom > h[j].Top) {
      ++j;
      continue;
    }
    if (h[j].Bottom > l[i].Bottom || l[i].Top > h[j].Top) return false;
    ++i;
  }
  // A ledger run above the held top uses up j and leaves i short, so held 0-9 against ledger 11-12
  // fails here. An empty ledger passes the first test, but an empty held chain still fails on its
  // size.
  return i == l.size() && h.size() == 1 && h[0].Bottom == 0;
}

bool MissingHoldRequestDue(types::RoundNum r, types::RoundNum lastRound, int64_t count) {
  // Without this test the unsigned subtraction below would wrap, and a record from a later round
  // would look long overdue.
  if (r < lastRound) return false;
  // The clamp keeps the shift defined for a negative or very large count. With the last request at
  // round 9 and a count of 2 the spacing is 4, so round 12 is too early and round 13 is due.
  const int64_t e = std::clamp<int64_t>(count, 0, MaxMissingHoldRequestExponent);
  return uint64_t{r} - uint64_t{lastRound} >= (uint64_t{1} << e);
}

void LocalContext::tryRecoverMissingHoldAccounts(RoundNum round) {
  if (!node) return;
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  LedgerPtr local = node->GetLocalLedger();
  if (!hold || !local) return;
  int asked = 0;
  for (const Address& a : hold->GetAddrList(false)) {
    std::optional<RoundNum> since = local->HasAccountAtRound(a, round);
    // With since at 100 the account is first considered in round 104. The sum is taken in 64 bits,
    // so it cannot wrap near the top of the round range.
    if (!since || uint64_t{round} < uint64_t{*since} + 4) continue;
    Result<util::chunklist::HeightChunks> held = hold->GetAccountHeightsToDownload(a, {});
    if (!held.ok()) continue;
    auto [inLedger, err] = local->GetAccountHeightsToDownload(a, {});
    if (err || !inLedger) continue;
    if (HeldChainComplete(*held, *inLedger)) continue;
    // Without a record both stay 0, which makes a request due in any round from 1 on.
    RoundNum last = 0;
    int64_t count = 0;
    if (auto it = lastReqMissingHoldAccMsg.find(a); it != lastReqMissingHoldAccMsg.end() && it->second) {
      last = it->second->round;
      count = it->second->reqCount;
    }
    if (!MissingHoldRequestDue(round, last, count)) continue;
    // Counted before the call, so the total logged below includes requests that failed.
    ++asked;
    if (Error e = requestMissingHoldAccount(a, round))
      print(util::clog::CL_Change_Shard, util::clog::L_MINOR_INFO, "requestMissingHoldAccount addr:%.2x, err:%v\n", a,
            e);
  }
  print(util::clog::CL_Change_Shard, util::clog::L_MINOR_INFO, "tryRecoverMissingHoldAccounts(%d) asked for %d accounts\n",
        round, asked);
}

// The split of the local shard is still pending at round: the world's
// latest validated state has an add-shard round at or before it, the next
// new shard's parent is the local shard and the world has fewer shards
// than its goal.
bool LocalContext::isLocalSplitPending(RoundNum round) {
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  LedgerPtr local = node->GetLocalLedger();
  if (!world || !local) return false;
  const ledger::world::WorldRoundStatePtr& v = world->GetLatestValidatedWorldRoundState();
  // An add-shard round of 0 or 1 is treated as no split.
  if (!v || v->Core.AddShardRound <= 1 || round < v->Core.AddShardRound) return false;
  const ledger::world::NewShardResult next = world->GetNewShard();
  return !next.err && next.parent == local->GetShard() && world->GetTotalShardCount() < world->GetGoalShardCount();
}

Error LocalContext::notifyAccountFinishPendingAF(const msgNotifyAccountFinishPendingAF& rec) {
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!net) return Error::Text("local context not initialised");
  return net->BroadcastIM(MSG_NOTIFY_ACCOUNT_FINISH_PENDING_AF, &rec);
}

Error LocalContext::onReceiveNotifyAccountFinishPendingAF(const network::MessagePtr& m) {
  if (!node) return Error::Text("local context not initialised");
  msgNotifyAccountFinishPendingAF rec;
  types::BytesReader r(m->Data.View());
  if (Error err = rec.Unmarshal(r)) return err;
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return Error::Text("local context not initialised");
  if (local->IsBlockedByConsensusLock(rec.round)) return cerrors::New(cerrors::E_ConsensusLockedRound);
  if (!rec.proof || rec.proofRound < rec.round) return Error::Text("invalid dir proof");
  const ledger::directory::ShardRoundPair ws{rec.workingShard, rec.workingShardRound};
  // A missing key is checked as an empty one. settleAliveFlagPending substitutes the same value,
  // so sender and receiver test the proof against the same entry.
  const AccountDirKeyInfo key = rec.keyInfo ? *rec.keyInfo : AccountDirKeyInfo{};
  auto [verified, pending] = checkDirectoryProof(rec.addr, rec.proofRound, &ws, key, 0, &*rec.proof);
  if (verified) {
    // A proven notice that arrives while the split is pending leaves the flag as it is and is
    // still reported as handled.
    if (!isLocalSplitPending(rec.round))
      (void)local->AccountFinishAFPending(rec.addr, rec.round, ledger::account::AF_on);
    return {};
  }
  // A proof whose round state has not arrived: dropped; the senders repeat.
  if (pending) return {};
  return Error::Text("dir proof mismatched");
}

void LocalContext::ProcessAliveFlagPendingAccounts(RoundNum round, const std::function<void(const Address&)>& onRemove) {
  if (!node) return;
  LedgerPtr local = node->GetLocalLedger();
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (!local || !world) return;
  const ShardNum localShard = local->GetShard();
  const std::optional<Address> host = node->GetHost();

  // Only some nodes ask the directory for each pending account.
  bool selected = false;
  if (host) {
    selected = world->IsReliableNodeHostAtShard(localShard, *host, round).first;
    if (ledger::roundstate::RoundStatePtr v = local->GetValidatedRoundState(node->GetRound());
        v && v->Proposer == *host)
      selected = true;
    if (!selected && node->IsCommittee(*host, round)) {
      // An error from the generator counts as not selected. A committee member that misses this
      // draw still gets the one below: with even draws its chance is 0.3 + 0.7 * 0.1, or 37
      // percent.
      Error err;
      selected = crypto::grand::Rand.Intn(1000, &err) < 300 && !err;
    }
  }
  if (!selected) {
    Error err;
    selected = crypto::grand::Rand.Intn(1000, &err) < 100 && !err;
  }
  const RoundNum v = local->GetLatestValidatedRound();
  if (v == 0) return;
  const ShardNum newest = world->GetTotalShardCount() - 1;

  // Copied out first, so that the loop settles accounts outside the enumeration. The loop runs on
  // every node; `selected` only holds back the directory requests at its end.
  std::vector<std::pair<Address, ledger::account::OnOffState>> pending;
  local->accounts.EnumAFPendingAccounts(
      local->storage.afPendingAddrStorage,
      [&](const Address& a, ledger::account::OnOffState s) { pending.emplace_back(a, s); });
  for (const auto& [a, s] : pending) {
    std::optional<ledger::account::AliveFlagEvent> e = local->GetAccountLatestAliveFlag(a);
    if (e && e->Pos < round) {
      // Without a sibling for the newest shard the side of the split cannot be decided. The
      // account is then not switched off but goes on to the checks below.
      if ((s == ledger::account::AF_splitting0 || s == ledger::account::AF_splitting1) &&
          !world->GetSiblingShard(newest).ok()) {
        print(util::clog::CL_Shard, util::clog::L_CRITICAL_ERROR, "something wrong happened during processing pending AF\n");
      } else if ((s == ledger::account::AF_splitting0 && localShard == newest) ||
                 (s == ledger::account::AF_splitting1 && localShard != newest)) {
        (void)local->AccountFinishAFPending(a, round, ledger::account::AF_off);
        if (onRemove) onRemove(a);
        continue;
      }
    }
    // Stationary addresses are never looked up in the directory: a validated block height above 0
    // settles them alive, otherwise they stay pending for a later call.
    if (dir::IsStationaryAddress(a)) {
      auto [height, err] = local->GetAccountValidatedTxBlockEndPosition(a);
      if (!err && height > 0) (void)local->AccountFinishAFPending(a, round, ledger::account::AF_on);
      continue;
    }
    // Round 0 is excluded because the request below asks for round - 1, which would wrap.
    if (local->evicted.IsAccountEmigrating(a, round) || !selected || round == 0) continue;
    // The answer may come after this context is gone or the node has switched ledgers. Weak
    // references keep neither alive and let the callback notice the change.
    const std::weak_ptr<LocalContext*> w = LifeToken();
    const std::weak_ptr<ledger::Ledger> started = local;
    const Address addr = a;
    const ledger::account::OnOffState state = s;
    (void)RequestAccountDirectory(
        addr, round - 1,
        [w, started, addr, state, round, v](const Address&, const ledger::directory::ShardRoundPair* ws,
                                            const AccountDirKeyInfo* k, const types::MerkleProof* p,
                                            RoundNum proofRound, WaitEvent wev) -> Error {
          if (wev.IsShardChanged()) return {};
          return WithLocalContext(w, "ProcessAliveFlagPendingAccounts answer", [&](LocalContext& c) -> Error {
            LedgerPtr l = started.lock();
            if (!l || l != c.node->GetLocalLedger()) return {};
            // The flag is read again because a 313 notice or an earlier answer may have settled it
            // while the request was under way.
            std::optional<ledger::account::AliveFlagEvent> now = l->GetAccountAliveFlag(addr, round + 1);
            if (!now || now->On != state) return {};
            // The pointers are copied into values because settle may run from the sync callback,
            // long after this answer has returned.
            std::optional<ledger::directory::ShardRoundPair> wsv =
                ws ? std::optional<ledger::directory::ShardRoundPair>(*ws) : std::nullopt;
            std::optional<AccountDirKeyInfo> kv = k ? std::optional<AccountDirKeyInfo>(*k) : std::nullopt;
            std::optional<types::MerkleProof> pv = p ? std::optional<types::MerkleProof>(*p) : std::nullopt;
            auto settle = [w, addr, state, round, v, wsv, kv, pv, proofRound] {
              WithLocalContext(w, "ProcessAliveFlagPendingAccounts settle", [&](LocalContext& c2) {
                c2.settleAliveFlagPending(addr, state, round, v, wsv ? &*wsv : nullptr, kv ? &*kv : nullptr,
                                          pv ? &*pv : nullptr, proofRound);
              });
            };
            if (c.node->IsInSync()) {
              // One pending settling per account.
              c.node->AddSyncCompleteCallback(util::strfmt::Sprintf("SettleAF%.4x", addr), settle);
            } else {
              settle();
            }
            return {};
          });
        },
        nullptr);
  }
}

void LocalContext::settleAliveFlagPending(const Address& addr, ledger::account::OnOffState state, RoundNum round,
                                          RoundNum v, const ledger::directory::ShardRoundPair* ws,
                                          const AccountDirKeyInfo* key, const types::MerkleProof* proof,
                                          RoundNum proofRound) {
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return;
  const ShardNum localShard = local->GetShard();
  // Without a working shard, or with a different one, the directory entry does not support this
  // shard. The flag stays pending and only the home shard is notified, so a later call can ask
  // again.
  if (!ws || ws->Shard != localShard) {
    // The home shard is told that the account works here.
    const int8_t reason = state == ledger::account::AF_splitting1 ? 4 : 1;
    NotifyToUpdateAccountDirectoryWithAccount(addr, v, localShard, reason, !ws && (!key || key->IsEmpty()));
    return;
  }
  // The request asked for round - 1, so for round 50 a proof of round 49 is the oldest accepted.
  if (!proof || proofRound + 1 < round) return;
  auto [verified, pending] =
      checkDirectoryProof(addr, proofRound, ws, key ? *key : AccountDirKeyInfo{}, 0, proof);
  if (!verified || pending) return;
  // Split and lock are tested at v, the validated round at which the flag is settled, and not at
  // the round that started the request.
  if (isLocalSplitPending(v)) return;
  if (local->IsBlockedByConsensusLock(v)) return;
  (void)local->AccountFinishAFPending(addr, v, ledger::account::AF_on);
  // The proof travels with the notice, so nodes that were not selected can settle the account
  // without a directory request of their own.
  msgNotifyAccountFinishPendingAF rec;
  rec.addr = addr;
  rec.round = v;
  rec.workingShard = ws->Shard;
  rec.workingShardRound = ws->Round;
  if (key) rec.keyInfo = *key;
  rec.proof = *proof;
  rec.proofRound = proofRound;
  (void)notifyAccountFinishPendingAF(rec);
}

void LocalContext::RetireAccounts(const LedgerPtr& l, RoundNum round) {
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return;
  std::vector<ledger::account::RetireAccountInfo> orders;
  // The orders are copied by value and null entries skipped. The ledger is called even when none
  // remain, and the callback removes the node's guest for each address it reports.
  for (const ledger::world::RetireAccountInfoPtr& p : world->GetGlobalInfo().GetRetireAccountInfo(round))
    if (p) orders.push_back(*p);
  INodeL* n = node;
  l->accounts.RetireAccounts(round, orders, [n](const Address& a) { (void)n->RemoveGuest(a); });
}

}  // namespace qc::node::localproc
