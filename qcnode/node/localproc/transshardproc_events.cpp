// Move-shard events: the source shard keeps an account's move transaction
// as its emigration event and an evicted host's destination as its eviction
// event, and visits both every round. An emigration event either finds the
// account staying, sends it to the destination shard (304, 305) and marks
// it emigrating, or, once the directory places it elsewhere, emigrates it
// from the local ledger and hands it to its new holders. At the destination
// a validated arrival completes the move.
//
// Every event change is written to the ledger's move-shard event table
// before the in-memory maps, so that the maps never hold what a restart
// would not restore.
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/transshard/transshardproc.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

namespace {

Error meNoContext() { return cerrors::New(cerrors::E_NoContext); }

std::string meAddrHex(const Address& a) { return util::strfmt::Sprintf("%x", ByteView(a.data(), a.size())); }

}  // namespace

// ---- recording events ----

void LocalContext::SetMoveShardEvent(const ledger::world::AccountMoveShardEvents& ev) {
  // Replaces both maps whole and, unlike the recorders below, writes nothing to the event table,
  // so the caller has to pass events that the table already holds.
  accountMoveShardEvents.Emigration = ev.Emigration;
  accountMoveShardEvents.Eviction = ev.Eviction;
}

// Keeps one emigration transaction per account, the one with the highest round. With a stored
// transaction of round 7, one of round 6 is ignored, while another of round 7 replaces it. A null
// transaction or a node without a local ledger records nothing.
void LocalContext::AddAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l || !tx) return;
  auto it = accountMoveShardEvents.Emigration.find(addr);
  if (it != accountMoveShardEvents.Emigration.end() && it->second && tx->Round < it->second->Round) return;
  // A failed write returns before the map changes, so the earlier event, if there is one, stays in
  // force in memory.
  if (l->evicted.WriteEmigrationEventToStorage(addr, *tx)) return;
  accountMoveShardEvents.Emigration[addr] = tx;
}

void LocalContext::AddAccountEvictionEvent(const Address& addr, const ledger::roundstate::EvictionEvent& ev) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return;
  auto it = accountMoveShardEvents.Eviction.find(addr);
  if (it != accountMoveShardEvents.Eviction.end()) {
    const std::optional<Address> host = node->GetHost();
    // A stored event gives way to a new one only while its own move is unfinished. For this node's
    // host that means the stored destination is not the shard it now works in: DestP1 is the shard
    // number plus one, so in shard 2 a stored 3 means the host has arrived. For another host it
    // means that its account is still in the local ledger.
    const bool inProgress = host && *host == addr ? it->second.DestP1 != GetLocalShard() + 1 : l->HasAccount(addr);
    if (!inProgress) return;
  }
  if (l->evicted.WriteEvictionEventToStorage(addr, ev)) return;
  accountMoveShardEvents.Eviction[addr] = ev;
}

// The caller names the transaction it has dealt with, and the event goes only if that same
// transaction is still stored. A directory answer can come back after a newer transaction has
// replaced the event, and the newer one must survive it.
void LocalContext::DeleteAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return;
  auto it = accountMoveShardEvents.Emigration.find(addr);
  if (it == accountMoveShardEvents.Emigration.end() || !types::IsSameTx(it->second.get(), tx.get())) return;
  if (l->evicted.DelEmigrationEventFromStorage(addr)) return;
  accountMoveShardEvents.Emigration.erase(addr);
}

void LocalContext::deleteAccountEvictionEvent(const Address& addr) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return;
  if (l->evicted.DelEvictionEventFromStorage(addr)) return;
  accountMoveShardEvents.Eviction.erase(addr);
}

// ---- the per-round visit ----

