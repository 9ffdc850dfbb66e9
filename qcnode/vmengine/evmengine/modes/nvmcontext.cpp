// The balance-only mode "NVM".

#include "vmengine/evmengine/modes/nvmcontext.h"

#include <algorithm>
#include <cstring>

#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/hasher.h"
#include "vmengine/evmengine/evm/trie/trie.h"
#include "vmengine/evmengine/engine/evmcontext.h"

namespace qc::vmengine::evmengine::modes {

namespace {

namespace nsf = util::strfmt;
namespace ntrie = evm::trie;

// The trie key of an address: eight zero bytes, then the address.
types::Bytes nvmBalanceKey(const types::Address& addr) {
  // Reads and writes of a balance all build their key here. A change of this layout would leave
  // the balances already stored under keys that no lookup asks for.
  types::Bytes k(8, 0);
  k.insert(k.end(), addr.begin(), addr.end());
  return k;
}

// The amount a creation or call carries; none for another record.
const types::Currency* nvmAmountOf(const types::TxData& tx) {
  if (auto* c = dynamic_cast<const types::TxCreateContract*>(&tx)) return &c->Amount;
  if (auto* c = dynamic_cast<const types::TxCallContract*>(&tx)) return &c->Amount;
  return nullptr;
}

// Folds "carries no amount" into zero, so that callers need one test, Sign() > 0, to pass over
// both a record of another type and a creation or call with nothing in it.
types::Currency nvmAmountOrZero(const types::TxData& tx) {
  const types::Currency* a = nvmAmountOf(tx);
  return a ? *a : types::Currency_0;
}

// The count is the target's size, here and in nvmToDigest below, so the pair stays in bounds only
// while both types have the same length.
ntrie::Hash nvmToHash(const types::Digest& d) {
  ntrie::Hash h{};
  std::memcpy(h.data(), d.data(), h.size());
  return h;
}

types::Digest nvmToDigest(const ntrie::Hash& h) {
  types::Digest d{};
  std::memcpy(d.data(), h.data(), d.size());
  return d;
}

}  // namespace

NonVMContext::NonVMContext() = default;
NonVMContext::~NonVMContext() = default;

// Goes through context, so Init must have set it first. The lines are filed under the zero
// address, as they belong to no one contract.
void NonVMContext::log(const std::string& text) { context->contractLog(types::Address{}, text); }

// Sets up the state for a start. context is assigned first because log and openBalanceTrie go
// through it, and the unconfirmed and revoked lists start empty, since they are held in memory
// alone.
void NonVMContext::Init(engine::Context* ct) {
  context = ct;
  balanceUnconfirmed.clear();
  unconfirmedTxList.clear();
  receivedUnconfirmTxList.clear();
  revokedTxList.clear();
  // Starting from now keeps OnTimer from running a step whose moment has already gone by. If the
  // pass was due at 1300 and Init runs at 1500, the test lastCallTime < exec is false and the pass
  // waits for a later round start.
  lastCallTime = ct->localTime();
  localRound = ct->vmRound + 1;
  // A refusal the engine already holds stays in force even when the trie below opens, since that
  // trie may then be an empty one in memory. Passes, revokes of executed transactions and views
  // test this field.
  refused = ct->StoreRefusal();
  if (Error err = openBalanceTrie()) {
    // Refused as a damaged database is: the engine runs without its EVM
    // context, writes nothing there, and answers every view with the
    // refusal.
    refused = err;
    // err is moved from here, so the copy into refused has to come before. The empty trie that
    // follows gives balanceTrie something to point at, since other methods dereference it without
    // a test.
    ct->dropEVMContext(std::move(err));
    openEmptyTrie(evm::rawdb::NewMemoryDatabase());
  }
  setDebugCurrentContext(ct);
}

// Sets diskDB, trieDB, balanceTrie and root together, so that they describe the same empty state.
// The trie gets a bare pointer to trieDB, which therefore has to live as long as the trie is used.
void NonVMContext::openEmptyTrie(std::shared_ptr<evm::ethdb::KeyValueStore> db) {
  diskDB = std::move(db);
  trieDB = ntrie::NewDatabase(diskDB);
  auto t = ntrie::Trie::New(ntrie::TrieID(ntrie::emptyRoot()), trieDB.get());
  balanceTrie = t.ok() ? std::move(*t) : ntrie::Trie::NewEmptyOverNothing();
  root = nvmToDigest(ntrie::emptyRoot());
}

// The trie over the engine's contract database (an in-memory store when the
// engine has none, or when its store was refused at its open), at the root
// committed last.
Error NonVMContext::openBalanceTrie() {
  // db stays null both when the engine has no EVM context and when its store does not open. The
  // second case is only logged here, and the refusal, if there is one, comes from StoreRefusal in
  // Init.
  std::shared_ptr<evm::ethdb::KeyValueStore> db;
  engine::EVMContext* evmc = context->GetEVMC();
  if (evmc) {
    auto opened = evmc->EnsureLevelDB();
    if (opened.ok()) db = *opened;
    else log(nsf::Sprintf("NonVMContext contract database Error: %s", opened.error().text()));
  }
  // The empty trie is put in place before the stored root is looked up, so each early return below
  // leaves a usable trie. A store made in memory just now holds no root, hence the return without
  // a lookup.
  openEmptyTrie(db ? db : evm::rawdb::NewMemoryDatabase());
  if (!db) return {};
  // A root that does not read, or whose trie does not open, is the store's
  // failure: the balances are not taken as none (a later commit would
  // write an empty trie's over them).
  auto refuse = [&](const std::string& what) { return engine::RefuseContractStore(evmc->GetPathDB(), what, true); };
  const types::ByteView rootKey(reinterpret_cast<const uint8_t*>(nvmBalanceRootKey.data()), nvmBalanceRootKey.size());
  // Three outcomes are kept apart: a failed read refuses the store, an absent record means that no
  // balances were committed yet and the empty trie stands, and a present record must yield a trie
  // that opens.
  Result<std::optional<types::Bytes>> stored = evm::rawdb::ReadPresent(*diskDB, rootKey);
  if (!stored.ok())
    return refuse(nsf::Sprintf("holds a root of the balances that does not read (record %s: %s)", nvmBalanceRootKey,
                               stored.error().text()));
  if (!*stored) return {};
  // Must come before the copy below, which trusts the record's length: one byte too many would be
  // written past the end of r, and one too few would leave a zero at the end of the root.
  if ((*stored)->size() != root.size())
    return refuse(nsf::Sprintf("holds a root of the balances that does not read (record %s holds %d bytes, not %d)",
                               nvmBalanceRootKey, (*stored)->size(), root.size()));
  types::Digest r{};
  std::copy((*stored)->begin(), (*stored)->end(), r.begin());
  auto t = ntrie::Trie::New(ntrie::TrieID(nvmToHash(r)), trieDB.get());
  if (!t.ok())
    return refuse(nsf::Sprintf("holds the balances' trie at root %x whose nodes do not read (%s)", types::ByteView(r),
                               t.error().text()));
  // The trie and root change together, and only once the trie has opened. commitBalanceToTrie
  // relies on root naming the state to go back to.
  balanceTrie = std::move(*t);
  root = r;
  return {};
}

// A failed read gives zero here, so the result can't tell an unreadable balance from an empty one.
// The paths that must know the difference call TryGet themselves.
types::Currency NonVMContext::TrieBalance(const types::Address& addr) {
  auto v = balanceTrie->TryGet(nvmBalanceKey(addr));
  if (!v.ok()) return types::Currency_0;
  return types::CurrencyFromMagnitude(*v);
}

// Changes the trie in memory only; nothing reaches the store until commitBalanceToTrie. The
// magnitude carries no sign, so the balance must not be negative: the revoke path lets only a
// remainder above zero through.
Error NonVMContext::writeBalance(const types::Address& addr, const types::Currency& balance) {
  return balanceTrie->TryUpdate(nvmBalanceKey(addr), balance.MagnitudeBytes());
}

// ---------------------------------------------------------------- timer

bool NonVMContext::OnTimer(types::NetworkTime) {
  engine::Context& ct = *context;
  if (!ct.isSyncing()) {
    const network::LocalTime t = ct.localTime();
    // A start time of zero means there is no round to measure from: neither step runs, but
    // lastCallTime still moves on.
    if (ct.roundStartTime > 0) {
      const network::LocalTime exec = ct.roundStartTime + nvmExecuteOffset;
      // Fires on the first tick at or after the moment, and once for it. With the pass due at
      // 5000, a tick at 5010 after one at 4980 runs it; the next tick finds lastCallTime at 5010
      // and does not.
      if (lastCallTime < exec && exec <= t) {
        (void)executeRecvTxList(ct.recvTxRound);
        log(nsf::Sprintf("Check RemainTX: UnconfirmedTx MaxCount(%d) UnconfirmedBalance MaxCount(%d)",
                         unconfirmedTxList.size(), balanceUnconfirmed.size()));
        // Comes after the pass, so transactions it has just committed have left the unconfirmed
        // list and are not revoked for their age.
        revokeTxListByTimeout();
      }
      // The same crossing test for the second step. When one late tick crosses both moments, the
      // pass has already run by the time consensus is started.
      const network::LocalTime cons = ct.roundStartTime + nvmConsensusOffset;
      if (lastCallTime < cons && cons <= t) ct.startConsensus(ct.vmRound);
    }
    // Not moved on while syncing. A step whose moment passed during the sync therefore still runs
    // on the first tick after it, if the round start is unchanged.
    lastCallTime = t;
  }
  if (ct.synct) {
    ct.synct->UpdateSyncClient();
    ct.synct->ProcessPendingSyncElements();
  }
  return false;
}

// ---------------------------------------------------------------- 602

std::pair<bool, Error> NonVMContext::OnReceivePutUnconfirmedTxList(const network::Message& m) {
  // Shared, because the callback below keeps the message and may run after this method has
  // returned.
  auto msg = std::make_shared<engine::msgPutUnconfirmedTxList>();
  types::BytesReader r(m.Data.View());
  if (Error err = msg->Unmarshal(r)) return {false, err};
  // Only a runner of the engine may fill the unconfirmed balances.
  if (Error err = context->checkUnconfirmedListSender(msg->sender)) return {false, err};
  // The error tells how the request for the key went; the list is applied inside the callback. The
  // captured this is guarded by the life token that whenSigned tests before it calls apply.
  return {false, whenSigned(msg->sender, msg->SigningBytes(), msg->sign, [this, msg] {
            putUnconfirmed(msg->recvTxs);
            return Error{};
          })};
}

// Runs apply once the node supplied the sender's validation key (at the
// latest native round it vouches for) and the signature checks out.
Error NonVMContext::whenSigned(const types::Address& sender, Result<types::Bytes> signing, const types::VSign& sign,
                               std::function<Error()> apply) {
  engine::Context& ct = *context;
  if (!ct.node) return Error::Text("no node");
  // The callback holds only a weak reference to life_, so it can notice that this object is gone
  // without keeping it alive.
  std::weak_ptr<int> w = life_;
  auto sb = std::make_shared<Result<types::Bytes>>(std::move(signing));
  return ct.node->ReqAccountValidateKey(
      sender, ct.keyRoundAt(ct.node->GetRound()), [w, sb, sign, apply](const types::VPublicKey* pk) -> Error {
        // Has to be the first test, since apply works on the object that owned the token.
        if (!w.lock()) return Error::Text("engine gone");
        if (!pk) return Error::Text("sender key not found");
        // The order matters: signing bytes that failed to build must not be dereferenced, and
        // empty ones are refused before the signature is looked at.
        if (!sb->ok() || (*sb)->empty() || !types::VerifyByValidationKey(pk, **sb, &sign))
          return Error::Text("signature verification failed");
        return apply();
      });
}

// Adds each transaction not seen before to the unconfirmed list and its amount to the sender's
// unconfirmed total, which ViewContract shows on top of the committed balance.
void NonVMContext::putUnconfirmed(const TxList& list) {
  (void)list.Enum(false, [&](const types::Address& from, const std::vector<types::TxPtr>& txs) -> Error {
    for (const auto& tx : txs) {
      if (!tx) continue;
      Result<types::RefTxInfo> key = types::MakeRefTxInfo(from, *tx);
      // The test is against the received list, which keeps its keys when a transaction is
      // confirmed or revoked. A list sent twice with an amount of 50 thus counts 50, not 100, even
      // if the first copy has already left unconfirmedTxList.
      if (!key.ok() || receivedUnconfirmTxList.count(*key)) continue;
      unconfirmedTxList[*key] = tx;
      receivedUnconfirmTxList[*key] = tx;
      const types::Currency amount = nvmAmountOrZero(*tx);
      // A transaction without an amount is still listed, so it can be confirmed or revoked later,
      // but it makes no entry in the totals.
      if (amount.Sign() > 0) {
        types::Currency& total = balanceUnconfirmed[from];
        total = total.Add(amount);
      }
      auto it = balanceUnconfirmed.find(from);
      log(nsf::Sprintf("PutUnconfirmedTx(R:%d):TxKey[%.4X] From[%.4X] Height(%d) Type: %s Amount(%s) ucBalance(%s)",
                       tx->Round, types::ByteView(key->RefLink), types::ByteView(from), tx->Height,
                       types::GetTxTypeString(tx.get()), amount.String(),
                       it == balanceUnconfirmed.end() ? std::string("0") : it->second.String()));
    }
    return Error{};
  });
}

// ---------------------------------------------------------------- execution

Error NonVMContext::balanceUnread(const types::Address& addr, const Error& err) const {
  // Names the store, the record and the root, so that the damaged entry can be found from the
  // message alone. A missing EVM context is reported as a store in memory.
  engine::EVMContext* evmc = context->GetEVMC();
  return Error::Text(nsf::Sprintf("store %s: the balance of %x (record %x of the balances' trie at root %x) does not "
                                  "read (%s)",
                                  evmc ? evmc->GetPathDB() : std::string("in memory"), types::ByteView(addr),
                                  types::ByteView(nvmBalanceKey(addr)), types::ByteView(root), err.text()));
}

// Meant for use after commitBalanceToTrie has failed. That method moves root only on success, so
// the root printed is the one the balances still stand on.
Error NonVMContext::commitRefused(const Error& err) const {
  engine::EVMContext* evmc = context->GetEVMC();
  return Error::Text(nsf::Sprintf("store %s: the balances' commit over root %x failed (%s)",
                                  evmc ? evmc->GetPathDB() : std::string("in memory"), types::ByteView(root), err.text()));
}

// Fills passBalances with the committed balance of each sender that the pass will credit. It stops
// at the first failed read; the part already filled is not used, as the caller gives up the pass
// and the next call clears it.
Error NonVMContext::readPassBalances(const vmledger::ExecuteTxList& list) {
  passBalances.clear();
  for (const auto& rec : list)
    for (const auto& p : rec.Txs) {
      // Looks at senders with a positive amount only, as activateTx needs no committed balance for
      // others. A sender met twice is read once.
      if (!p.Tx || nvmAmountOrZero(*p.Tx).Sign() <= 0 || passBalances.count(p.Addr)) continue;
      auto v = balanceTrie->TryGet(nvmBalanceKey(p.Addr));
      if (!v.ok()) return balanceUnread(p.Addr, v.error());
      // An absent balance is stored as zero and not left out, so that a second transaction of the
      // same sender finds the entry.
      passBalances[p.Addr] = v->empty() ? types::Currency_0 : types::CurrencyFromMagnitude(*v);
    }
  return {};
}

// Runs the waiting transactions as one unit: read the balances, credit them in memory, commit,
// then settle the lists. True means that the new balances are committed; every false return comes
// before that point.
bool NonVMContext::executeRecvTxList(types::RoundNum r) {
  engine::Context& ct = *context;
  // Over a refused store nothing runs: the transactions wait.
  if (refused) return false;
  log(nsf::Sprintf("ExcuteTxRound : %d", r));
  // The fetched transactions are in this method's hands from here on, so each failure path below
  // has to put them back or they would be lost to the next pass.
  vmledger::ExecuteTxList list = ct.recvTxList.FetchExecuteTxList(r);
  if (list.empty()) return false;
  // The balances the pass credits are read before anything runs: one its
  // store fails to read leaves the pass unrun (its transactions wait for
  // the next), not taken as 0 and written over with the credit alone.
  // (At most one line a VM round: the pass runs once in each.)
  if (Error err = readPassBalances(list)) {
    util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                       "NVM engine: %v: the pass runs none of its transactions, which wait for the next\n", err);
    PutBackExecuteTxList(ct.recvTxList, list);
    return false;
  }
  // Both hold only the current pass. An entry left in balanceCache would be taken as the sender's
  // balance and would hide the one just read from the trie.
  ct.vmActivateStateList.clear();
  balanceCache.clear();
  // Remembers each key the pass marks as executed. It serves to unmark them if the commit fails
  // and to confirm them if it succeeds.
  std::vector<settledTx> settled;
  for (const auto& rec : list)
    for (const auto& p : rec.Txs) (void)activateTx(rec.CA, p.Addr, p.Tx, settled);
  auto [newRoot, err] = commitBalanceToTrie();
  if (err) {
    // The disk refused the balances: nothing of the pass counts as run.
    // Its transactions wait for the next pass, which runs them again once
    // the store takes writes (as a block the disk refuses in the other
    // modes); no result goes out for a balance the store does not hold.
    util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                       "NVM engine: %v: the pass runs none of its transactions, which wait for the next\n",
                       commitRefused(err));
    ct.vmActivateStateList.clear();
    balanceCache.clear();
    // Without this the repeated pass would find the keys in executedTxList and skip the very
    // transactions that were put back.
    for (const settledTx& s : settled) ct.executedTxList.erase(s.key);
    PutBackExecuteTxList(ct.recvTxList, list);
    return false;
  }
  // Committed: the transactions leave the unconfirmed lists.
  for (const settledTx& s : settled)
    if (s.counted)
      if (Error e = activatedTxAmount(s.from, s.key, *s.tx))
        log(nsf::Sprintf("activatedTxAmount [%.4X] Error: %s", types::ByteView(s.key.RefLink), e.text()));
  (void)ct.activateContractResultTx(newRoot);
  log(nsf::Sprintf("Commit Hash: %x", types::ByteView(newRoot)));
  return true;
}

