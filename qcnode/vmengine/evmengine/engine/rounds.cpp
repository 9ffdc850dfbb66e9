#include "types/contractlog/contractlog.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/exec/evmdebug.h"

namespace qc::vmengine::evmengine::engine {

namespace clog = util::clog;

// An offset of the current VM round is crossed by the tick at t when the
// previous tick came before it and t is at or past it.
bool Context::crosses(TimeDuration offset, network::LocalTime t) const {
  const network::LocalTime at = roundStartTime + offset.Nanoseconds();
  return lastCallTime < at && at <= t;
}

void Context::ServeRpcCalls() {
  setDebugCurrentContext(this);
  if (rpcInfo) rpcInfo->CheckRpcWaiting();
}

bool Context::ContinueLeftWork() {
  if (!exVmeContext) return false;
  setDebugCurrentContext(this);
  return exVmeContext->ContinueLeftWork();
}

std::optional<std::chrono::steady_clock::time_point> Context::NextRpcPass() {
  return rpcInfo ? rpcInfo->NextPass() : std::nullopt;
}

int64_t Context::RpcPort() const { return rpcInfo ? rpcInfo->GetRpcPort() : 0; }

void Context::OnTimer(types::NetworkTime curTime) {
  // The JSON-RPC calls waiting for the engine run first, in every mode.
  ServeRpcCalls();
  if (exVmeContext && !exVmeContext->OnTimer(curTime)) return;
  const network::LocalTime t = localTime();
  if (!isSyncing()) {
    // Set up, or synced: the state its blocks stand on is served at once,
    // not only from the next round that runs a transaction.
    if (openStateDue) {
      openStateDue = false;
      if (!exVmeContext && ExecState() && vmLedger && node && node->GetHost() && standsOnLatestExecutedState())
        openStateOnLatestBlock(true);
    }
    if (trySyncTxRound != 0) {
      const types::RoundNum r = trySyncTxRound;
      trySyncTxRound = 0;
      executeRecvTxList(r);
    } else if (roundStartTime > 0) {
      if (crosses(executeTime, t)) executeRecvTxList(recvTxRound);
      if (crosses(consensusTime, t)) startConsensus(vmRound);
    }
  }
  // The block sync's reports (and its trie sync's outcomes) run here.
  if (contractSync) contractSync->Tick();
  if (synct) {
    synct->UpdateSyncClient();
    synct->ProcessPendingSyncElements();
  }
  // A copy runs: the mode's call may clear the engine's while it runs.
  if (exVmeCallFunc) {
    const std::function<void()> call = exVmeCallFunc;
    call();
  }
  if (roundInterval.Nanoseconds() > 0 && roundBlockCount < roundBlockTotal && roundStartTime > 0 &&
      crosses(roundInterval, t))
    OnChangeVmRound(vmRound + 1);
  lastCallTime = t;
}

void Context::OnChangeQuarnRound(types::RoundNum r) {
  quarnRound = r;
  roundBlockCount = 0;
  if (node) roundBlockTime = node->GetUTCFromRound(r);
  OnChangeVmRound(getRoundFromQuarnRound(r));
  if (roundInterval.Nanoseconds() != 0) lastCallTime = localTime();
}

void Context::OnChangeVmRound(types::RoundNum v) {
  if (exVmeContext && !exVmeContext->OnChangeVmRound(v)) return;
  roundBlockCount += 1;
  vmRound = v;
  roundStartTime = localTime();
  if (v != 0 && csc) csc->ResetPendingVotes();

  // Candidates whose votes came while their voters had little or no weight
  // are counted again at the new round; nothing else would count them.
  (void)vmCstate->AdmitCandidates(v);

  // Authorise the candidates this host has not voted for yet. They are
  // listed first: the host's own vote comes back inside the broadcast and
  // may admit a candidate, which changes the candidate set.
  if (const std::optional<types::Address> host = node ? node->GetHost() : std::nullopt) {
    std::vector<std::pair<types::Address, types::RoundNum>> pending;
    (void)vmCstate->EnumCandidates(
        [&](const types::Address& addr, types::RoundNum enterRound, const std::vector<vmledger::VmrVoteInfo>& votes) {
          for (const auto& vote : votes)
            if (vote.Addr == *host) return Error{};
          pending.emplace_back(addr, enterRound);
          return Error{};
        });
    for (const auto& [addr, enterRound] : pending)
      (void)authorizeVmRunner(*host, node->GetHostValidateSecretKey(), addr, enterRound);
  }
  reannounceIfLeftOut();

  const std::string committee = vmCstate->DebugPrintCommittee();
  if (!committee.empty())
    clog::Printf(clog::CL_VmSync, 7, false, "VTEST: N[%d] DebugPrintCommittee in round %d : %s\n", Tag ? *Tag : 0, v,
                 committee);
  net->DebugPrintVmeChannelMembers(getNodeID(), Tag ? *Tag : 0);

  auto [res, err] = net->OpenVmeChannel(vmRound);
  (void)err;
  if (types::contractlog::EnableLog.load()) {
    if (res == 1) types::contractlog::Printf("VmeChannel", vmRound, nullptr, nullptr, "JoinVmeChannel->EmptyTicket");
    if (res == 2) types::contractlog::Printf("VmeChannel", vmRound, nullptr, nullptr, "JoinVmeChannel->RoundOver");
  }
}

void Context::OnConfirmQuarnRoundState(types::RoundNum r) {
  if (exVmeContext && !exVmeContext->OnConfirmQuarnRoundState(r)) return;
  std::vector<RefTxInfo> drop;
  for (const auto& [ref, limit] : executedTxList)
    if (limit <= r) drop.push_back(ref);
  for (const auto& ref : drop) executedTxList.erase(ref);
}

void Context::startConsensus(types::RoundNum v) {
  // The ledger keeps what round v builds on: its pruning works strictly
  // below the round it is given.
  std::weak_ptr<int> w = life_;
  auto prune = [this, w, v]() {
    if (!w.lock()) return;
    if (Error err = vmLedger->PruneLedger(v, nullptr))
      clog::Printf(clog::CL_Contract, 5, false, "N%02d VM ledger prune at %d : %v\n", Tag ? *Tag : 0, v, err);
  };
  if (isSyncing()) {
    vmSyncCompleteCallbacks.Add("", prune);
  } else {
    prune();
  }
  if (csc) csc->StartVmRSConsensus(v);
}

void Context::AddVmSyncCompleteCallback(const std::string& cbId, std::function<void()> cb) {
  vmSyncCompleteCallbacks.Add(cbId, std::move(cb));
}

void Context::setSyncCompleted(bool completed) {
  if (!completed) {
    net->SuspendMessage(vmprotocol::VmSuspendSync, true);
    return;
  }
  vmSyncCompleteCallbacks.Call();
  net->SuspendMessage(vmprotocol::VmSuspendSync, false);
  openStateDue = true;
}

// The ledger's look-ups by round give the newest state at or below the
// round; a confirmation is of the state of exactly that round, so an older
// one found in its place (a blank or missing round) sends nothing.
void Context::OnConfirmVmRS(types::RoundNum v, bool valid) {
  types::VmEngineBlock block;
  VtxRecList vtxList;
  if (valid) {
    vmledger::VmRoundStatePtr rs = vmLedger->GetValidatedRoundStateByRound(v);
    if (!rs || rs->Core.NextRound != v) return;
    types::RoundNum last = 0;
    if (rs->Core.Height > 0)
      if (auto p = vmLedger->GetValidatedRoundState(rs->Core.Height - 1)) last = p->Core.NextRound;
    vtxList = onConfirmRound(v, last);
    block.Height = rs->Core.Height;
    block.RootHash = rs->Core.Hash;
    block.VmRound = rs->Core.NextRound;
    block.PrevVmRound = rs->Core.PrevNextRound;
    if (rs->Core.Rewards) block.Rewards = *rs->Core.Rewards;
  } else {
    vmledger::VmRoundStatePtr rs = vmLedger->GetRoundStateByRound(v);
    if (!rs || rs->Core.NextRound != v) return;
    block.Height = rs->Core.Height;
    block.RootHash = rs->Core.Hash;
    block.VmRound = rs->Core.NextRound;
    block.PrevVmRound = rs->Core.PrevNextRound;
  }
  types::Buffer b;
  if (Error err = block.Write(b)) {
    util::assert::Should(false, "VmEngineBlock write : %v", err);
    return;
  }
  if (!node) return;
  const types::VSecretKey sk = node->GetHostValidateSecretKey();
  auto sig = types::SignByValidationKey(&sk, b.View());
  if (!sig.ok()) {
    util::assert::Should(false, "VmEngineBlock sign : %v", sig.error());
    return;
  }
  const std::optional<types::Address> host = node->GetHost();
  node->PutBlock(id, block, std::move(vtxList), host ? *host : types::Address{}, *sig);
}

VtxRecList Context::onConfirmRound(types::RoundNum v, types::RoundNum c) {
  VtxRecList out;
  vmledger::VmAccountsStorage* st = vmLedger->accountsStorage();
  (void)vmLedger->enumChangedAccounts(c, v, [&](vmledger::VmAccount& account) -> Error {
    std::vector<vmledger::VmTxPtr> taken;
    for (vmledger::VmTxPtr tx = account.getLatestTx(st); tx && tx->GetBaseInfo().Round >= c;
         tx = account.getPrevTx(tx, st)) {
      if (tx->GetBaseInfo().Round < v) taken.push_back(tx);
      if (tx->Height() == 0) break;
    }
    for (const auto& tx : taken) {
      auto [proof, err] = vmLedger->GenerateVmTxStateProof(account.Addr(), tx->Height(), v);
      if (err || !proof) continue;
      auto rec = std::make_shared<types::VtxRec>();
      rec->Proof = proof;
      rec->Vtx = std::make_shared<types::VmTxState>(tx->GetCore());
      out.Map[account.Addr()].push_back(std::move(rec));
    }
    return Error{};
  });
  return out;
}

}  // namespace qc::vmengine::evmengine::engine
