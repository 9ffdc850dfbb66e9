// The sending side of the directory notices: a notice to the account's home
// shard with the proofs that tie it to this shard's validated round state,
// and the triggers that send one for a moved group or an account whose
// entry lacks a working shard.
#include "ledger/guesthistory.h"
#include "ledger/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledgerproof.h"
#include "ledger/worldinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/localprocnotice.h"

namespace qc::node::localproc {

namespace {

// The first transaction of a proof list and the list's proof, when the list
// is not older than the summary.
void lsTakeTx(const ledger::TxListWithProof* list, const ledger::SummaryInfo* summary, types::TxPtr& tx,
              std::optional<types::MerkleProof>& proof) {
  if (!list || list->Txs.empty() || !list->Txs.front()) return;
  if (summary && list->Txs.front()->Round < summary->Round) return;
  tx = list->Txs.front();
  proof = list->Proof;
}

template <class T>
const T* lsPtr(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}

}  // namespace

Error LocalContext::notifyAccountDirectory(const Address& addr, const AccountDirKeyInfo* keyInfo,
                                           const types::MerkleProof* addrProof,
                                           const std::shared_ptr<ledger::SummaryInfo>& summary,
                                           const ledger::TxListWithProof* pkList, const ledger::TxListWithProof* vpkList,
                                           const ledger::TxListWithProof* reprList,
                                           const ledger::ShardRoundPair* workingShard, int8_t reason) {
  if (!keyInfo && !workingShard) return {};
  if ((pkList || vpkList || keyInfo) && !addrProof) return Error::Text("addr proof is needed");
  LedgerPtr local = node ? node->GetLocalLedger() : nullptr;
  ledger::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!local || !world || !net) return Error::Text("local context not initialised");
  msgNotifyAccountDirectory m;
  m.addr = addr;
  m.shardType = reason;
  if (workingShard) m.shardInfo = *workingShard;
  if (addrProof) m.addrProof = *addrProof;
  m.summary = summary;
  m.checkShard = local->GetShard();
  if (keyInfo) {
    m.keyInfo = *keyInfo;
    m.aliveFlag = local->GetAccountAliveFlag(addr, keyInfo->Round);
    Result<ledger::GuestsHolderPtr> guests = local->accounts.GetGuestsHolder(addr);
    if (!guests.ok()) return guests.error();
    if (*guests) m.guestHash = (*guests)->CalcHash(keyInfo->Round);
  }
  lsTakeTx(pkList, m.summary.get(), m.txPkey, m.pkProof);
  lsTakeTx(vpkList, m.summary.get(), m.txVpkey, m.vpkProof);
  lsTakeTx(reprList, m.summary.get(), m.txRepr, m.reprProof);
  if (keyInfo) {
    // The receiver checks the leaf the same way: a notice it would refuse
    // is not sent.
    const types::Digest leaf = AccountLeafCheckValue(m.aliveFlag ? &*m.aliveFlag : nullptr, m.guestHash,
                                                     m.summary.get(), keyInfo->Round);
    if (addrProof->GetCount() == 0 || *addrProof->GetSiblingAt(0).second != leaf)
      return Error::Text("summary proof does not match");
  }
  return net->BroadcastToShardIM(world->GetHomeShard(&addr), MSG_NOTIFY_ACCOUNT_DIRECTORY, &m);
}

void LocalContext::UpdateAccountGroupDirectory(const Address& repr, const std::vector<Address>& addrs, RoundNum round,
                                               ShardNum shard, int8_t changeShardReason) {
  if (!node) return;
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return;
  int8_t reason = USR_KeysOnly;
  if (changeShardReason == 0) reason = shard == GetLocalShard() ? USR_WorksInSender : USR_LeavesWithGroup;
  else if (changeShardReason == 1) reason = USR_PlacedBySplit;
  if (reason == USR_KeysOnly) return;
  std::shared_ptr<ledger::AccountMPTSnapshot> snap = local->GetAccountsSnapshot(round);
  const ledger::ShardRoundPair ws{shard, round};
  auto send = [&](const Address& a) {
    // Every working-shard change is proven at the home shard: without a
    // proof the notice would only be refused there.
    std::optional<types::MerkleProof> p = ledger::GenerateAddrProof(a, snap.get());
    if (!p) return;
    (void)notifyAccountDirectory(a, nullptr, &*p, nullptr, nullptr, nullptr, nullptr, &ws, reason);
  };
  send(repr);
  for (const Address& a : addrs) send(a);
}