// Credits the amount to from, the sender, while to goes only into the log and the result. Returns
// false when the transaction yields no result; nothing is written to the trie here.
bool NonVMContext::activateTx(const types::Address& to, const types::Address& from, const types::TxPtr& refTx,
                              std::vector<settledTx>& settled) {
  engine::Context& ct = *context;
  if (!refTx) return false;
  Result<types::RefTxInfo> keyOr = types::MakeRefTxInfo(from, *refTx);
  if (!keyOr.ok()) return false;
  const types::RefTxInfo key = *keyOr;
  const types::TxBase* base = refTx->GetBaseInfo();
  // A transaction that reaches the engine again, in this pass or a later one, stops here, so its
  // amount is credited once.
  if (ct.executedTxList.count(key)) {
    log(nsf::Sprintf("activateVmTx executedTxList Skip: Tx[%.4X] Addr[%.4X] RefIndex(%d) TxHeight(%d)",
                     types::ByteView(key.RefLink), types::ByteView(key.RefAddr), key.RefIndex, base->Height));
    return false;
  }
  const types::RoundNum limit = localRound + nvmTimeoutRounds;
  // The key is marked and noted in settled before the checks below. A record refused by them thus
  // still counts as executed and is not tried again, but its entry keeps counted as false.
  ct.executedTxList[key] = limit;
  settled.push_back(settledTx{from, key, refTx, false});
  if (!(limit == 0 || localRound < limit)) return false;

  types::Currency amount = types::Currency_0;
  // The declared kind picks the branch, and the cast then checks that the object really is of that
  // class. A kind that is in neither branch goes on with an amount of zero.
  const uint32_t kind = static_cast<uint32_t>(base->Type);
  if (kind == types::TX_CREATE_CONTRACT || kind == types::TX_CREATE_CONTRACT_FEE) {
    auto* c = dynamic_cast<const types::TxCreateContract*>(refTx.get());
    if (!c) {
      log(nsf::Sprintf("activateVmTx[%.4X] Type Error: TxCreateContract!=%s", types::ByteView(to),
                       types::GetTxTypeString(refTx.get())));
      return false;
    }
    amount = c->Amount;
  } else if (kind == types::TX_CALL_CONTRACT || kind == types::TX_CALL_CONTRACT_FEE) {
    auto* c = dynamic_cast<const types::TxCallContract*>(refTx.get());
    if (!c) {
      log(nsf::Sprintf("activateVmTx[%.4X] Type Error: TxCallContract!=%s", types::ByteView(to),
                       types::GetTxTypeString(refTx.get())));
      return false;
    }
    amount = c->Amount;
  }
  log(nsf::Sprintf("ActivateTx [%.4X] Height(%d): %s From[%.4X] To[%.4X] Amount(%s)", types::ByteView(key.RefLink),
                   base->Height, types::GetTxTypeString(refTx.get()), types::ByteView(from), types::ByteView(to), amount.String()));
  types::Currency balance = types::Currency_0;
  // The cache holds the running balance within the pass and wins over the one read beforehand.
  // With 100 committed and credits of 30 and 20, the first gives 130 and the second 150; starting
  // again from 100 would give 120 and lose the first credit.
  auto cached = balanceCache.find(from);
  if (cached != balanceCache.end()) balance = cached->second;
  if (amount.Sign() > 0) {
    if (cached == balanceCache.end()) {
      // Read before the pass ran (readPassBalances).
      if (auto read = passBalances.find(from); read != passBalances.end() && read->second.Sign() > 0) {
        balance = read->second;
        log(nsf::Sprintf("Get Balance from Trie [%.4X]: %s", types::ByteView(from), balance.String()));
      }
    }
    const types::Currency before = balance;
    balance = balance.Add(amount);
    balanceCache[from] = balance;
    log(nsf::Sprintf("Write Balance Cache [%.4X]: %s+%s=%s", types::ByteView(from), before.String(), amount.String(),
                     balance.String()));
  }
  // Set once no refusal can follow. It refers to the entry pushed above, so nothing may be added
  // to settled in between.
  settled.back().counted = true;

  auto state = std::make_shared<types::VmTxState>();
  if (base->Round != 0) state->RefLink = key;
  state->RefTxRound = base->Round;
  state->RefTimeoutLimit = types::GetRevocableInfoFromTx(refTx.get()).from;
  state->AccessType = 2;
  // The result carries the balance right after this transaction, not the one at the end of the
  // pass: 130 for the first credit in the example above and 150 for the second.
  state->Result = types::BinData(balance.MagnitudeBytes());
  ct.vmActivateStateList.push_back(engine::vmTxActivateState{to, refTx, std::move(state), types::Bytes{}});
  return true;
}

