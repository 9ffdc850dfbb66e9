// The single-node mode "SingleFast".

#include "vmengine/evmengine/modes/alonecontext.h"

#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/exec/evmcontract.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"

namespace qc::vmengine::evmengine::modes {

namespace {

namespace asf = util::strfmt;

// Rounds after which a transaction taken up here would time out.
constexpr types::RoundNum aloneTimeoutRounds = 4;

}  // namespace

// Flattens the per-contract records into address and transaction pairs, keeping their order.
// executeRecvTxList uses it to undo its pop when the VM state cannot be opened or closed.
void PutBackExecuteTxList(vmledger::VmReceiveList& recv, const vmledger::ExecuteTxList& list) {
  std::vector<types::AddrTxPair> pairs;
  for (const auto& rec : list) pairs.insert(pairs.end(), rec.Txs.begin(), rec.Txs.end());
  engine::PutBackTxPairs(recv, pairs);
}

// Starts one round past the engine's and counts the first period from now, so nothing runs before
// a full AloneRoundPeriod has passed. Clearing executedTxList makes every transaction count as not
// yet executed.
void AloneContext::Init(engine::Context* ct) {
  context = ct;
  executedTxList.clear();
  lastCallTime = ct->localTime();
  roundCheckTime = lastCallTime;
  localRound = ct->vmRound + 1;
  setDebugCurrentContext(ct);
}

void AloneContext::log(const types::Address& addr, const std::string& text) { context->contractLog(addr, text); }

bool AloneContext::OnTimer(types::NetworkTime) {
  engine::Context& ct = *context;
  if (ct.synct) ct.synct->DropRunningElement();
  const network::LocalTime t = ct.localTime();
  // With no check time set, no period can be due, and the engine's round is left as it is.
  if (roundCheckTime == 0) {
    lastCallTime = t;
    return false;
  }
  const network::LocalTime th = roundCheckTime + AloneRoundPeriod;
  // Due when the threshold lies between the previous tick and this one. With a period of 1000,
  // say, and a check time of 5000, ticks at 5990 and 6010 run it once, at 6010. The check time
  // then becomes 6010, even if nothing was executed, so periods count from the tick that ran them
  // and not from the threshold.
  if (lastCallTime < th && th <= t) {
    if (executeRecvTxList()) {
      // The round advances only when a block was closed; an empty receive list or a failed
      // execution keeps it. It must rise before writeContractRS, which proposes for localRound.
      localRound += 1;
      // The driver reads the new round from the engine.
      ct.vmRound = localRound;
      if (ct.csc) ct.csc->ResetPendingVotes();
      (void)writeContractRS();
    }
    roundCheckTime = t;
  }
  // Written on each tick that gets here, so a vmRound set elsewhere gives way to localRound.
  ct.vmRound = localRound;
  lastCallTime = t;
  return false;
}

// Merges without a filter: a transaction that was already executed can enter the list again and is
// skipped later by activateVmTx. The receive round is set even when the merge reports an error.
Error AloneContext::PutTransactionToRecvList(const TxList& txList) {
  Error err = context->recvTxList.Merge(txList, nullptr);
  context->recvTxRound = localRound;
  return err;
}

// A 601 list is taken only as the engine takes it: from this host or a
// runner of the engine, signed by its validation key.
std::pair<bool, Error> AloneContext::OnReceivePutRecvTxList(const network::Message& m) {
  Error err = context->verifyPutRecvTxList(m, [this](const engine::msgPutRecvTxList& msg) -> Error {
    engine::Context& ct = *context;
    // Keeps out null transactions, those for which no key can be made, and those already in
    // executedTxList.
    Error merged = ct.recvTxList.Merge(msg.recvTxs, [this](const types::Address& owner, const types::TxPtr& tx) {
      if (!tx) return false;
      Result<types::RefTxInfo> key = types::MakeRefTxInfo(owner, *tx);
      return key.ok() && executedTxList.count(*key) == 0;
    });
    ct.recvTxRound = msg.recvRound;
    int n = 0;
    (void)msg.recvTxs.Enum(false, [&](const types::Address& owner, const std::vector<types::TxPtr>& txs) -> Error {
      // Logs what the message carried, including transactions the filter above turned away.
      for (const auto& tx : txs) {
        if (!tx) continue;
        log(types::Address{}, asf::Sprintf("PutRecvTxList(%d):Addr[%.4X] Height(%d) Type: %s", n++, types::ByteView(owner),
                                           tx->Height, types::GetTxTypeString(tx.get())));
      }
      return Error{};
    });
    return merged;
  });
  return {false, err};
}

std::pair<std::optional<types::Bytes>, Error> AloneContext::ViewContract(const types::Address& contract,
                                                                  const types::Address& sender, const types::Bytes& callFunc,
                                                                  const types::Bytes& arg) {
  return context->viewContractCode(contract, sender, callFunc, arg);
}

// Runs the received transactions as one block and returns true only if that block was closed. The
// list is popped, the VM state opened, each transaction passed to activateVmTx, the state closed,
// and the results activated with the hash it gave. When opening or closing fails, the whole list
// goes back.
bool AloneContext::executeRecvTxList() {
  engine::Context& ct = *context;
  const types::Address zero{};
  engine::IVmExecState* es = ct.ExecState();
  // Checked before the pop, so the received transactions stay where they are.
  if (!es) return false;
  vmledger::ExecuteTxList list = ct.recvTxList.PopExecuteTxList();
  if (list.empty()) return false;
  if (Error err = es->OpenVmState()) {
    // Nothing ran: the transactions wait for the next period.
    log(zero, asf::Sprintf("OpenVmState Error: %s", err.text()));
    PutBackExecuteTxList(ct.recvTxList, list);
    return false;
  }
  log(zero, asf::Sprintf("LocalRound : %d", localRound));
  ct.vmActivateStateList.clear();
  // A new manager for each execution: balances cached in an earlier period are not carried over,
  // while the transactions of this one share its caches.
  assets = exec::NewVmAssetManager(*ct.vmLedger);
  // Keys this execution adds to executedTxList, kept so that a failed close can take back exactly
  // these.
  std::vector<types::RefTxInfo> taken;
  std::vector<types::AddrTxPair> deferred;  // calls left for the next period
  size_t n = 0;
  for (const auto& rec : list) {
    for (const auto& p : rec.Txs) {
      if (exec::Test_ContractLog.load() && p.Tx) {
        if (Result<types::RefTxInfo> key = types::MakeRefTxInfo(p.Addr, *p.Tx); key.ok()) {
          const std::string info = asf::Sprintf("(%d/%d) Tx[%.4X:(%d)]", n, rec.Txs.size(), types::ByteView(key->RefLink),
                                                p.Tx->Height);
          es->SetDebugTxInfo(info);
          // Only a log line; the skip itself happens in activateVmTx.
          if (executedTxList.count(*key)) log(rec.CA, asf::Sprintf("ActivateContract%s =>Skip", info));
        }
      }
      bool wait = false;
      (void)activateVmTx(rec.CA, p.Addr, p.Tx, taken, wait);
      // Only a deferred call is kept for later. The result of activateVmTx is ignored, so a
      // transaction that failed there is not put back once the block closes.
      if (wait) deferred.push_back(p);
      ++n;
    }
  }
  Result<types::Digest> hash = es->CloseVmState();
  if (!hash.ok()) {
    // No block: what this execution took up runs again in the next period.
    log(zero, asf::Sprintf("CloseVmState Error: %s", hash.error().text()));
    ct.vmActivateStateList.clear();
    // Without this the transactions put back below would be skipped as executed. The full list
    // already holds the deferred calls, so they are not added separately.
    for (const auto& key : taken) executedTxList.erase(key);
    PutBackExecuteTxList(ct.recvTxList, list);
    return false;
  }
  // Done only after a successful close; on the failure path above the calls would otherwise enter
  // the list twice.
  engine::PutBackTxPairs(ct.recvTxList, deferred);
  (void)ct.activateContractResultTx(*hash);
  return true;
}

// Runs one transaction in the open VM state and appends its result to vmActivateStateList. False
// covers skipped, deferred and failed alike; the caller learns what to do from taken and deferred.
bool AloneContext::activateVmTx(const types::Address& contract, const types::Address& from, const types::TxPtr& refTx,
                                std::vector<types::RefTxInfo>& taken, bool& deferred) {
  engine::Context& ct = *context;
  engine::IVmExecState& es = *ct.ExecState();
  if (!refTx) return false;
  // Read before InsertTx, so it is the count without this transaction; ExecuteLast needs it below.
  const size_t pos = es.TxCount();
  Result<types::RefTxInfo> keyOr = types::MakeRefTxInfo(from, *refTx);
  if (!keyOr.ok()) return false;
  const types::RefTxInfo key = *keyOr;
  const types::TxBase* base = refTx->GetBaseInfo();
  if (executedTxList.count(key)) {
    log(contract, asf::Sprintf("activateVmTx executedTxList Skip: Tx[%.4X] Addr[%.4X] RefIndex(%d) TxHeight(%d)",
                               types::ByteView(key.RefLink), types::ByteView(key.RefAddr), key.RefIndex, base->Height));
    return false;
  }
  // As in the committee's rounds, a call of a contract opened in this
  // period runs in the next one.
  if (dynamic_cast<const types::TxCallContract*>(refTx.get()) && ct.callWaitsForOpen(contract)) {
    // Returns before the key is recorded; a call marked as executed here would be skipped in the
    // next period.
    deferred = true;
    return false;
  }
  const types::RoundNum limit = localRound + aloneTimeoutRounds;
  // Recorded before the run, so a transaction that fails further down is not tried again unless
  // the close fails and the key is erased. Taken up in local round 10, it is stored with 14.
  executedTxList[key] = limit;
  taken.push_back(key);
  if (limit != 0 && localRound >= limit) return false;

  const char* wrongRecord = nullptr;
  std::optional<engine::contractTxInputs> in = engine::readContractTxInputs(*refTx, &wrongRecord);
  if (!in) {
    // Inputs can be missing without a wrong record being named; such a transaction is dropped
    // without a log line.
    if (wrongRecord)
      log(contract, asf::Sprintf("activateVmTx[%.4X] Type Error: %s!=%s", types::ByteView(contract), wrongRecord,
                                 types::GetTxTypeString(refTx.get())));
    return false;
  }
  types::Currency balance = types::Currency_0;
  // A contract that is just being opened has no balance to look up and starts from zero; the
  // amount sent with the transaction is passed on separately.
  if (!in->open) {
    auto [b, berr] = assets->GetBalanceFromCache(contract);
    if (berr) {
      log(contract, asf::Sprintf("activateVmTx[%.4X] getBalanceFromCache Error: %s", types::ByteView(contract), berr.text()));
      return false;
    }
    balance = b;
  }
  if (Error err = es.InsertTx(refTx, contract, from, *in->callData, balance, in->amount, in->fuelLimit, in->tokens)) {
    log(contract, asf::Sprintf("activateVmTx[%.4X] InsertTx Error: %s", types::ByteView(contract), err.text()));
    return false;
  }
  // Stays empty for a call; for an open it travels with the result in vmActivateStateList.
  types::Bytes baked;
  if (in->open) {
    Result<types::Bytes> b = engine::bakeContractCode(contract, in->open->Code);
    if (!b.ok()) return false;
    baked = std::move(*b);
  }

  // Starts from the same balance, amount and tokens as InsertTx. Through the shared token cache, a
  // later transaction of this period can find the contract's tokens without enumerating the ledger
  // again.
  std::unique_ptr<exec::vmTransferState> ts =
      exec::makeVmTransferState(assets->Ledger(), contract, from, balance, in->amount, in->tokens, &assets->GetTokenCache());
  engine::IVmExecState::Executed ex = es.ExecuteLast(pos, ct.id, from, contract, in->amount, ts.get());
  // Only a missing result ends here. An error that comes with a result goes on to
  // buildActivationResult, so a failed execution can still yield a result transaction.
  if (!ex.result) return false;
  Result<types::VtxBuilder> built =
      ct.buildActivationResult(*assets, contract, from, *refTx, balance, *in, *ts, ex, es.LastStateHash());
  // A success for a native transaction of round 0 names none.
  if (built.ok() && !ex.err && base->Round == 0) built->RefLink = types::RefTxInfo{};
  if (!built.ok()) return false;
  // Every result keeps the read access of the template; no own increase.
  built->AccessType = types::AccessType_Read;
  ct.vmActivateStateList.push_back(engine::vmTxActivateState{contract, refTx, built->Build(0), std::move(baked)});
  return true;
}

void AloneContext::printRsInfo(const std::string& tag, const vmledger::VmRoundState& rs) {
  log(types::Address{},
      asf::Sprintf("%s: Height(%d) RsHash[%.4X] RootHash[%.4X] CStateHash[%.4X] Prev[%.4X] NextRound(%d) "
                   "Proposer[%.4X] Rewords(%d)",
                   tag, rs.Core.Height, types::ByteView(rs.CalculateHash()), types::ByteView(rs.Core.Hash),
                   types::ByteView(rs.Core.CStateHash), types::ByteView(rs.Core.PrevLink), rs.Core.NextRound, types::ByteView(rs.Proposer),
                   rs.Core.RewardCount()));
}

// Proposes, signs and writes the round state for localRound. OnTimer ignores the returned error,
// and by then the round has already advanced, so a failure here does not repeat the period.
Error AloneContext::writeContractRS() {
  engine::Context& ct = *context;
  consensus::VmRSConsensus* rsc = ct.rsc.get();
  if (!rsc) return Error::Text("no round-state consensus driver");
  Result<consensus::VmRSConsensus::proposal> p = rsc->makeProposeRS(localRound);
  if (!p.ok()) return p.error();
  vmledger::VmRoundState rs;
  rs.Core = p->core;
  rs.Proposer = ct.id;
  printRsInfo("WriteVmRS", rs);
  // Fetched before the write, so that a failure can be logged beside the state that preceded it.
  vmledger::VmRoundStatePtr prev = ct.vmLedger->GetLatestRoundState();
  // The VM ledger takes a round state only with the votes of its committee:
  // the host, the engine's one runner, votes for the state it wrote.
  std::vector<vmledger::VoteInfo> votes;
  if (std::optional<types::Address> host = ct.node ? ct.node->GetHost() : std::nullopt) {
    types::Bytes signing;
    // The signature covers the proposer and the core, so both must be final by now. Without a host
    // or a signature the votes stay empty and the write is still attempted.
    vmledger::SerializeRSInfo(signing, rs.Proposer, rs.Core);
    const types::VSecretKey sk = ct.node->GetHostValidateSecretKey();
    if (Result<types::VSign> sig = types::SignByValidationKey(&sk, signing); sig.ok())
      votes.push_back(vmledger::VoteInfo{*host, static_cast<uint16_t>(ct.vmCstate->GetVoteWeight(*host, localRound)), *sig});
  }
  Error err = rsc->WriteVmRS(rs, votes, vmledger::VmRSSignInfo{});
  if (!err) return {};
  log(types::Address{}, asf::Sprintf("WriteVmRS Error: %s", err.text()));
  if (prev) printRsInfo("=>PrevRS", *prev);
  return err;
}

}  // namespace qc::vmengine::evmengine::modes
