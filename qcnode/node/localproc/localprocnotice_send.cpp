// The sending side of the directory notices: a notice to the account's home
// shard with the proofs that tie it to this shard's validated round state,
// and the triggers that send one for a moved group or an account whose
// entry lacks a working shard.
#include "ledger/account/guesthistory.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/roundstate/validatedevents.h"
#include "ledger/store/ledgerproof.h"
#include "ledger/world/worldinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/dir/localprocnotice.h"
#include "types/tx/txfields.h"

namespace qc::node::localproc {

namespace {

// The first transaction of a proof list and the list's proof, when the list
// is not older than the summary.
void lsTakeTx(const ledger::store::TxListWithProof* list, const ledger::account::SummaryInfo* summary, types::TxPtr& tx,
              std::optional<types::MerkleProof>& proof) {
  // On each early return here and below, tx and proof keep what the caller had in them, so an
  // unusable list leaves those message fields empty.
  if (!list || list->Txs.empty() || !list->Txs.front()) return;
  // Strictly older lists are dropped: with a summary of round 5, a first transaction of round 3 is
  // left out and one of round 5 is taken. Without a summary the round is not checked.
  if (summary && list->Txs.front()->Round < summary->Round) return;
  tx = list->Txs.front();
  proof = list->Proof;
}

// Gives null for an empty optional, otherwise a pointer into it; the optional must therefore
// outlive the call that uses the pointer.
template <class T>
const T* lsPtr(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}

}  // namespace

// Builds one notice from optional parts and sends it to the home shard. keyInfo and workingShard
// are independent: either may be null, and the notice then tells just the other. Any failed step
// returns before the broadcast, so a partly filled notice never goes out.
Error LocalContext::notifyAccountDirectory(const Address& addr, const AccountDirKeyInfo* keyInfo,
                                           const types::MerkleProof* addrProof,
                                           const std::shared_ptr<ledger::account::SummaryInfo>& summary,
                                           const ledger::store::TxListWithProof* pkList,
                                           const ledger::store::TxListWithProof* vpkList,
                                           const ledger::store::TxListWithProof* reprList,
                                           const ledger::directory::ShardRoundPair* workingShard, int8_t reason) {
  // With neither keys nor a working shard there is nothing to tell, which counts as success.
  if (!keyInfo && !workingShard) return {};
  // A working shard on its own passes without a proof here, so callers that need one check it
  // themselves. For keys, this test is also what makes it valid to dereference addrProof in the
  // leaf comparison further down.
  if ((pkList || vpkList || keyInfo) && !addrProof) return Error::Text("addr proof is needed");
  LedgerPtr local = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!local || !world || !net) return Error::Text("local context not initialised");
  dir::msgNotifyAccountDirectory m;
  m.addr = addr;
  m.shardType = reason;
  if (workingShard) m.shardInfo = *workingShard;
  if (addrProof) m.addrProof = *addrProof;
  m.summary = summary;
  m.checkShard = local->GetShard();
  if (keyInfo) {
    m.keyInfo = *keyInfo;
    // The alive flag and guest hash go into the leaf, so they are read at keyInfo->Round. Callers
    // must set that to the round of the snapshot behind addrProof, or the leaf comparison fails.
    m.aliveFlag = local->GetAccountAliveFlag(addr, keyInfo->Round);
    Result<ledger::account::GuestsHolderPtr> guests = local->accounts.GetGuestsHolder(addr);
    if (!guests.ok()) return guests.error();
    // An account without a guests holder keeps guestHash unset, and the leaf is computed without
    // it.
    if (*guests) m.guestHash = (*guests)->CalcHash(keyInfo->Round);
  }
  lsTakeTx(pkList, m.summary.get(), m.txPkey, m.pkProof);
  lsTakeTx(vpkList, m.summary.get(), m.txVpkey, m.vpkProof);
  lsTakeTx(reprList, m.summary.get(), m.txRepr, m.reprProof);
  if (keyInfo) {
    // The receiver checks the leaf the same way: a notice it would refuse
    // is not sent.
    const types::Digest leaf = dir::AccountLeafCheckValue(m.aliveFlag ? &*m.aliveFlag : nullptr, m.guestHash,
                                                     m.summary.get(), keyInfo->Round);
    // The proof's first sibling must equal the leaf computed from the flag, guest hash and
    // summary. The count test comes first so that sibling 0 is not read from an empty proof.
    if (addrProof->GetCount() == 0 || *addrProof->GetSiblingAt(0).second != leaf)
      return Error::Text("summary proof does not match");
  }
  // The target shard follows from the address, not from the working shard named in the notice.
  return net->BroadcastToShardIM(world->GetHomeShard(&addr), MSG_NOTIFY_ACCOUNT_DIRECTORY, &m);
}

