// The engine as its round-state consensus sees it (INodeVC), and the
// driver's creation in the engine's Init.
#include "vmengine/evmengine/engine/csctraits.h"

namespace qc::vmengine::evmengine::engine {

// While a callback with the same non-empty id is waiting, a later one is dropped; callbacks with
// an empty id are all kept.
void cscTraits::AddVmSyncCompleteCallback(const std::string& id, std::function<void()> cb) {
  ct->AddVmSyncCompleteCallback(id, std::move(cb));
}

Error cscTraits::BroadcastToContractRunners(MsgType id, const network::IMarshal* msg) {
  return ct->Net().BroadcastToContractRunners(id, msg);
}

void cscTraits::EnqueueVmSyncErrors(uint32_t reason) {
  // The sync context can be null, in which case the reason is dropped silently.
  if (IVmSyncContext* s = ct->SyncContext()) s->processSyncErrorsAndWarnings(reason);
}

std::optional<Digest> cscTraits::GetConsensusSeedHash(RoundNum round) {
  auto [seed, ok] = ct->Ledger().GetConsensusSeedHash(round);
  if (!ok) return std::nullopt;
  return seed;
}

std::optional<Address> cscTraits::GetCreator() {
  // A zero address stands for no creator and becomes nullopt, so callers need not compare
  // addresses themselves.
  if (ct->Creator() == Address{}) return std::nullopt;
  return ct->Creator();
}

Address cscTraits::GetId() { return ct->GetId(); }

std::optional<Address> cscTraits::GetHost() {
  return ct->Node() ? ct->Node()->GetHost() : std::nullopt;
}

types::VPublicKey cscTraits::GetHostValidatePublicKey() {
  // Without a node this gives a default-constructed key, not an absent value as GetHost does; the
  // secret key below behaves the same way.
  return ct->Node() ? ct->Node()->GetHostValidatePublicKey() : types::VPublicKey{};
}

types::VSecretKey cscTraits::GetHostValidateSecretKey() {
  return ct->Node() ? ct->Node()->GetHostValidateSecretKey() : types::VSecretKey{};
}

VmNetFacade* cscTraits::GetNetFacade() { return &ct->Net(); }
// Rounds here count VM rounds, not quarn rounds: with three blocks per round, quarn round 1000 is
// VM round 3000.
RoundNum cscTraits::GetRound() { return ct->VmRound(); }
VmLedger* cscTraits::GetVmLedger() { return &ct->Ledger(); }

bool cscTraits::IsContractRunnerNode(const Address& addr, RoundNum round) {
  return ct->IsContractRunnerNode(addr, round);
}

bool cscTraits::IsInVmSync() { return ct->isSyncing(); }
void cscTraits::OnConfirmVmRS(RoundNum round, bool valid) { ct->OnConfirmVmRS(round, valid); }

std::pair<int, Error> cscTraits::Print(util::clog::Bits flag, unsigned level, std::string_view format,
                                       util::clog::Args args) {
  return ct->Print(flag, level, format, args);
}

void cscTraits::ProceedConsensusLock(RoundNum round) { ct->Ledger().ProceedConsensusLock(round); }

Error cscTraits::ReqAccountValidateKey(const Address& addr, RoundNum round, consensus::FnValidateKey cb) {
  // round is a VM round (a round state's).
  if (!ct->Node()) return cb(nullptr);
  return ct->reqKeyAtVmRound(addr, round, std::move(cb));
}

// The round is ignored, since the ledger's rollback takes none.
void cscTraits::RollbackConsensusLock(RoundNum) { ct->Ledger().RollbackConsensusLock(); }

void cscTraits::SetVmSyncGoalRsInfo(const vmledger::VmRoundState& goal, bool polka) {
  // Without a sync context the goal is discarded, not kept for later.
  if (IVmSyncContext* s = ct->SyncContext()) s->setGoalRsInfo(goal, polka);
}

void cscTraits::OnRoundStateNotTaken(const vmledger::VmRoundState& rs, const std::vector<vmledger::VoteInfo>& votes) {
  if (IVmSyncContext* s = ct->SyncContext()) s->onRoundStateNotTaken(rs, votes);
}

std::shared_ptr<consensus::VmRSConsensus> MakeEngineRSConsensus(Context* ct, cscTraits* adapter, int* tag) {
  auto d = std::make_shared<consensus::VmRSConsensus>();
  d->Tag = tag;
  // Init gets raw pointers to the adapter and to state inside ct, so the returned shared pointer
  // keeps neither alive. The time is read once, here: 333,333,333 ns with three blocks per round,
  // 1,000,000,000 ns with one.
  d->Init(adapter, &ct->CState(), ct->calculateAdjustedTimeSecond().Nanoseconds());
  return d;
}

}  // namespace qc::vmengine::evmengine::engine