void LocalContext::processAccountMoveShardEvents(RoundNum round) {
  // Evictions are visited before emigrations. The errors of the visits are dropped on purpose of
  // retrying: an event that is not deleted is simply visited again in a later round.
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return;
  const ShardNum local = GetLocalShard();
  const std::optional<Address> host = node->GetHost();
  // Copies: the visits may add, replace or delete events.
  const std::map<Address, ledger::roundstate::EvictionEvent> evictions = accountMoveShardEvents.Eviction;
  for (const auto& [addr, ev] : evictions) {
    const bool isHost = host && *host == addr;
    // DestP1 is the destination plus one. In shard 0, an event with DestP1 1 is finished, and one
    // with DestP1 2 goes on towards shard 1 as long as the evicted address is this node's host or
    // its account is still held here.
    const bool inProgress = ev.DestP1 != local + 1 && (isHost || l->HasAccount(addr));
    if (!inProgress) {
      deleteAccountEvictionEvent(addr);
      continue;
    }
    // The evicted host has to come first: both functions below take addrs[0] as the moving host
    // and the rest as the accounts that go with it.
    std::vector<Address> addrs{addr};
    addrs.insert(addrs.end(), ev.Delegatee.begin(), ev.Delegatee.end());
    if (isHost) {
      (void)ProcessChangeShard(addrs, round, local, ev.DestP1 - 1);
    } else {
      (void)ProcessNodeMoveShard(addrs, round, local, ev.DestP1 - 1);
    }
  }
  // This copy is taken after the eviction visits, so that it reflects any event they changed.
  const std::map<Address, types::TxPtr> emigrations = accountMoveShardEvents.Emigration;
  print(clog::CL_Shard, clog::L_MINOR_INFO, "processAccountMoveShardEvents(%d) visited %d eviction and %d emigration events\n",
        round, evictions.size(), emigrations.size());
  for (const auto& [addr, tx] : emigrations) {
    if (l->HasAccount(addr)) {
      (void)ProcessAccountMoveShard(addr, round, tx);
    } else {
      // The account has left the ledger, so nothing remains to be sent or emigrated for this
      // transaction.
      DeleteAccountEmigrationEvent(addr, tx);
    }
  }
}

// ---- source side ----

Error LocalContext::ProcessAccountMoveShard(Address addr, RoundNum round, const types::TxPtr& tx) {
  // Checks what can be checked locally, then asks the directory for the account's working shard
  // and continues in onMovingAccountWorkingShard. A successful return can therefore mean that
  // nothing was done yet. Round 0 skips the consensus lock check here.
  if (!tx) return {};
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return meNoContext();
  if (round != 0 && l->IsBlockedByConsensusLock(round)) return cerrors::New(cerrors::E_ConsensusLockedRound);
  // A transaction that does not create the account needs the account to exist already at the
  // transaction's round; otherwise the visit ends quietly and the event stays.
  if (!types::IsNewAccountKind(tx->Type) && !l->HasAccountAtRound(addr, tx->Round)) return {};
  // The answer may come after this context is gone, so the callback carries a weak token and
  // copies of its arguments instead of this.
  const std::weak_ptr<LocalContext*> w = LifeToken();
  return RequestAccountWorkingShard(
      addr, round, false,
      [w, addr, round, tx](const network::protocol::ShardRoundPair* ws, bool, WaitEvent wev) -> Error {
        return WithLocalContext(w, "ProcessAccountMoveShard", [&](LocalContext& c) -> Error {
          if (wev.v & 1) return Error{};
          return c.onMovingAccountWorkingShard(addr, round, tx, ws);
        });
      },
      nullptr);
}