// Takes a committed transaction out of the unconfirmed list and its amount off the sender's total.
// The tx argument must not depend on the list for its life, as the entry is erased first; the
// caller's settled list holds it.
Error NonVMContext::activatedTxAmount(const types::Address& from, const types::RefTxInfo& key, const types::TxData& tx) {
  auto it = unconfirmedTxList.find(key);
  // Happens when the transaction was run without being announced as unconfirmed, or was revoked
  // meanwhile. There is no amount to take off then, and the caller merely logs the error.
  if (it == unconfirmedTxList.end()) {
    log(nsf::Sprintf("delete->unconfirmedTxList: not found key[%.4X]", types::ByteView(key.RefLink)));
    return Error::Text(nsf::Sprintf("Not found TX Key [%.4X]", types::ByteView(key.RefLink)));
  }
  unconfirmedTxList.erase(it);
  log(nsf::Sprintf("delete->unconfirmedTxList: key[%.4X]", types::ByteView(key.RefLink)));
  const types::Currency* amount = nvmAmountOf(tx);
  if (!amount) return Error::Text("unsupported TX type");
  auto bu = balanceUnconfirmed.find(from);
  if (bu != balanceUnconfirmed.end() && bu->second.Sign() > 0) {
    const types::Currency old = bu->second;
    const types::Currency total = old.Sub(*amount);
    // An entry is kept only while it is above zero: 80 less 50 leaves 30, 50 less 50 drops the
    // entry, and 30 less 50 drops it too and logs the mismatch.
    if (total.Sign() <= 0) {
      balanceUnconfirmed.erase(bu);
      if (total.Sign() < 0)
        log(nsf::Sprintf("activatedTxAmount Total Error: %s - %s = %s", old.String(), amount->String(),
                         total.String()));
    } else {
      bu->second = total;
      log(nsf::Sprintf("activatedTxAmount: %s - %s = %s", old.String(), amount->String(), total.String()));
    }
  }
  return {};
}

