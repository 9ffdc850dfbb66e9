// The preview mode "PREVM".

#include "vmengine/evmengine/modes/prevm_context.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"
#include "types/contractlog/contractlog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/exec/evmcontract.h"
#include "vmengine/evmengine/exec/evmdebug.h"

namespace qc::vmengine::evmengine::modes {

namespace {

namespace pvf = util::strfmt;

// Rounds a preview stays in the repeat filter past the native round.
constexpr types::RoundNum prevmFilterRounds = 4;

// Whole seconds of a wall-clock instant since 1970-01-01 00:00 UTC.
uint64_t prevmUnixSeconds(types::WallTime t) {
  // The cast truncates, so 1.9 s after the epoch gives 1; an instant before 1970 ends up as 0
  // below instead of wrapping to a huge unsigned value.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

}  // namespace

// Decides whether a preview outlives a pass. At passRound 10 dropRound is 7, so a transaction of
// round 8 stays and one of round 7 goes. Below passRound 4 dropRound is held at 0 and the
// subtraction is never made. The comparison is strict, so a transaction of round 0 is dropped at
// any pass.
bool PrevmKeepsForRerun(types::RoundNum passRound, types::RoundNum txRound) {
  const types::RoundNum dropRound = passRound < 4 ? 0 : passRound - 3;
  return dropRound < txRound;
}

// Returns the mode to an empty state and hooks it into the engine context. The preview state is
// not built here: evmc and exec stay null until the callback set by OnTimer makes them, and the
// other methods test for that.
void PrevmContext::Init(engine::Context* ct) {
  context = ct;
  executedTxList.clear();
  unconfirmedTxList.clear();
  receivedUnconfirmTxList.clear();
  pvmTransactionMap.clear();
  pvmAccountHeight.clear();
  pvmTransactions.clear();
  pvmIndex = 0;
  evmc.reset();
  exec.reset();
  vmAssetManager.reset();
  ct->SetSortExecuteTxs(
      [this](const vmledger::ExecuteTxList& list) { return SortExecuteTxs(list); });
  ct->SetRoundInterval(types::TimeDuration(PrevmRoundInterval));
  // quarnRound and roundBlockTotal must already be set on ct. With quarnRound 5 and 4 blocks per
  // round, vmRound starts at 20.
  ct->vmRound = ct->quarnRound * static_cast<types::RoundNum>(ct->roundBlockTotal);
  ct->lastCallTime = ct->localTime();
}

void PrevmContext::log(const types::Address& addr, const std::string& text) { context->contractLog(addr, text); }

// Does nothing while there is no preview state, so callers need not test exec first.
void PrevmContext::setRoundTime(uint64_t t) {
  if (exec) exec->SetRoundTime(t);
}

// The round passed in is ignored: a call moves roundBlockTime on by one interval, in nanoseconds.
bool PrevmContext::OnChangeVmRound(types::RoundNum) {
  context->roundBlockTime += context->roundInterval.Nanoseconds();
  return true;
}

bool PrevmContext::OnTimer(types::NetworkTime curTime) {
  // The callback holds a raw this. The weak pointer to life_ lets it notice that the object is
  // gone before it touches a member.
  std::weak_ptr<int> w = life_;
  context->SetExVmeCallFunc([this, w] {
    if (!w.lock()) return;
    // True on the first tick after Init and again after Rerun has thrown away a state it could not
    // reopen.
    if (!evmc) {
      // Not made: the next tick tries again.
      // Over the engine's own context as it is now (none once its store
      // was refused after this set-up: nothing is previewed).
      evmc = engine::MakeEVMContextDummy(context->GetEVMC());
      // exec is built over this evmc, so the two are made and reset together; code that finds evmc
      // set relies on exec belonging to it.
      exec = engine::MakeEvmExecState(evmc);
    }
    // Once the state exists the callback takes itself off; the next tick installs it again.
    context->SetExVmeCallFunc(nullptr);
  });
  // curTime counts nanoseconds. The resulting instant is what PreviewList uses as the round time
  // of newly received transactions.
  networkTime = types::TIME_ORIGIN + std::chrono::nanoseconds(curTime);
  return true;
}

// Decodes a list of unconfirmed transactions, checks its sender and signature, then previews it.
// The first member is false on all paths; the second carries the error. A list that arrives before
// the preview state exists is ignored without an error.
std::pair<bool, Error> PrevmContext::OnReceivePutUnconfirmedTxList(const network::Message& m) {
  if (!evmc) return {false, {}};
  auto msg = std::make_shared<engine::msgPutUnconfirmedTxList>();
  types::BytesReader r(m.Data.View());
  if (Error err = msg->Unmarshal(r)) return {false, err};
  engine::setDebugCurrentContext(context);
  INodeVm* node = context->Node();
  if (!node) return {false, Error::Text("no node")};
  if (Error err = context->checkUnconfirmedListSender(msg->sender)) return {false, err};
  std::weak_ptr<int> w = life_;
  // The key proven at the latest native round this node validated, as the
  // engine asks for it.
  Error err = node->ReqAccountValidateKey(msg->sender, context->keyRoundAt(node->GetRound()),
                                          [this, w, msg](const types::VPublicKey* pk) -> Error {
    // Must come first: PreviewList below uses this.
    if (!w.lock()) return Error::Text("engine gone");
    if (!pk) return Error::Text("sender key not found");
    Result<types::Bytes> sb = msg->SigningBytes();
    // Bytes that cannot be built, or are empty, are rejected before the signature is looked at, so
    // PreviewList runs only on a list whose signature was verified.
    if (!sb.ok() || sb->empty() || !types::VerifyByValidationKey(pk, *sb, &msg->sign))
      return Error::Text("signature verification failed");
    PreviewList(msg->recvTxs);
    return Error{};
  });
  return {false, err};
}

void PrevmContext::PreviewList(const TxList& txs) {
  if (!evmc) return;
  // Holds the results of one batch: activateVmTx appends to it and activateContractResultTx reads
  // it, so leftovers of an earlier list would be handed out twice.
  vmActivateStateList.clear();
  // Kept from list to list, so later previews work on the same caches, until Rerun or Init
  // replaces it.
  if (!vmAssetManager) vmAssetManager = exec::NewVmAssetManager(context->Ledger());
  // Senders in ascending order, as the list is written and signed: the
  // preview order is the order every runner executes the confirmed ones in.
  (void)txs.Enum(true, [&](const types::Address& from, const std::vector<types::TxPtr>& list) -> Error {
    for (const types::TxPtr& tx : list) {
      if (!tx) continue;
      Result<types::RefTxInfo> key = types::MakeRefTxInfo(from, *tx);
      // A transaction already received since the last Rerun or Init is skipped, also when it comes
      // in another list.
      if (!key.ok() || receivedUnconfirmTxList.count(*key)) continue;
      unconfirmedTxList[*key] = tx;
      receivedUnconfirmTxList[*key] = tx;
      const types::TxBase* base = tx->GetBaseInfo();
      evmc->SetDebugTxInfo(pvf::Sprintf("(%d/%d) PrevmTx[%.4X][R%d/%d]", unconfirmedTxList.size(),
                                        receivedUnconfirmTxList.size(), types::ByteView(key->RefLink), base->Round,
                                        base->Height));
      // A transaction without a target stays recorded as received but is not executed.
      if (const types::Address* to = types::GetTargetFromTx(tx.get())) {
        // Set before the execution, because activateVmTx stores the round time in its record and
        // Rerun replays the transaction with that stored time.
        setRoundTime(prevmUnixSeconds(networkTime));
        (void)activateVmTx(*to, from, tx, nullptr);
      }
    }
    return Error{};
  });
  if (!vmActivateStateList.empty()) activateContractResultTx(types::Digest{});
}

// Executes one transaction on the preview state and records the outcome twice: in
// vmActivateStateList for the current batch, and in pvmTransactions and pvmTransactionMap for
// Rerun and SortExecuteTxs. prevmTx is the record of an earlier preview of the same transaction,
// or null. Returns false when nothing was recorded.
bool PrevmContext::activateVmTx(const types::Address& to, const types::Address& from, const types::TxPtr& refTx,
                                const prevmTransaction* prevmTx) {
  if (!refTx || !exec) return false;
  Result<types::RefTxInfo> keyOr = types::MakeRefTxInfo(from, *refTx);
  if (!keyOr.ok()) return false;
  const types::RefTxInfo key = *keyOr;
  const types::TxBase* base = refTx->GetBaseInfo();
  if (executedTxList.count(key)) {
    log(to, pvf::Sprintf("activateVmTx executedTxList Skip: Tx[%.4X] Addr[%.4X] RefIndex(%d) TxHeight(%d)",
                         types::ByteView(key.RefLink), types::ByteView(key.RefAddr), key.RefIndex, base->Height));
    return false;
  }
  // Entered before the execution, so a transaction that fails further down also counts as executed
  // and is skipped until Rerun or Init clears the list. In round 10 the stored value is 14.
  executedTxList[key] = context->QuarnRound() + prevmFilterRounds;

  const char* wrongRecord = nullptr;
  std::optional<engine::contractTxInputs> in = engine::readContractTxInputs(*refTx, &wrongRecord);
  if (!in) {
    // Another kind has no EVM transaction: nothing to preview.
    if (wrongRecord)
      log(to, pvf::Sprintf("activateVmTx[%.4X] Type Error: %s!=%s", types::ByteView(to), wrongRecord,
                           types::GetTxTypeString(refTx.get())));
    return false;
  }
  // Opening a contract starts from a zero balance; a call takes the contract's balance from the
  // cache.
  types::Currency balance = types::Currency_0;
  if (!in->open) {
    auto [b, berr] = vmAssetManager->GetBalanceFromCache(to);
    if (berr) {
      log(to, pvf::Sprintf("activateVmTx[%.4X] getBalanceFromCache Error: %s", types::ByteView(to), berr.text()));
      return false;
    }
    balance = b;
  }
  // Read before InsertTx, so it is the position the new transaction takes: with 3 present, pos is
  // 3.
  const size_t pos = exec->TxCount();
  if (Error err = exec->InsertTx(refTx, to, from, *in->callData, balance, in->amount, in->fuelLimit, in->tokens)) {
    log(to, pvf::Sprintf("activateVmTx[%.4X] InsertTx Error: %s", types::ByteView(to), err.text()));
    return false;
  }
  exec::StateProc* sp = evmc->GetStateProc();
  if (!sp || sp->TxList()->empty()) return false;
  const vmtypes::TransactionPtr evmTx = sp->TxList()->back();
  types::Bytes baked;
  // The baked code is kept with the activation, since activateContractResultTx needs it to create
  // the open-contract result.
  if (in->open) {
    Result<types::Bytes> b = engine::bakeContractCode(to, in->open->Code);
    if (!b.ok()) return false;
    baked = std::move(*b);
  }

  std::unique_ptr<exec::vmTransferState> ts = exec::makeVmTransferState(vmAssetManager->Ledger(), to, from, balance, in->amount,
                                                            in->tokens, &vmAssetManager->GetTokenCache());
  // Coin and tokens are copied before ExecuteLast gets the transfer state; they are the starting
  // point for the increase reported after a write.
  const types::Currency prevBalance = ts->GetCoin(to);
  const types::TokenValues prevTokens = ts->getTokenBalances(to);
  engine::IVmExecState::Executed ex = exec->ExecuteLast(pos, context->GetId(), from, to, in->amount, ts.get());
  // Only a missing result ends the preview. An execution that reports ex.err but has a result goes
  // on and is recorded too.
  if (!ex.result) return false;
  Result<types::VtxBuilder> built = context->buildActivationResult(*vmAssetManager, to, from, *refTx, balance, *in,
                                                                   *ts, ex, exec->LastStateHash());
  if (!built.ok()) return false;
  // A success for a native transaction of round 0 names none.
  if (!ex.err && base->Round == 0) built->RefLink = types::RefTxInfo{};
  built->AccessType = ex.accessType;
  if (ex.accessType == types::AccessType_Write) built->AddIncAmountInfoToSelf(prevBalance, prevTokens);
  std::shared_ptr<types::VmTxState> state = built->Build(0);
  // A repeated preview counts on from the earlier one: ExecIndex 2 becomes 3. A first preview
  // keeps what Build set.
  if (prevmTx && prevmTx->txResult.resultState)
    state->ExecIndex = static_cast<uint8_t>(prevmTx->txResult.resultState->ExecIndex + 1);
  types::contractlog::CollectVmeTx(context->Tag ? *context->Tag : 0, *state, true);
  engine::vmTxActivateState activation{to, refTx, state, std::move(baked)};
  // A copy goes into the batch, and the original is moved into the record below. Both point to the
  // same result state, so the state hash written by activateContractResultTx shows in the record
  // as well.
  vmActivateStateList.push_back(activation);

  prevmTransaction rec;
  rec.txData = evmTx;
  rec.txResult = std::move(activation);
  rec.txLogs = sp->StateDB().GetLogs(evmTx->GetHash(), 0, evm::common::Hash{});
  rec.txKey = key;
  rec.refTx = refTx;
  rec.timeStamp = sp->RoundTime();
  // The running number gives the execution order, by which SortExecuteTxs later sorts.
  rec.txIndex = pvmIndex;
  pvmTransactions.push_back(rec);
  pvmTransactionMap[key] = std::move(rec);
  ++pvmIndex;
  return true;
}

// Turns the batch into ledger results, grouped by contract, and hands them to the node in one
// call. An entry the ledger cannot build is skipped and the others go on.
void PrevmContext::activateContractResultTx(const types::Digest& stateHash) {
  vmledger::VmLedger& ledger = context->Ledger();
  const types::RoundNum vmRound = context->VmRound();
  VmPreviewList results;
  for (engine::vmTxActivateState& as : vmActivateStateList) {
    if (!as.resultState || !as.refTx) continue;
    as.resultState->VMStateHash = stateHash;
    std::shared_ptr<types::VmTxState> core;
    if (dynamic_cast<const types::TxCreateContract*>(as.refTx.get())) {
      auto made = ledger.CreateVmTxActivateOpenContract(vmRound, as.contract, as.refTx.get(), *as.resultState,
                                                        types::BinData(as.backedCode));
      if (!made.ok()) continue;
      core = std::make_shared<types::VmTxState>((*made)->GetCore());
    } else if (dynamic_cast<const types::TxCallContract*>(as.refTx.get())) {
      auto made = ledger.CreateVmTxActivateCallContract(vmRound, as.contract, as.refTx.get(), *as.resultState);
      if (made.err || !made.tx) continue;
      core = std::make_shared<types::VmTxState>(made.tx->GetCore());
      // Previews of one contract follow each other though none is on the
      // ledger.
      auto h = pvmAccountHeight.find(as.contract);
      // If the ledger gives height 5 to two calls of one contract, the first keeps 5 and stores 6
      // as the next; the second is then raised to 6 and stores 7. A ledger height above the stored
      // one wins.
      if (h != pvmAccountHeight.end() && core->Height < h->second) core->Height = h->second;
    } else {
      continue;
    }
    pvmAccountHeight[as.contract] = core->Height + 1;
    results[as.contract].push_back(std::move(core));
  }
  if (!results.empty() && context->Node()) context->Node()->PutPreviewResults(context->GetId(), std::move(results));
}

// Puts the transactions of a list into the order in which they were previewed, with their preview
// times. Given B (index 2), X (not previewed) and A (index 0), the result is A, B, X with the
// times of A and B.
std::pair<std::vector<types::AddrTxPair>, std::vector<uint64_t>> PrevmContext::SortExecuteTxs(
    const vmledger::ExecuteTxList& list) const {
  // Points into pvmTransactionMap, which this const method leaves unchanged, so the pointers hold
  // until the return.
  std::vector<const prevmTransaction*> previewed;
  std::vector<types::AddrTxPair> lost;
  for (const auto& rec : list) {
    for (const auto& p : rec.Txs) {
      const prevmTransaction* found = nullptr;
      if (p.Tx)
        if (Result<types::RefTxInfo> key = types::MakeRefTxInfo(p.Addr, *p.Tx); key.ok()) {
          auto it = pvmTransactionMap.find(*key);
          if (it != pvmTransactionMap.end()) found = &it->second;
        }
      if (found)
        previewed.push_back(found);
      else
        lost.push_back(p);
    }
  }
  std::stable_sort(previewed.begin(), previewed.end(),
                   [](const prevmTransaction* a, const prevmTransaction* b) { return a->txIndex < b->txIndex; });
  std::pair<std::vector<types::AddrTxPair>, std::vector<uint64_t>> out;
  for (const prevmTransaction* p : previewed) {
    out.first.push_back(types::AddrTxPair{p->txKey.RefAddr, p->refTx});
    out.second.push_back(p->timeStamp);
  }
  // Transactions without a preview follow in their list order and get no time, so the second
  // vector can be shorter than the first; index i in it belongs to transaction i.
  out.first.insert(out.first.end(), lost.begin(), lost.end());
  return out;
}

// Nothing is rerun here: the caller gets a function that does it when called, and that does
// nothing once this object is gone.
std::pair<bool, std::function<void()>> PrevmContext::OnExecuteRecvTxList(types::RoundNum round) {
  std::weak_ptr<int> w = life_;
  return {true, [this, w, round] {
            if (w.lock()) Rerun(round);
          }};
}

// Moves the preview onto the engine's current block: sorts out the previews that are in the block
// or too old, opens the state from that block, and executes the rest again in their old order.
// Without a current block the previews stay as they are.
void PrevmContext::Rerun(types::RoundNum r) {
  if (!evmc || pvmTransactions.empty()) return;
  engine::EVMContext* origin = context->GetEVMC();
  vmchain::VmContractChain* chain = origin ? origin->GetContractChain() : nullptr;
  vmchain::BlockPtr block = chain ? chain->CurrentBlock() : nullptr;
  if (!block) return;
  std::set<evm::common::Hash> inBlock;
  for (const vmtypes::TransactionPtr& tx : block->GetTransactions()) {
    if (!tx) continue;
    inBlock.insert(tx->GetHash());
    // The next preview of a contract that is in the block takes its height from the ledger again,
    // not from the chain of earlier previews.
    if (auto it = pvmAccountHeight.find(tx->Contract); it != pvmAccountHeight.end()) {
      log(tx->Contract, pvf::Sprintf("delete pvmAccountHeight[%.4X] -> Height(%d)", types::ByteView(tx->Contract),
                                     it->second));
      pvmAccountHeight.erase(it);
    }
  }
  std::vector<prevmTransaction> kept;
  size_t dropped = 0;
  for (prevmTransaction& p : pvmTransactions) {
    // Previews found in the block are finished and leave silently; dropped counts just those that
    // PrevmKeepsForRerun refuses.
    if (!p.txData || !p.refTx || inBlock.count(p.txData->GetHash())) continue;
    if (PrevmKeepsForRerun(r, p.refTx->GetBaseInfo()->Round))
      kept.push_back(std::move(p));
    else
      ++dropped;
  }
  pvmTransactions.clear();
  // The old records are set aside because the replay fills the map anew, yet needs the earlier
  // ExecIndex. The clear() further down brings the moved-from map back to a known empty state.
  const std::map<types::RefTxInfo, prevmTransaction, engine::RefTxInfoLess> earlier = std::move(pvmTransactionMap);

  // origin cannot be null here, since a block was found through it.
  const uint64_t originTime = origin->GetStateProc() ? origin->GetStateProc()->RoundTime() : 0;
  if (Error err = evmc->OpenStateFromBlock(*block)) {
    // The preview state is made again from the engine's on the next tick.
    log(types::Address{}, pvf::Sprintf("Rerun OpenStateFromBlock Error: %s", err.text()));
    evmc.reset();
    exec.reset();
  } else {
    evmc->SetLastStateHash(block->GetHash());
    // The preview stands one block ahead: on block 100 it executes as 101.
    evmc->SetBlockHeight(block->NumberU64() + 1);
    evmc->GetStateProc()->SetBlockHeight(evmc->GetStateProc()->BlockHeight() + 1);
    // A starting value for the round time; the replay below sets the stored time of a transaction
    // before executing it.
    setRoundTime(originTime + 120);
  }

  vmActivateStateList.clear();
  // The caches of the engine's pass, copied: the engine replaces its own
  // manager at every pass.
  vmAssetManager = exec::NewVmAssetManager(context->Ledger());
  if (context->vmAssetManager) {
    vmAssetManager->GetBalanceCache() = context->vmAssetManager->GetBalanceCache();
    vmAssetManager->GetTokenCache() = context->vmAssetManager->GetTokenCache();
  }
  // Without clearing these lists the replay would skip the kept transactions as already received
  // or executed.
  receivedUnconfirmTxList.clear();
  unconfirmedTxList.clear();
  executedTxList.clear();
  pvmTransactionMap.clear();
  pvmIndex = 0;
  // Placed after the clearing, so a state that failed to open still leaves empty lists for the one
  // made on a later tick.
  if (!evmc) return;
  exec::StateProc* sp = evmc->GetStateProc();
  log(types::Address{}, pvf::Sprintf("Rerun PrevmTXS(%d) DropTx(%d) StateRoot[%.4X]", kept.size(), dropped,
                                     types::ByteView(sp->Root())));
  log(types::Address{}, pvf::Sprintf("StateProc: BlockNumber(%d) TimeStamp(%d)", sp->BlockHeight(), sp->RoundTime()));

  size_t success = 0, duplicate = 0;
  for (const prevmTransaction& p : kept) {
    const types::Address from = p.txKey.RefAddr;
    Result<types::RefTxInfo> key = types::MakeRefTxInfo(from, *p.refTx);
    if (!key.ok()) continue;
    if (receivedUnconfirmTxList.count(*key)) {
      ++duplicate;
      continue;
    }
    unconfirmedTxList[*key] = p.refTx;
    receivedUnconfirmTxList[*key] = p.refTx;
    const types::TxBase* base = p.refTx->GetBaseInfo();
    evmc->SetDebugTxInfo(pvf::Sprintf("RerunTx[%.4X][R%d/%d]", types::ByteView(key->RefLink), base->Round, base->Height));
    if (const types::Address* to = types::GetTargetFromTx(p.refTx.get())) {
      // The time of the first preview is used again, so a contract that reads the time sees the
      // same value as before.
      setRoundTime(p.timeStamp);
      auto e = earlier.find(*key);
      if (activateVmTx(*to, from, p.refTx, e != earlier.end() ? &e->second : nullptr)) ++success;
    }
  }
  if (!vmActivateStateList.empty()) activateContractResultTx(types::Digest{});
  log(types::Address{}, pvf::Sprintf("Rerun Sucess(%d) / Duplicate(%d)", success, duplicate));
  pvmTransactions.clear();
}

// Runs a read-only call on the preview state or the engine's own. No state to ask and no code for
// the contract give the same error, E_NoContractAccount.
std::pair<std::optional<types::Bytes>, Error> PrevmContext::ViewContract(const types::Address& contract,
                                                                  const types::Address& sender, const types::Bytes& callFunc,
                                                                  const types::Bytes& arg) {
  engine::EVMContext* own = context->GetEVMC();
  engine::EVMContext* view = evmc.get();
  // Before the preview context exists, or while it is behind, the engine's
  // own context answers.
  if (!view || (own && view->BlockHeight() < own->BlockHeight())) view = own;
  if (!view) return {std::nullopt, util::cerrors::New(util::cerrors::E_NoContractAccount)};
  // The code is looked up through the engine context whichever state was chosen above.
  std::optional<vmledger::ContractCode> code = context->getContractCode(contract);
  if (!code) return {std::nullopt, util::cerrors::New(util::cerrors::E_NoContractAccount)};
  return view->ViewContract(contract, types::ByteView(code->BakedCode), sender, callFunc, arg);
}

}  // namespace qc::vmengine::evmengine::modes