// Decides by the directory's answer. An account placed in another shard is emigrated from this
// ledger or, if its representative has come here since, kept; an account still placed here is
// passed on to the check of its representative's shard. Early returns leave the event in place for
// the next visit.
Error LocalContext::onMovingAccountWorkingShard(const Address& addr, RoundNum round, const types::TxPtr& tx,
                                                const network::protocol::ShardRoundPair* ws) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return meNoContext();
  const ShardNum local = GetLocalShard();
  network::protocol::ShardRoundPair s{};
  if (ws) {
    // Without a directory entry, only an account's opening transaction (height 0) in its home
    // shard is accepted: the account is then taken to be here since the transaction's round. In
    // every other case a missing entry is an error.
    s = *ws;
  } else if (tx->Type == types::TX_OPEN_ACCOUNT && tx->Height == 0 && world->GetHomeShard(&addr) == local) {
    s = network::protocol::ShardRoundPair{local, tx->Round};
  } else {
    return cerrors::New(cerrors::E_AddrNotExist);
  }
  if (world->IsNewlySplitShard(s.Shard)) return {};
  const Address* reprP = types::GetRepresentativeFromTx(addr, tx.get());
  const std::optional<Address> repr = reprP ? std::optional<Address>(*reprP) : std::nullopt;

  if (s.Shard != local) {
    if (!repr) return cerrors::New(cerrors::E_InvalidTxType);
    // An entry older than the transaction cannot be the result of this move. For a move of round
    // 7, an entry of round 5 is refused and one of round 7 or later is accepted.
    if (s.Round < tx->Round) return Error::Text("wrong directory");
    // The lock is checked again because the round may have become locked while the directory
    // request was under way.
    if (l->IsBlockedByConsensusLock(round)) return cerrors::New(cerrors::E_ConsensusLockedRound);
    ledger::world::EvictedNodeInfoPtr ev = world->GetGlobalInfo().GetEvictedNodeInfo(*repr, round, true);
    if (ev && ev->AssignedShard == local) return Error::Text("the eviction process for repr is currently underway");
    // Whether this node holds the account is read before the emigration, because the hand-over at
    // the end still depends on it.
    const bool holding = node->IsHoldingAccount(addr).first;
    if (holding)
      if (Error err = notifyUpdateMontList(addr, round, s.Shard)) return err;
    // If the representative has been in this ledger since the move round or later, the account
    // belongs here with it and is not emigrated. Only a flag that says off or emigrating is turned
    // to immigrating. For a move of round 7, a representative present since round 6 does not
    // count, and the account emigrates.
    if (std::optional<RoundNum> since = l->HasAccountAtRound(*repr, round); since && *since >= tx->Round) {
      std::optional<ledger::account::AliveFlagEvent> af = l->GetAccountLatestAliveFlag(addr);
      if (af && (af->On == ledger::account::AF_off || af->On == ledger::account::AF_emigrating))
        if (Error err = l->AddAccountLatestAliveFlag(addr, round, ledger::account::AF_immigrating)) return err;
    } else {
      if (Error err = l->AccountEmigrate(addr, round, tx, false)) {
        print(clog::CL_Shard, clog::L_MINOR_INFO, "N%d#%02d failed to emigrate account, addr:%.2x, err:%v\n",
              l->GetShard(), GetTag(), addr, err);
        return err;
      }
      print(clog::CL_Change_Shard, clog::L_MAJOR_INFO,
            "Account_Move_Shard > H%.2x emigrate from %d shard to %d shard at %d round\n", addr, l->GetShard(),
            s.Shard, round);
    }
    // The event is deleted only after the ledger work has succeeded, so that a failure above is
    // tried again. The hand-over to the new representative comes last.
    DeleteAccountEmigrationEvent(addr, tx);
    if (holding) return transferHoldAccount(round, addr, *repr);
    return {};
  }
  // The directory keeps the account here: its representative decides.
  if (!repr || *repr == addr || l->GetNextValidatedRound(round) != round) return {};
  const std::weak_ptr<LocalContext*> w = LifeToken();
  const Address r = *repr;
  return RequestAccountWorkingShard(
      r, round, false,
      [w, addr, round, tx, r, s](const network::protocol::ShardRoundPair* nws, bool, WaitEvent wev) -> Error {
        return WithLocalContext(w, "ProcessAccountMoveShard repr", [&](LocalContext& c) -> Error {
          if (wev.v & 1) return Error{};
          return c.onMovingReprWorkingShard(addr, round, tx, r, s, nws);
        });
      },
      nullptr);
}