// Writes the pass's balances, commits the trie, writes its nodes to the
// contract database and then the new root: a crash between the two leaves
// the old root over nodes that are all still there.
std::pair<types::Digest, Error> NonVMContext::commitBalanceToTrie() {
  // Throws away what was written to the trie since its last commit by opening a fresh one at the
  // given root. If that does not open, the present trie stays.
  auto reopen = [&](const types::Digest& at) {
    auto t = ntrie::Trie::New(ntrie::TrieID(nvmToHash(at)), trieDB.get());
    if (t.ok()) balanceTrie = std::move(*t);
  };
  // A failure part of the way through leaves some balances changed in memory. Without the reopen,
  // the next commit would carry them along although their pass did not count.
  for (const auto& [addr, balance] : balanceCache)
    if (Error err = writeBalance(addr, balance)) {
      reopen(root);
      return {root, err};
    }
  auto committed = balanceTrie->Commit(false);
  if (!committed.ok()) {
    reopen(root);
    return {root, committed.error()};
  }
  const types::Digest newRoot = nvmToDigest(committed->root);
  Error err;
  // When the commit yields no node set there is nothing to hand to trieDB, but the root is still
  // committed and recorded below.
  if (committed->nodes) {
    auto merged = ntrie::NewMergedNodeSet();
    err = merged->Merge(committed->nodes);
    if (!err) err = trieDB->Update(*merged);
  }
  if (!err) err = trieDB->Commit(committed->root, false);
  if (!err) {
    const types::ByteView rootKey(reinterpret_cast<const uint8_t*>(nvmBalanceRootKey.data()), nvmBalanceRootKey.size());
    err = diskDB->Put(rootKey, types::ByteView(newRoot));
  }
  if (err) {
    // The store keeps the old root (over nodes that are all still there):
    // so does the engine, and the balances read as they were.
    log(nsf::Sprintf("commitBalanceToTrie TrieDB Update Error: %s", err.text()));
    reopen(root);
    return {root, err};
  }
  // Moved only after the root record is written, so the root in memory does not run ahead of the
  // one a restart would read. The trie is then opened anew at it for the reads that follow.
  root = newRoot;
  reopen(root);
  return {newRoot, err};
}