// Sends a working-shard notice without keys for the representative and then for each listed
// account, all for the same shard and round.
void LocalContext::UpdateAccountGroupDirectory(const Address& repr, const std::vector<Address>& addrs, RoundNum round,
                                               ShardNum shard, int8_t changeShardReason) {
  if (!node) return;
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return;
  // USR_KeysOnly stands for "no shard reason" here. Reason 0 becomes USR_WorksInSender when shard
  // is the local one and USR_LeavesWithGroup otherwise; 1 becomes USR_PlacedBySplit; a value such
  // as 2 leaves the marker in place and nothing is sent.
  int8_t reason = dir::USR_KeysOnly;
  if (changeShardReason == 0) reason = shard == GetLocalShard() ? dir::USR_WorksInSender : dir::USR_LeavesWithGroup;
  else if (changeShardReason == 1) reason = dir::USR_PlacedBySplit;
  if (reason == dir::USR_KeysOnly) return;
  // One snapshot serves the whole group, so the proofs share a single accounts root.
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = local->GetAccountsSnapshot(round);
  const ledger::directory::ShardRoundPair ws{shard, round};
  auto send = [&](const Address& a) {
    // Every working-shard change is proven at the home shard: without a
    // proof the notice would only be refused there.
    std::optional<types::MerkleProof> p = ledger::account::GenerateAddrProof(a, snap.get());
    // This leaves the lambda, not the method: an account without a proof is skipped and the rest
    // are still told.
    if (!p) return;
    (void)notifyAccountDirectory(a, nullptr, &*p, nullptr, nullptr, nullptr, nullptr, &ws, reason);
  };
  send(repr);
  for (const Address& a : addrs) send(a);
}

// Tells the home shard one account's working shard and, on request, its keys. If the keys can't be
// read from the ledger, the working shard is still sent on its own.
void LocalContext::NotifyToUpdateAccountDirectoryWithAccount(const Address& addr, RoundNum round, ShardNum shard,
                                                             int8_t reason, bool sendKeyInfo) {
  if (!node) return;
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return;
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = local->GetAccountsSnapshot(round);
  std::optional<types::MerkleProof> p = ledger::account::GenerateAddrProof(addr, snap.get());
  if (!p) return;
  std::optional<AccountDirKeyInfo> key;
  ledger::Ledger::AccountKeyInfoProofs lists;
  if (sendKeyInfo) {
    if (Result<ledger::AccountKeyInfoResult> k = local->GetAccountKeyInfo(addr, round); k.ok()) {
      key = k->keyInfo;
      // The record takes the snapshot's round, since the alive flag and guest hash are later read
      // at key->Round and must fit the proof made above.
      key->Round = round;
      lists = local->GenerateAccountKeyInfoProof(addr, round, k->pkeyTx, k->vpkeyTx, k->reprTx);
    }
  }
  const ledger::directory::ShardRoundPair ws{shard, round};
  if (key)
    (void)notifyAccountDirectory(addr, &*key, &*p, lists.summary, lsPtr(lists.keyProof), lsPtr(lists.vkeyProof),
                                 lsPtr(lists.reprProof), &ws, reason);
  else
    (void)notifyAccountDirectory(addr, nullptr, &*p, nullptr, nullptr, nullptr, nullptr, &ws, reason);
}