void LocalContext::NotifyToUpdateAccountDirectoryWithAccount(const Address& addr, RoundNum round, ShardNum shard,
                                                             int8_t reason, bool sendKeyInfo) {
  if (!node) return;
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return;
  std::shared_ptr<ledger::AccountMPTSnapshot> snap = local->GetAccountsSnapshot(round);
  std::optional<types::MerkleProof> p = ledger::GenerateAddrProof(addr, snap.get());
  if (!p) return;
  std::optional<AccountDirKeyInfo> key;
  ledger::Ledger::AccountKeyInfoProofs lists;
  if (sendKeyInfo) {
    if (Result<ledger::AccountKeyInfoResult> k = local->GetAccountKeyInfo(addr, round); k.ok()) {
      key = k->keyInfo;
      key->Round = round;
      lists = local->GenerateAccountKeyInfoProof(addr, round, k->pkeyTx, k->vpkeyTx, k->reprTx);
    }
  }
  const ledger::ShardRoundPair ws{shard, round};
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

void LocalContext::checkAndNotifyAccountKeyInfo() {
  if (!node) return;
  LedgerPtr local = node->GetLocalLedger();
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  if (!local || !hold) return;
  const RoundNum v = local->GetLatestValidatedRound();
  int asked = 0;
  if (v != 0) {
    for (const Address& addr : hold->GetAddrList(true)) {
      if (!local->HasAccountAtRound(addr, v)) continue;
      ++asked;
      const std::weak_ptr<LocalContext*> w = LifeToken();
      Error err = RequestAccountKeyInfo(
          addr, v, false,
          [w, addr, v](const AccountDirKeyInfo* dirKey, bool, WaitEvent) -> Error {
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

Error LocalContext::notifyStaleKeyInfo(const Address& addr, RoundNum v, const AccountDirKeyInfo& dirKey) {
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return Error::Text("local context not initialised");
  Result<ledger::AccountKeyInfoResult> mine = local->GetAccountKeyInfo(addr, v);
  if (!mine.ok()) return mine.error();
  const AccountDirKeyInfo& l = mine->keyInfo;
  if (l.Pkey == dirKey.Pkey && l.Vpkey == dirKey.Vpkey && l.Repr == dirKey.Repr) return {};
  AccountDirKeyInfo key = l;
  key.Round = v;
  ledger::RoundStatePtr vrs = local->GetValidatedRoundState(v);
  std::shared_ptr<ledger::AccountMPTSnapshot> snap = local->GetAccountsSnapshot(v);
  if (!vrs || !snap || vrs->GetAccountsHash() != snap->GetRootHash())
    return Error::Text("VRS and snapshot does not match");
  std::optional<types::MerkleProof> p = ledger::GenerateAddrProof(addr, snap.get());
  if (!p) return Error::Text("addr proof is nil");
  ledger::Ledger::AccountKeyInfoProofs lists =
      local->GenerateAccountKeyInfoProof(addr, v, mine->pkeyTx, mine->vpkeyTx, mine->reprTx);
  if (lists.err) return lists.err;
  return notifyAccountDirectory(addr, &key, &*p, lists.summary, lsPtr(lists.keyProof), lsPtr(lists.vkeyProof),
                                lsPtr(lists.reprProof), nullptr, USR_KeysOnly);
}

}  // namespace qc::node::localproc