// ---------------------------------------------------------------- 603

// Only a list signed by its sender's validation key is taken.
std::pair<bool, Error> NonVMContext::OnReceiveRevokeTxList(const network::Message& m) {
  auto msg = std::make_shared<engine::msgPutRevokeTxList>();
  types::BytesReader r(m.Data.View());
  if (Error err = msg->Unmarshal(r)) return {false, err};
  // Tested before the sender's key is asked for, as an unsigned list could not be applied anyway.
  if (!msg->signedList) return {false, Error::Text("revoke list not signed")};
  return {false,
          whenSigned(msg->sender, msg->SigningBytes(), msg->sign, [this, msg] { return applyRevokeList(msg->Txs); })};
}

// Sorts the revokes by where their target stands: still unconfirmed, or already executed. One that
// is revoked already, or known in neither list, is passed over without an error.
Error NonVMContext::applyRevokeList(const TxList& list) {
  std::vector<types::RefTxInfo> unconfirmed;
  RefTxDataMap executed;
  (void)list.Enum(false, [&](const types::Address&, const std::vector<types::TxPtr>& txs) -> Error {
    for (const auto& tx : txs) {
      auto* rv = dynamic_cast<const types::TxRevoke*>(tx.get());
      if (!rv) continue;
      const types::RefTxInfo& key = rv->RefLink;
      if (revokedTxList.count(key)) continue;
      // Keys are only gathered here and acted on after the walk. The unconfirmed list is asked
      // first, so a key in both lists is revoked there and leaves the committed balance alone.
      if (unconfirmedTxList.count(key)) unconfirmed.push_back(key);
      else if (context->executedTxList.count(key)) executed[key] = tx;
    }
    return Error{};
  });
  if (!unconfirmed.empty()) revokeTxList(unconfirmed);
  if (!executed.empty()) return revokeExecutedTxList(executed);
  return {};
}