void LocalContext::NotifyValidatedDirectoryUpdates(RoundNum baseRound, RoundNum round) {
  LedgerPtr local = node ? node->GetLocalLedger() : nullptr;
  if (!local) return;
  // The map is in ascending address order.
  for (const auto& [addr, _] : local->GetDirectory().CollectValidatedAccounts(baseRound, round))
    (void)notifyDirectoryUpdateToWorld(addr, round);
}

// Asks the directory for the keys of held accounts at the latest validated round. The comparison
// happens later, in notifyStaleKeyInfo, when an answer arrives.
void LocalContext::checkAndNotifyAccountKeyInfo() {
  if (!node) return;
  LedgerPtr local = node->GetLocalLedger();
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  if (!local || !hold) return;
  const RoundNum v = local->GetLatestValidatedRound();
  int asked = 0;
  // Round 0 means nothing is validated yet; the loop is skipped and the log reports 0 accounts.
  if (v != 0) {
    for (const Address& addr : hold->GetAddrList(true)) {
      if (!local->HasAccountAtRound(addr, v)) continue;
      // Counted before the request is made, so the logged number includes requests that fail.
      ++asked;
      // The answer may arrive after this context is gone. The callback therefore holds a weak
      // token instead of this, and WithLocalContext goes through it to reach the context.
      const std::weak_ptr<LocalContext*> w = LifeToken();
      Error err = RequestAccountKeyInfo(
          addr, v, false,
          [w, addr, v](const AccountDirKeyInfo* dirKey, bool, WaitEvent) -> Error {
            // No directory record is not a stale one: nothing is sent.
            if (!dirKey) return {};
            return WithLocalContext(w, "checkAndNotifyAccountKeyInfo answer",
                                    [&](LocalContext& c) { return c.notifyStaleKeyInfo(addr, v, *dirKey); });
          },
          nullptr);
      if (err) print(util::clog::CL_Shard, util::clog::L_MAJOR_INFO, "Failed to request account key info, err:%v\n", err);
    }
  }
  print(util::clog::CL_Shard, util::clog::L_MINOR_INFO, "checkAndNotifyAccountKeyInfo(%d) asked for %d accounts\n",
        node->GetRound(), asked);
}

// Compares the ledger's keys at round v with the directory's answer and, if they differ, sends the
// ledger's keys with their proofs. v is the round the question was asked for, even if a newer one
// has been validated since.
Error LocalContext::notifyStaleKeyInfo(const Address& addr, RoundNum v, const AccountDirKeyInfo& dirKey) {
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return Error::Text("local context not initialised");
  Result<ledger::AccountKeyInfoResult> mine = local->GetAccountKeyInfo(addr, v);
  if (!mine.ok()) return mine.error();
  const AccountDirKeyInfo& l = mine->keyInfo;
  // Round is left out of the comparison: an entry of round 1 with the same three keys needs no
  // notice when v is 5.
  if (l.Pkey == dirKey.Pkey && l.Vpkey == dirKey.Vpkey && l.Repr == dirKey.Repr) return {};
  AccountDirKeyInfo key = l;
  key.Round = v;
  ledger::roundstate::RoundStatePtr vrs = local->GetValidatedRoundState(v);
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = local->GetAccountsSnapshot(v);
  // The address proof leads to the snapshot's root, so it proves nothing unless the validated
  // round state of v carries that same accounts hash.
  if (!vrs || !snap || vrs->GetAccountsHash() != snap->GetRootHash())
    return Error::Text("VRS and snapshot does not match");
  std::optional<types::MerkleProof> p = ledger::account::GenerateAddrProof(addr, snap.get());
  if (!p) return Error::Text("addr proof is nil");
  ledger::Ledger::AccountKeyInfoProofs lists =
      local->GenerateAccountKeyInfoProof(addr, v, mine->pkeyTx, mine->vpkeyTx, mine->reprTx);
  if (lists.err) return lists.err;
  return notifyAccountDirectory(addr, &key, &*p, lists.summary, lsPtr(lists.keyProof), lsPtr(lists.vkeyProof),
                                lsPtr(lists.reprProof), nullptr, dir::USR_KeysOnly);
}

