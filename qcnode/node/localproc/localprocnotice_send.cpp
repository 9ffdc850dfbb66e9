// The sending side of the directory notices: a notice to the account's home
// shard with the proofs that tie it to this shard's validated round state,
// and the triggers that send one for a moved group or an account whose
// entry lacks a working shard.
#include "ledger/guesthistory.h"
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

}  // namespace qc::node::localproc