// Undoes transactions that have not been committed, so it touches the lists and totals in memory
// but not the trie. A key listed twice is found missing the second time and takes its amount off
// once.
void NonVMContext::revokeTxList(const std::vector<types::RefTxInfo>& keys) {
  for (const types::RefTxInfo& key : keys) {
    auto it = unconfirmedTxList.find(key);
    if (it == unconfirmedTxList.end()) {
      auto seen = receivedUnconfirmTxList.find(key);
      log(nsf::Sprintf("revokeTxList: not found TX[%.4X] Addr[%.4X] Round(%d)", types::ByteView(key.RefLink),
                       types::ByteView(key.RefAddr),
                       seen != receivedUnconfirmTxList.end() && seen->second ? seen->second->Round : 0));
      continue;
    }
    // A copy of the pointer, as the list entry is erased below while the log line still reads the
    // transaction.
    const types::TxPtr tx = it->second;
    // The amount comes from the transaction itself, not from the revoke, so exactly what
    // putUnconfirmed added is taken off again.
    const types::Currency amount = nvmAmountOrZero(*tx);
    types::Currency remain = types::Currency_0;
    if (amount.Sign() > 0) {
      auto bu = balanceUnconfirmed.find(key.RefAddr);
      if (bu != balanceUnconfirmed.end()) {
        remain = bu->second.Sub(amount);
        if (remain.Sign() <= 0) balanceUnconfirmed.erase(bu);
        else bu->second = remain;
      } else {
        log(nsf::Sprintf("revokeTxList: not found Balance TX[%.4X] Addr[%.4X] Round(%d)", types::ByteView(key.RefAddr),
                         types::ByteView(key.RefAddr), tx->Round));
      }
    }
    // From here on applyRevokeList skips further revokes of this key.
    revokedTxList[key] = tx;
    unconfirmedTxList.erase(it);
    log(nsf::Sprintf("revokeTxList: TX[%.4X] Addr[%.4X] Round(%d) Amount(%s) RemainBalance(%s)",
                     types::ByteView(key.RefLink), types::ByteView(key.RefAddr), tx->Round, amount.String(), remain.String()));
  }
}