// Checks the account's proof against this node's own validated round state. A missing round state,
// a missing proof and a failed verification are treated alike: a sync starts and an error comes
// back, which keeps callers from sending.
Error LocalContext::checkOwnAddrProof(const Address& addr, RoundNum round, const types::MerkleProof* proof) {
  LedgerPtr local = node->GetLocalLedger();
  ledger::roundstate::RoundStatePtr v = local ? local->GetValidatedRoundState(round) : nullptr;
  if (v && proof && proof->VerifyProof(dir::AddressLeaf(addr), v->GetAccountsHash(), false)) return {};
  // The local ledger disagrees with its own round state: sync it again.
  // Every local element from bit 1 up to the round-state chain.
  node->StartSync((network::protocol::SeRSChain.v << 1) - 1);
  return Error::Text("invalid addr proof");
}

// Sends the account's keys together with a working shard derived from its representative, whose
// shard must first be asked for. Without a representative the keys go out at once.
Error LocalContext::UpdateAccountDirectoryByRepr(const Address& addr, RoundNum round, const AccountDirKeyInfo& key,
                                                 const std::optional<Address>& repr, const types::TxPtr& txPk,
                                                 const types::TxPtr& txVpk, const types::TxPtr& txRepr) {
  // A key record of another round is ignored and reported as success.
  if (key.Round != round) return {};
  LedgerPtr local = node ? node->GetLocalLedger() : nullptr;
  if (!local) return Error::Text("local context not initialised");
  // Held by shared_ptr because the callbacks may run after this method returns, while send passes
  // pointers into these proofs.
  auto shared = std::make_shared<ledger::Ledger::AccountKeyInfoProofs>();
  std::optional<types::MerkleProof> p = ledger::account::GenerateAddrProof(addr, local->GetAccountsSnapshot(round).get());
  if (!key.IsEmpty()) {
    *shared = local->GenerateAccountKeyInfoProof(addr, round, txPk, txVpk, txRepr);
    if (shared->err) return shared->err;
  }
  // For an empty key record k stays unset, so a send without a working shard ends in
  // notifyAccountDirectory's "nothing to tell" return.
  const std::optional<AccountDirKeyInfo> k = key.IsEmpty() ? std::nullopt : std::optional<AccountDirKeyInfo>(key);
  // send captures a bare this, so the callbacks may call it only inside WithLocalContext.
  auto send = [this, addr, k, p, shared](const ledger::directory::ShardRoundPair* ws, int8_t reason) {
    return notifyAccountDirectory(addr, k ? &*k : nullptr, p ? &*p : nullptr, shared->summary,
                                  lsPtr(shared->keyProof), lsPtr(shared->vkeyProof), lsPtr(shared->reprProof), ws,
                                  reason);
  };
  if (!repr) return send(nullptr, dir::USR_KeysOnly);
  const std::weak_ptr<LocalContext*> w = LifeToken();
  const bool opening = txPk && types::IsNewAccountKind(txPk->Type);
  // Handles both an answer without a shard and the request's failure callback. An account being
  // opened is then placed in this shard, after its proof is checked; for any other transaction
  // just the keys are told.
  auto unknownRepr = [w, addr, round, opening, p, send](WaitEvent wev) -> Error {
    if (wev.IsShardChanged()) return {};
    return WithLocalContext(w, "UpdateAccountDirectoryByRepr", [&](LocalContext& c) -> Error {
      if (!opening) return send(nullptr, dir::USR_KeysOnly);
      if (Error err = c.checkOwnAddrProof(addr, round, p ? &*p : nullptr)) return err;
      const ledger::directory::ShardRoundPair ws{c.GetLocalShard(), round};
      return send(&ws, dir::USR_WorksInSender);
    });
  };
  return RequestAccountWorkingShard(
      *repr, round, false,
      [w, addr, round, p, send, unknownRepr](const network::protocol::ShardRoundPair* ws, bool, WaitEvent wev) -> Error {
        if (wev.IsShardChanged()) return {};
        if (!ws) return unknownRepr(wev);
        return WithLocalContext(w, "UpdateAccountDirectoryByRepr", [&](LocalContext& c) -> Error {
          ledger::world::WorldInfo* world = c.node->GetWorldInfo();
          // If the representative's shard is scheduled to split at this round, the whole notice is
          // dropped, keys included.
          if (world && world->IsSplitScheduledAt(round, ws->Shard)) return {};
          int8_t reason = dir::USR_LeavesToRepresentative;
          // With local shard 0, an answer of 0 requires the own-proof check and gives
          // USR_WorksInSender; an answer of 1 skips the check and keeps
          // USR_LeavesToRepresentative.
          if (ws->Shard == c.GetLocalShard()) {
            if (Error err = c.checkOwnAddrProof(addr, round, p ? &*p : nullptr)) return err;
            reason = dir::USR_WorksInSender;
          }
          // The shard comes from the answer but the round is this change's round, not the
          // answer's.
          const ledger::directory::ShardRoundPair target{ws->Shard, round};
          return send(&target, reason);
        });
      },
      [unknownRepr](WaitEvent wev) { (void)unknownRepr(wev); });
}

