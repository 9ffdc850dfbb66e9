// Execution of the confirmed contract transactions of a VM round.

#include "types/core/constants.h"
#include "types/tx/txkinds.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "util/clog/clog.h"
#include "types/contractlog/contractlog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/exec/evmcontract.h"

namespace qc::vmengine::evmengine::engine {

namespace {

namespace sf = util::strfmt;

// Contracts whose code the engine keeps at hand.
constexpr int64_t exCodeCacheLimit = 2;
// Linked contract states searched back for a chain restore, and blocks restored.
constexpr size_t exRestoreLimit = 64;

}  // namespace

// Executes the confirmed contract transactions of a round as one block. executeRecvTxList checks
// that the contract chain stands on the ledger's latest executed state, fetches the due
// transactions, runs them one by one through activateVmTx, closes the state and passes the new
// hash on to the result transactions. Transactions that must run later return to the receive list
// through PutBackTxPairs, while executedTxList keeps finished ones from running twice. The steps
// share execState, vmAssetManager and vmActivateStateList, which must be set up before the first
// transaction runs.
void PutBackTxPairs(vmledger::VmReceiveList& recv, const std::vector<types::AddrTxPair>& pairs) {
  if (pairs.empty()) return;
  TxList back;
  for (const auto& p : pairs) back.Map[p.Addr].push_back(p.Tx);
  (void)recv.Merge(back, nullptr);
}

// Writes the contract's address first and the code after it as a byte slice, so that the one byte
// string also tells which contract the code belongs to.
Result<Bytes> bakeContractCode(const types::Address& contract, const types::BinData& code) {
  types::Buffer b;
  if (Error err = b.Write(ByteView(contract))) return err;
  if (Error err = types::BinaryWriteByteSlice(b, code)) return err;
  return b.Take();
}

// Made on first use from the EVM context and then kept; one already set is not replaced. It
// returns null when there is neither, so callers check it before they use execState directly.
IVmExecState* Context::ExecState() {
  if (!execState && evmContext) execState = MakeEvmExecState(evmContext);
  return execState.get();
}

// The ledger is read only when the cache cannot answer. A failed read is not marked valid, and the
// caller gets nullopt without the reason.
std::optional<vmledger::ContractCode> Context::getContractCode(const types::Address& ca) {
  auto [code, err] = codeCache.GetLRUCachedValue(exCodeCacheLimit, ca, false, [this](const types::Address& a) {
    util::LRUcache::Fetched<vmledger::ContractCode> f;
    Result<vmledger::ContractCode> got = vmLedger->GetContractCode(a);
    if (!got.ok()) {
      f.err = got.error();
      return f;
    }
    f.value = std::move(*got);
    f.valid = true;
    return f;
  });
  if (err) return std::nullopt;
  return code;
}

// Restores the chain up to the newest executed state that is stored. Both out-parameters may be
// null: unread tells why a restore failed, while behind can be set even when the restore succeeds.
// For example, with states 4 and 5 missing and 3 stored, the chain is restored to 3, behind names
// 3 and 5, and the result is true.
bool Context::restoreContractChain(Error* unread, Error* behind) {
  if (!ExecState()) return false;
  auto [missing, anchor, err] = getMissingLinkedStateHashs(exRestoreLimit);
  if (err || !anchor) return false;
  // None of the executed chain's states is stored (a blank anchor): nothing
  // to read back.
  if (*anchor == types::BlankDigest) {
    if (unread) *unread = Error::Text("holds none of the states of the chain its ledger records as executed");
    return false;
  }
  if (behind && !missing.empty())
    *behind = Error::Text(sf::Sprintf("holds the engine's chain to its state [%.4X] but the engine's ledger records it "
                                      "executed to its state [%.4X] (an older copy put back)",
                                      ByteView(*anchor), ByteView(missing.front())));
  // An engine that takes its chain from its runners may stand on one that
  // begins where a state-trie sync began it. The states whose chain does
  // not read back count as not stored: its contract states' sync takes
  // their blocks from the runners again, from the newest state below them.
  const bool alone = SysType == "SingleFast" || SysType == "PREVM";
  // In the two modes counted as alone, a lowest block without its parent is not accepted, and
  // unread states are not noted in chainUnread, as there are no runners to take them from.
  std::vector<types::Digest> unreadStates;
  Result<IVmExecState::Restored> r = execState->RestoreContractChain(*anchor, exRestoreLimit, !alone, &unreadStates);
  if (!r.ok()) {
    if (!alone) chainUnread.insert(unreadStates.begin(), unreadStates.end());
    contractLog(types::Address{}, sf::Sprintf("TryRestore ContractChain[%.4X] Error: %s", ByteView(*anchor),
                                              r.error().text()));
    if (unread)
      *unread = Error::Text(sf::Sprintf("holds the engine's chain to its state [%.4X] whose records do not read (%s)",
                                        ByteView(*anchor), r.error().text()));
    return false;
  }
  // Zero blocks is a failure without an error, so unread stays untouched here.
  if (r->count == 0) return false;
  contractLog(types::Address{}, sf::Sprintf("Restored ContractChain: %s RestoreCount(%d)", r->text, r->count));
  return true;
}

// The checks that can refuse a round come before the fetch from recvTxList, so a refused round
// keeps its transactions there. After the fetch they are held only in local lists, and each way
// out has to put back those that must run again.
void Context::executeRecvTxList(types::RoundNum round) {
  std::function<void()> completed;
  if (exVmeContext) {
    bool goOn = true;
    std::tie(goOn, completed) = exVmeContext->OnExecuteRecvTxList(round);
    if (!goOn) return;
  }
  if (!ExecState()) {
    if (evmc) evmc->executeRecvTxList(round, recvTxList);
    return;
  }
  IVmExecState& es = *execState;
  const types::Address zero{};
  if (isSyncing()) return;
  if (!vmLedger || !node || !node->GetHost()) return;

  // The state of the latest executed transaction must be the one the
  // contract blocks stand on; otherwise the contract states are synced first.
  if (!standsOnLatestExecutedState()) {
    // Asks for the contract states and remembers the round in trySyncTxRound. Nothing has been
    // fetched yet, so the transactions wait in recvTxList.
    if (synct) synct->SetSyncElements(vmprotocol::vseContractStates);
    contractLog(zero, sf::Sprintf("Start VmeSync [VSeContractStates] Round(%d)", vmRound));
    trySyncTxRound = round;
    return;
  }

  vmledger::ExecuteTxList list = recvTxList.FetchExecuteTxList(round);
  if (list.empty()) {
    // A round without transactions makes no block, but the state is still opened on the latest one
    // if it is not open already.
    if (!exVmeContext) openStateOnLatestBlock(false);
    return;
  }
  std::vector<types::AddrTxPair> order;
  std::vector<uint64_t> stamps;
  if (fnSortExecuteTxs) {
    // The sorter gives the order and, beside it, a time for each transaction. Without a sorter,
    // the order is that of the fetched records.
    std::tie(order, stamps) = fnSortExecuteTxs(list);
  } else {
    for (const auto& rec : list) order.insert(order.end(), rec.Txs.begin(), rec.Txs.end());
  }
  if (vmledger::VmRoundStatePtr rs = vmLedger->GetLatestRoundState())
    contractLog(zero, sf::Sprintf("Round(%d/%d) ExecuteTX: VmeRS #%d Hash[%.4X] CStateHash[%.4X]", roundBlockCount,
                                  roundBlockTotal, rs->Core.NextRound, ByteView(rs->Core.Hash),
                                  ByteView(rs->Core.CStateHash)));
  if (Error err = es.OpenVmState()) {
    // Nothing has run yet, so the whole round goes back.
    PutBackTxPairs(recvTxList, order);
    return;
  }
  contractLog(zero, sf::Sprintf("StateProc: BlockNumber(%d) TimeStamp(%d)", es.BlockHeight(), es.RoundTime()));

  // Both start afresh for the round: openedInVmRound looks through this list, and activateVmTx
  // reads balances and tokens through this manager's cache.
  vmActivateStateList.clear();
  vmAssetManager = exec::NewVmAssetManager(*vmLedger);
  std::vector<std::shared_ptr<vmtypes::ExecutionResult>> results;
  std::vector<types::AddrTxPair> executed;  // the pairs with a result
  std::vector<types::AddrTxPair> deferred;  // calls left for a later round
  // Catches duplicates within this round only. It is dropped at the end, so a deferred call or one
  // put back after a failed close is not taken for a duplicate next time.
  std::set<RefTxInfo, RefTxInfoLess> roundTaken;
  const uint64_t blockTime = es.RoundTime();
  for (size_t i = 0; i < order.size(); ++i) {
    // A transaction beyond the end of the stamps gets the block's own time: with stamps 1000 and
    // 1005 for three transactions, the third runs at blockTime.
    if (fnSortExecuteTxs) es.SetRoundTime(i < stamps.size() ? stamps[i] : blockTime);
    bool wait = false;
    // There are three outcomes: a result joins the block, a waiting call is kept for a later
    // round, and anything else is dropped here, being a duplicate or already taken up.
    if (auto res = activateVmTx(order[i].Addr, order[i].Tx, roundTaken, wait)) {
      results.push_back(std::move(res));
      executed.push_back(order[i]);
    } else if (wait) {
      deferred.push_back(order[i]);
    }
  }
  // Set back so that the block is closed with its own time and not with the stamp of the last
  // transaction.
  if (fnSortExecuteTxs) es.SetRoundTime(blockTime);
  // Must come before the check for results, or a round made up only of waiting calls would lose
  // them.
  PutBackTxPairs(recvTxList, deferred);
  // Without a result no block is closed, and the completion callback is not called.
  if (results.empty()) return;

  Result<types::Digest> hash = es.CloseVmState();
  if (!hash.ok()) {
    // No block: the round's transactions run again with the next round.
    contractLog(zero, sf::Sprintf("CloseVmState Error: %s", hash.error().text()));
    // These states belong to a block that was not made, so they must not remain for result
    // transactions or for openedInVmRound.
    vmActivateStateList.clear();
    PutBackTxPairs(recvTxList, executed);
    return;
  }
  for (const auto& p : executed) {
    // Marked as executed only now that the block exists. Marked earlier, the transactions put back
    // after a failed close would be skipped as done.
    if (auto key = types::MakeRefTxInfo(p.Addr, *p.Tx); key.ok())
      executedTxList[*key] = types::GetRevocableInfoFromTx(p.Tx.get()).from;
  }
  (void)activateContractResultTx(*hash);
  (void)es.StoreReceipts(results);
  contractLog(zero, sf::Sprintf("Executed TX Result: %d", results.size()));
  // Called last, once the result transactions and the receipts have been handled.
  if (completed) completed();
}

// Tells whether new blocks may be built on the current state. It first tries a restore when there
// is neither a chain nor a state hash, then compares the state with that of the ledger's latest
// executed transaction. The caller must have checked execState and vmLedger. On false,
// executeRecvTxList starts a sync of the contract states.
bool Context::standsOnLatestExecutedState() {
  IVmExecState& es = *execState;
  if (!es.HasContractChain() && es.LastStateHash() == types::Digest{}) (void)restoreContractChain();
  const RefTxInfo latest = vmLedger->GetLatestExecutedTxLink();
  if (latest.RefAddr == types::Address{}) {
    // None in memory stands for nothing executed only when the ledger's
    // store records none either: a ledger whose start-up read failed holds
    // none until its runners give it again.
    Result<bool> stored = vmLedger->RecordsExecutedTx();
    // A store that cannot be read counts as not standing on the latest state, which leads to a
    // sync and not to a fresh chain.
    return stored.ok() && !*stored;
  }
  VmLedger::ContractStateSearch st = vmLedger->SearchContractState(
      latest.RefAddr, latest.RefIndex,
      [this](const types::Address& a, const types::Digest& h) { return hasStateData(a, h); });
  if (!st.found) return false;
  // Only a known hash can contradict the current state; a state found without a hash passes.
  if (st.hash && *st.hash != es.LastStateHash()) {
    contractLog(types::Address{}, sf::Sprintf("ExecuteRecvTxList Wrong StateHash: [%.4X]!=[%.4X]", ByteView(*st.hash),
                                              ByteView(es.LastStateHash())));
    return false;
  }
  return true;
}

// Leaves an open state alone unless reopen is set, which opens it anew on the newest block. A
// failure is only logged, since no transactions depend on it here.
void Context::openStateOnLatestBlock(bool reopen) {
  IVmExecState* es = ExecState();
  if (!es || (es->IsOpen() && !reopen)) return;
  // Nothing executed yet: no block to stand on, nothing to serve.
  if (vmLedger->GetLatestExecutedTxLink().RefAddr == types::Address{}) return;
  // The ledger records an execution, but the context holds neither a chain nor a state hash, so
  // there is no block to open on.
  if (!es->HasContractChain() && es->LastStateHash() == types::Digest{}) return;
  if (Error err = es->OpenVmState()) {
    contractLog(types::Address{}, sf::Sprintf("OpenVmState Error: %s", err.text()));
    return;
  }
  contractLog(types::Address{}, sf::Sprintf("Opened VmState on Block[%.4X] Round(%d)", ByteView(es->LastStateHash()),
                                            vmRound));
}

// Looks in two places, because an open run earlier in this round stands only in
// vmActivateStateList, while one that the ledger has already taken in shows as an account counted
// alive at the end but not yet alive at vmRound. Calls in the list do not count, only contract
// creations.
bool Context::openedInVmRound(const types::Address& contract) const {
  for (const vmTxActivateState& as : vmActivateStateList)
    if (as.contract == contract && dynamic_cast<const types::TxCreateContract*>(as.refTx.get())) return true;
  vmledger::VmAccountPtr account = vmLedger->getRawAccount(contract);
  return account && account->isCountedAliveAtEnd() && !account->isAliveAtRound(vmRound);
}

// If a round opens a contract and then calls it, the open leaves its entry in vmActivateStateList
// and the call is put back for a later round. An open that failed leaves no entry, so it does not
// hold the call back.
bool Context::callWaitsForOpen(const types::Address& contract) {
  if (!openedInVmRound(contract)) return false;
  contractLog(contract, sf::Sprintf("activateVmTx[%.4X] Opened in Round(%d): call waits", ByteView(contract), vmRound));
  return true;
}

// Runs one transaction in the open state. A returned result means it belongs to the coming block;
// null with deferred set means it must be tried again later; null alone means it is finished or a
// duplicate. executeRecvTxList must have opened the state and made vmAssetManager before this.
std::shared_ptr<vmtypes::ExecutionResult> Context::activateVmTx(const types::Address& from, const types::TxPtr& refTx,
                                                                std::set<RefTxInfo, RefTxInfoLess>& roundTaken,
                                                                bool& deferred) {
  namespace clog = util::clog;
  IVmExecState& es = *execState;
  const types::Address zero{};
  if (!refTx) return nullptr;
  // Read before InsertTx, so it is the index the new transaction will get: with three in the list,
  // 3.
  const size_t pos = es.TxCount();
  Result<RefTxInfo> keyOr = types::MakeRefTxInfo(from, *refTx);
  if (!keyOr.ok()) return nullptr;
  const RefTxInfo key = *keyOr;
  if (executedTxList.count(key) || roundTaken.count(key) || isOpenedContractTx(*refTx)) {
    contractLog(zero, sf::Sprintf("activateVmTx executedTxList Skip: Addr[%.4X] TxHeight(%d)", ByteView(key.RefAddr),
                                  key.RefIndex));
    return nullptr;
  }
  const types::TxBase* base = refTx->GetBaseInfo();
  es.SetDebugTxInfo(sf::Sprintf("(%d) [%.4X][R%d/%d]", pos, ByteView(key.RefLink), base->Round, base->Height));
  const types::RoundNum limit = types::GetRevocableInfoFromTx(refTx.get()).from;
  // Noted before the checks below, so that a second copy in this round is skipped whatever becomes
  // of the first, even if that one is deferred.
  roundTaken.insert(key);
  // A transaction that cannot run here never will: it is taken up at once.
  // One with a result is taken up once its block is committed.
  auto takeUp = [&]() -> std::shared_ptr<vmtypes::ExecutionResult> {
    executedTxList[key] = limit;
    return nullptr;
  };
  // A limit of 0 means no limit. With a limit of 100 a transaction still runs at quarnRound 99 and
  // is timed out at 100.
  if (limit != 0 && quarnRound >= limit) {
    const std::string text = "activation timeout";
    const util::strfmt::Arg args[] = {util::strfmt::Arg(text)};
    (void)Print(clog::Bits(8), 4, "activateVmTx failed err=%s\n", args);
    contractLog(zero, sf::Sprintf("activateVmTx failed err=%s", text));
    return takeUp();
  }

  // The kind's record: a type error leaves the contract blank in the line.
  auto typeError = [&](const char* want) {
    contractLog(zero, sf::Sprintf("activateVmTx[%.4X] Type Error: %s!=%s", ByteView(zero), want,
                                  types::GetTxTypeString(refTx.get())));
  };
  const char* wrongRecord = nullptr;
  std::optional<contractTxInputs> in = readContractTxInputs(*refTx, &wrongRecord);
  if (!in) {
    // Only a wrong record type is logged; inputs that fail to read for another reason are taken up
    // without a line.
    if (wrongRecord) typeError(wrongRecord);
    return takeUp();
  }
  const types::Address contract = in->target;
  const types::TxCreateContract* open = in->open;
  if (open && (!contract.IsContractAddress() || openedInVmRound(contract))) {
    // No open-contract VM transaction can be made for it: run, it would
    // leave effects in a block that no VM transaction stands on.
    contractLog(contract, sf::Sprintf("activateVmTx[%.4X] Open Error: no contract to open", ByteView(contract)));
    return takeUp();
  }
  // Does not go through takeUp: an entry in executedTxList would make the later round skip the
  // call.
  if (!open && callWaitsForOpen(contract)) {
    deferred = true;
    return nullptr;
  }
  // Stays at its default for a contract that is being opened; only a call reads the balance from
  // the round's cache.
  types::Currency balance;
  if (open) {
    const std::string sysType(open->SysType.begin(), open->SysType.end());
    if (sysType != SysType)
      contractLog(contract, sf::Sprintf("activateVmTx[%.4X] SysType Error: TxCreateContract SysType[%s]!=[%s]",
                                        ByteView(contract), sysType, SysType));
  } else {
    auto [b, berr] = vmAssetManager->GetBalanceFromCache(contract);
    if (berr) {
      contractLog(contract,
                  sf::Sprintf("activateVmTx[%.4X] getBalanceFromCache Error: %s", ByteView(contract), berr.text()));
      return takeUp();
    }
    balance = b;
  }
  const types::Currency& amount = in->amount;
  const types::TokenValueABs& tokens = in->tokens;
  if (Error err = es.InsertTx(refTx, contract, from, *in->callData, balance, amount, in->fuelLimit, tokens)) {
    contractLog(contract, sf::Sprintf("activateVmTx[%.4X] InsertTx Error: %s", ByteView(contract), err.text()));
    return takeUp();
  }
  Bytes baked;
  if (open) {
    // Encoded before ExecuteLast, so an encoding error ends the transaction before its code has
    // run. For a call the baked code stays empty.
    Result<Bytes> b = bakeContractCode(contract, open->Code);
    if (!b.ok()) return takeUp();
    baked = std::move(*b);
  }

  exec::TokenCache& cache = vmAssetManager->GetTokenCache();
  // Works on the round's shared token cache, which is the same one for each transaction of the
  // round.
  std::unique_ptr<exec::vmTransferState> ts =
      exec::makeVmTransferState(vmAssetManager->Ledger(), contract, from, balance, amount, tokens, &cache);
  // Taken before execution, because ExecuteLast moves coins and tokens through this same transfer
  // state. Read afterwards, they would show no change.
  const types::Currency prevBalance = ts->GetCoin(contract);
  const types::TokenValues prevTokens = ts->getTokenBalances(contract);
  IVmExecState::Executed ex = es.ExecuteLast(pos, id, from, contract, amount, ts.get());
  // Only a missing result ends it here. A transaction that failed but has a result, such as a
  // reverted one, goes on and gets its place in the block.
  if (!ex.result) return takeUp();
  Result<types::VtxBuilder> built =
      buildActivationResult(*vmAssetManager, contract, from, *refTx, balance, *in, *ts, ex, es.LastStateHash());
  if (!built.ok()) return takeUp();
  built->AccessType = ex.accessType;
  // The change against the earlier balances is recorded only for a transaction that wrote.
  if (ex.accessType == types::AccessType_Write) built->AddIncAmountInfoToSelf(prevBalance, prevTokens);
  std::shared_ptr<types::VmTxState> state = built->Build(0);
  // From here on, later transactions of the round see this one through openedInVmRound. The entry
  // is dropped again if the block cannot be closed.
  vmActivateStateList.push_back(vmTxActivateState{contract, refTx, state, std::move(baked)});
  types::contractlog::CollectVmeTx(Tag ? *Tag : 0, *state, false);
  return ex.result;
}

}  // namespace qc::vmengine::evmengine::engine