// Each executed transaction is taken back once (it then counts as
// revoked), and several of one sender in one list each take their amount.
// The balances are committed at once so that a restart keeps them. A
// balance its store fails to read takes nothing back (its revoke stays
// open for a later list): that failure, naming the record, is the answer.
Error NonVMContext::revokeExecutedTxList(const RefTxDataMap& revokes) {
  if (refused) return refused;
  std::vector<types::RefTxInfo> taken;
  // Keeps the first read failure only. The revokes of other senders go on, and the failure is
  // returned at the end even if they succeed.
  Error unread;
  for (const auto& [key, tx] : revokes) {
    auto* rv = dynamic_cast<const types::TxRevoke*>(tx.get());
    if (!rv || !context->executedTxList.count(key) || rv->Amount.Sign() <= 0) continue;
    // Reads the trie as changed by earlier turns of this loop, which is how several revokes of one
    // sender add up: from 100, revokes of 30 and 40 leave 70 and then 30.
    auto v = balanceTrie->TryGet(nvmBalanceKey(key.RefAddr));
    if (!v.ok()) {
      Error err = balanceUnread(key.RefAddr, v.error());
      log(nsf::Sprintf("revokeExecutedTxList: %s", err.text()));
      if (!unread) unread = std::move(err);
      continue;
    }
    if (v->empty()) {
      log(nsf::Sprintf("revokeExecutedTxList: not found Balance TX[%.4X] Addr[%.4X] Round(%d)", types::ByteView(key.RefAddr),
                       types::ByteView(key.RefAddr), tx->Round));
      continue;
    }
    const types::Currency remain = types::CurrencyFromMagnitude(*v).Sub(rv->Amount);
    if (remain.Sign() <= 0) {
      log(nsf::Sprintf("revokeExecutedTxList:  not enough Balance TX[%.4X] Addr[%.4X] Round(%d)",
                       types::ByteView(key.RefAddr), types::ByteView(key.RefAddr), tx->Round));
      continue;
    }
    if (Error err = writeBalance(key.RefAddr, remain)) {
      log(nsf::Sprintf("revokeExecutedTxList: write Error: %s", err.text()));
      continue;
    }
    // Marked before the commit, so a failed commit has to unmark it; taken lists the keys for
    // that.
    revokedTxList[key] = tx;
    taken.push_back(key);
  }
  if (taken.empty()) return unread;
  // commitBalanceToTrie writes the cache into the trie first. If the last pass left 150 there and
  // a revoke has just written 100, an uncleared cache would put the 150 back.
  balanceCache.clear();
  auto [newRoot, err] = commitBalanceToTrie();
  (void)newRoot;
  if (err) {
    // The disk refused the balances: nothing is taken back, and each
    // revoke stays open for a later list.
    Error refused = commitRefused(err);
    log(nsf::Sprintf("revokeExecutedTxList: %s", refused.text()));
    for (const types::RefTxInfo& key : taken) revokedTxList.erase(key);
    return refused;
  }
  return unread;
}