// Compares the representative's shard with the account's. If they are the same the move is over
// and the event goes; if not, both parts are sent to the representative's shard. The event then
// stays, so the parts are sent again on later visits until the directory shows the account
// elsewhere.
Error LocalContext::onMovingReprWorkingShard(const Address& addr, RoundNum round, const types::TxPtr& tx,
                                             const Address& repr, const network::protocol::ShardRoundPair& s,
                                             const network::protocol::ShardRoundPair* nws) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return meNoContext();
  if (!nws) return Error::Text("repr not exist");
  ledger::world::EvictedNodeInfoPtr ev = world->GetGlobalInfo().GetEvictedNodeInfo(repr, 0, false);
  // An unfinished eviction is about to take the representative to a shard other than the one the
  // directory gives, so an account sent there now would miss its host.
  if (ev && ev->IsNotFinished() && ev->AssignedShard != nws->Shard) return Error::Text("TargetHost is being evicted");
  if (nws->Shard == s.Shard) {
    DeleteAccountEmigrationEvent(addr, tx);
    if (l->IsBeingGuest(addr)) {
      // The maximum round asks for the newest transaction, whose round is then used to look up the
      // former representative. Without one the visited round serves instead.
      Result<types::TxPtr> latest = l->GetAccountTxBeforeRound(addr, std::numeric_limits<RoundNum>::max());
      const RoundNum at = latest.ok() && *latest ? (*latest)->Round : round;
      auto [former, err] = l->GetAccountTargetRepresentativeInRound(addr, at);
      const std::optional<Address> host = node->GetHost();
      // Only the node whose host was the account's former representative has anything to hand
      // over.
      if (!err && host && former == *host) (void)transferHoldAccount(round, addr, repr);
    }
    return {};
  }
  if (world->IsNewlySplitShard(nws->Shard)) return {};
  print(clog::CL_Change_Shard, clog::L_MAJOR_INFO,
        "Account_Move_Shard > H%.2x enter %d shard from %d shard at %d round\n", addr, nws->Shard, s.Shard, round);
  // The confirmed part goes first because the receiver keeps an unconfirmed part waiting until its
  // confirmed part has been applied. The account is marked emigrating last, so a failed send
  // leaves its flag as it was.
  if (Error err = notifyConfirmedAccountEnterShard(addr, round, nws->Shard, tx)) return err;
  if (Error err = notifyUnconfirmedAccountEnterShard(addr, round, nws->Shard)) return err;
  return l->SetAccountEmigrating(addr, round);
}

// ---- destination side ----

Error LocalContext::ProcessAccountImmigration(const Address& addr, RoundNum round,
                                              const ledger::roundstate::ImmigrationEvent& ev) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return meNoContext();
  const ShardNum local = GetLocalShard();
  // RoundP1 is the round plus one, so that 0 can stand for no event; the directory is asked below
  // about RoundP1 - 1. An event with RoundP1 6 asks about round 5.
  if (ev.RoundP1 == 0 || world->IsNewlySplitShard(local)) return {};
  const std::optional<Address> host = node->GetHost();
  if (world->GetGlobalInfo().UpdateAcceptedRoundOfEvictedNodeInfo(addr, local, round) && host &&
      node->IsCommittee(*host, round))
    (void)node->NotifyCompleteMoveShard(addr, local, round);
  const std::weak_ptr<LocalContext*> w = LifeToken();
  return RequestAccountWorkingShard(
      addr, ev.RoundP1 - 1, false,
      [w, addr, round, ev](const network::protocol::ShardRoundPair* ws, bool verified, WaitEvent wev) -> Error {
        return WithLocalContext(w, "ProcessAccountImmigration", [&](LocalContext& c) -> Error {
          if (wev.v & 1) return Error{};
          // While account sync is blocked the arrival cannot be judged by the ledger, so the whole
          // function runs again once the sync completes. The id names the account, both rounds and
          // the representative, which keeps different arrivals apart.
          if (c.node->IsBlockedSyncReply(network::protocol::SeAccounts.v)) {
            const std::string id = util::strfmt::Sprintf("ProcessAccountImmigration%s:%d:%d:%s", meAddrHex(addr),
                                                         round, ev.RoundP1, meAddrHex(ev.TargetRepr));
            c.node->AddSyncCompleteCallback(id, [w2 = c.LifeToken(), addr, round, ev] {
              WithLocalContext(w2, "ProcessAccountImmigration after sync",
                               [&](LocalContext& c2) { (void)c2.ProcessAccountImmigration(addr, round, ev); });
            });
            return Error{};
          }
          // The value -1 matches no shard and stays when a verified answer has no entry for the
          // account: it is then treated as coming from nowhere. An unverified empty answer is an
          // error instead.
          ShardNum old = -1;
          if (ws) {
            old = ws->Shard;
          } else if (!verified) {
            return cerrors::New(cerrors::E_AddrNotExist);
          }
          LedgerPtr ll = c.node->GetLocalLedger();
          if (!ll || old == c.GetLocalShard()) return Error{};
          if (ev.TargetRepr == addr || ll->HasAccountAtRound(ev.TargetRepr, round)) {
            const std::optional<Address> h = c.node->GetHost();
            // The account becomes a guest only on the node whose host is its new representative,
            // and never when the account is that host itself.
            if (h && ev.TargetRepr == *h && ev.TargetRepr != addr) return c.node->AddGuest(addr);
          }
          return Error{};
        });
      },
      nullptr);
}

}  // namespace qc::node::localproc