// Collects the keys set by the validated events, fills gaps from the ledger, has the directory
// notified, then adjusts which accounts this node holds. The notice's result is ignored, so a
// failure there does not block the holding step.
Error LocalContext::ProcessChangeRepresentative(const Address& addr, RoundNum round,
                                                const ledger::roundstate::ValidatedEvents& ev) {
  LedgerPtr local = node ? node->GetLocalLedger() : nullptr;
  if (!local) return Error::Text("local context not initialised");
  AccountDirKeyInfo key;
  key.Round = round;
  if (auto [pk, _] = types::GetKeyFromTx(ev.PublicKey.get()); pk) key.Pkey = *pk;
  if (const types::VPublicKey* vk = types::GetValidateKeyFromTx(addr, ev.BoundValidationKey.get())) key.Vpkey = *vk;
  std::optional<Address> repr;
  if (const Address* r = types::GetRepresentativeFromTx(addr, ev.Representative.get())) repr = *r;
  key.Repr = repr;
  types::TxPtr pkTx = ev.PublicKey;
  if (Result<ledger::AccountKeyInfoResult> mine = local->GetAccountKeyInfo(addr, round); mine.ok()) {
    if (!key.Pkey || *key.Pkey == types::BlankNPublicKey) {
      key.Pkey = mine->keyInfo.Pkey;
      // The key and its transaction are replaced together, because the proof list is built from
      // the transaction and has to yield the key being sent.
      pkTx = mine->pkeyTx;
    }
    if (!key.Vpkey || *key.Vpkey == types::BlankVPublicKey) key.Vpkey = mine->keyInfo.Vpkey;
  }
  (void)UpdateAccountDirectoryByRepr(addr, round, key, repr, pkTx, ev.BoundValidationKey, ev.Representative);
  if (!repr) return {};
  const std::optional<Address> host = node->GetHost();
  const bool holding = node->IsHoldingAccount(addr).first;
  // A held account whose new representative is not this node's host is handed over, provided the
  // ledger has the representative at this round; otherwise it stays held.
  if (holding && (!host || *repr != *host) && local->HasAccountAtRound(*repr, round))
    return transferHoldAccount(round, addr, *repr);
  // The reverse case: an account not yet held that names this host becomes a guest. The host
  // naming itself is excluded.
  if (!holding && host && *repr == *host && addr != *repr) (void)node->AddGuest(addr);
  return {};
}

}  // namespace qc::node::localproc