void NonVMContext::revokeTxListByTimeout() {
  // Signed, so that a transaction from a round ahead of the engine's gets a negative age: round 7
  // seen at round 5 gives -2 and stays, where an unsigned difference would wrap to a huge age.
  const int64_t now = static_cast<int64_t>(context->vmRound);
  // Gathered first, because revokeTxList erases from the map this loop walks.
  std::vector<types::RefTxInfo> old;
  for (const auto& [key, tx] : unconfirmedTxList)
    if (tx && now - static_cast<int64_t>(tx->Round) > nvmUnconfirmedMaxAge) old.push_back(key);
  if (!old.empty()) revokeTxList(old);
}

// ---------------------------------------------------------------- puts and views

Error NonVMContext::PutTransactionToRecvList(const TxList& txList) {
  engine::Context& ct = *context;
  // The callback picks what is merged: null entries, those without a valid key and those already
  // executed are kept out of the waiting list.
  Error err = ct.recvTxList.Merge(txList, [&ct](const types::Address& owner, const types::TxPtr& tx) {
    if (!tx) return false;
    Result<types::RefTxInfo> key = types::MakeRefTxInfo(owner, *tx);
    return key.ok() && ct.executedTxList.count(*key) == 0;
  });
  // OnTimer hands this round to executeRecvTxList, so it decides which transactions the next pass
  // fetches. It is set even when the merge reports an error.
  ct.recvTxRound = localRound;
  return err;
}

// Answers a balance query: the input is the bare address asked about, and the contract, caller and
// last argument are ignored.
std::pair<std::optional<types::Bytes>, Error> NonVMContext::ViewContract(const types::Address&, const types::Address&,
                                                                  const types::Bytes& input, const types::Bytes&) {
  if (refused) return {std::nullopt, refused};
  // The exact length is required because the copy below fills a fixed-size address.
  if (input.size() != types::AddressSize) return {std::nullopt, Error::Text("input not address")};
  types::Address addr{};
  std::copy(input.begin(), input.end(), addr.begin());
  // A balance its store fails to read is that failure, not a zero balance.
  auto v = balanceTrie->TryGet(nvmBalanceKey(addr));
  if (!v.ok()) return {std::nullopt, v.error()};
  // Adds the unconfirmed total to the committed balance. With 100 committed and 50 unconfirmed the
  // answer is 150, and it stays 150 once a pass commits the 50, as the amount then leaves the
  // unconfirmed total.
  types::Currency total = types::CurrencyFromMagnitude(*v);
  if (auto it = balanceUnconfirmed.find(addr); it != balanceUnconfirmed.end()) total = total.Add(it->second);
  return {total.MagnitudeBytes(), Error{}};
}

}  // namespace qc::vmengine::evmengine::modes
