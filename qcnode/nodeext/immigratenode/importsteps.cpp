#include "nodeext/immigratenode/importsteps.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "ledger/ledger.h"
#include "node/node.h"
#include "node/state/nodestate.h"
#include "nodeext/immigratenode/becomeguest.h"
#include "nodeext/immigratenode/importtx.h"
#include "types/core/addresscodec.h"
#include "types/tx/txkinds.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::immigratenode {

std::optional<SignedProposal> StateRecord::TakeProposeTx() {
  ProposeSignedTXPtr p = state->TakeProposeTx();
  if (!p) return std::nullopt;
  return SignedProposal{p->Tx, p->Result};
}

types::TxPtr StateRecord::GetSucceededTx(types::TxType kind) {
  if (kind == types::TX_BECOME_HOST) return state->getBecomeHostTx();
  if (kind == types::TX_BECOME_GUEST) return state->getBecomeGuestTx();
  return nullptr;
}

std::pair<types::TxHeight, types::TxHeight> HoldRangeHeights(const HoldRange& r) {
  const types::TxPtr& bottom = std::get<0>(r);
  const types::TxPtr& top = std::get<1>(r);
  return {bottom ? bottom->Height : 0, top ? top->Height : 0};
}

namespace {

// One line of the import's log, headed by the step it stands at now.
void stepLog(ImportAccountState& s, const std::string& text) {
  s.saveLog(util::strfmt::Sprintf("ProcessStep[%d] ", s.getStep()) + text);
}

// The held-chain range logger under `name`.
void logHoldRange(ImportAccountState& s, const std::string& name, const HoldRange& r) {
  const Error& err = std::get<2>(r);
  if (err) {
    stepLog(s, util::strfmt::Sprintf("%s HoldTxChain Failed: %s", name, err.text()));
    return;
  }
  const std::pair<types::TxHeight, types::TxHeight> h = HoldRangeHeights(r);
  stepLog(s, util::strfmt::Sprintf("%s HoldTxChain: %d [%s] - %d [%s]", name, h.first, TxKindName(std::get<0>(r)),
                                   h.second, TxKindName(std::get<1>(r))));
}

// Reads and logs the held-chain range of the record's target on one node.
HoldRange showHoldTxHeights(const std::string& name, ImportNodes& n, ImportNodes::Side side,
                            ImportAccountState& s) {
  HoldRange r = n.GetHoldRange(side, s.target);
  logHoldRange(s, name, r);
  return r;
}

double networkSeconds(types::NetworkTime t) {
  return static_cast<double>(t / 1000000000) + static_cast<double>(t % 1000000000) / 1e9;
}

// The items of one import, shared by its child's ticks and the work they
// queue to the parent's thread.
struct StepJob {
  AccountImporter* importer = nullptr;
  types::Address target{};
  ImportAccountStatePtr state;
  std::shared_ptr<StateRecord> record;
  types::NetworkTime startTime = 0;
  double localTimer = 0;  // child's thread only
  std::string storageUrl;
  ImportNodesFactory makeNodes;
  ImportNodesPtr nodes;  // made on the first tick
  // The child's context once the importer has registered it.
  std::weak_ptr<InstantContext> self;

  std::mutex mu;
  // A download started whose result the parent has not handled yet.
  bool downloadPending = false;
  // Why the older transactions did not arrive: the import's recorded
  // result instead of "Completed".
  std::string failMessage;
  Error failErr;
};
using StepJobPtr = std::shared_ptr<StepJob>;

InstantContextPtr selfOf(StepJob& j) {
  InstantContextPtr p = j.self.lock();
  return p ? p : j.importer->GetNodeContext(j.target);
}

ImportLinks linksOf(StepJob& j) {
  ImportLinks l;
  l.parent = j.importer->ParentNode;
  l.child = selfOf(j);
  AccountImporter* imp = j.importer;
  l.callParentThread = [imp](std::function<void()> f) { imp->callParentThread(std::move(f)); };
  l.sendRawTransaction = [](node::Node& n, const types::TxPtr& tx, const types::Address& owner) {
    return sendRawTransaction2(n, tx, owner);
  };
  l.saveDebugTx = [](const std::string& name, const types::Address& owner, const types::TxPtr& tx,
                     const types::HSMT::JumpLinkProof* proof, const Error& err) {
    if (tx) (void)saveDebugTx(name, owner, *tx, proof, err);
  };
  l.saveData = [](const std::string& name, const std::string& data) {
    (void)saveData(name, types::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  };
  return l;
}

// Records the result and ends the child.
void stopImport(StepJob& j, InstantContext& ctx, const std::string& message, Error err) {
  InstantContextPtr p = selfOf(j);
  j.importer->StopProcess(p, j.target, message, std::move(err));
  if (p.get() != &ctx) ctx.Close();
}

void checkAccountTargetRepresentative(ImportAccountState& s, ImportNodes& n, const types::Address& addr) {
  std::pair<types::Address, Error> r = n.TargetRepresentative(addr);
  const types::Address old = s.getTargetRepresentative();
  const types::Address blank{};
  if (r.second) {
    if (old == blank) return;
    stepLog(s, util::strfmt::Sprintf("TargetRepresentative[%.4X] Failed: %s", addr, r.second.text()));
    s.setTargetRepresentative(blank);
    return;
  }
  if (r.first == old) return;
  if (old == blank) {
    stepLog(s, util::strfmt::Sprintf("TargetRepresentative[%.4X]: [%.4X]", addr, r.first));
  } else {
    stepLog(s, util::strfmt::Sprintf("TargetRepresentative[%.4X] Changed: [%.4X]->[%.4X]", addr, old, r.first));
  }
  s.setTargetRepresentative(r.first);
}

void updateHoldChainHeights(ImportAccountState& s, ImportNodes& n) {
  if (s.getHoldTxHeight()) return;
  HoldRange r = n.GetHoldRange(ImportNodes::Child, s.target);
  if (std::get<2>(r) || !std::get<0>(r) || !std::get<1>(r)) return;
  auto h = std::make_shared<HoldTxHeight>();
  h->bottom = std::get<0>(r)->Height;
  h->top = std::get<1>(r)->Height;
  s.setHoldTxHeight(std::move(h));
}

// Parent's thread: what a download brought.
void handleDownload(const StepJobPtr& job, const std::vector<types::TxPtr>& txs, const Error& err) {
  ImportAccountState& s = *job->state;
  s.setStep(STEP_COMPLETE);
  if (!txs.empty()) {
    stepLog(s, util::strfmt::Sprintf("Downloaded Txs: %d [%s] ~ %d [%s]", txs.front()->Height,
                                     TxKindName(txs.front()), txs.back()->Height, TxKindName(txs.back())));
  }
  std::string failMessage;
  Error failErr;
  if (err) {
    stepLog(s, util::strfmt::Sprintf("ImportTxs Failed: %s", err.text()));
    failMessage = "ImportTxs Failed";
    failErr = err;
  } else if (Error e = job->nodes->RestoreTxs(job->target, txs)) {
    stepLog(s, util::strfmt::Sprintf("HoldTxChain Import Failed: %s", e.text()));
    failMessage = "HoldTxChain Import Failed";
    failErr = e;
  } else {
    stepLog(s, "HoldTxChain Import: Success");
    job->nodes->ResetKeyBind(ImportNodes::Parent, job->target, *job->record);
  }
  std::lock_guard lk(job->mu);
  job->downloadPending = false;
  if (!failMessage.empty()) {
    job->failMessage = failMessage;
    job->failErr = failErr;
  }
}

void stepBecomeHost(StepJob& j, ImportNodes& n, types::RoundNum curRound) {
  ImportAccountState& s = *j.state;
  s.setMessage("BECOME_HOST", curRound);
  stepLog(s, util::strfmt::Sprintf("BecomeHost[%.4X]", j.target));
  n.ResetKeyBind(ImportNodes::Child, j.target, *j.record);
  Error err = n.CreateBecomeHost(j.target, j.record);
  s.setLastError(err);
  if (err) stepLog(s, util::strfmt::Sprintf("BecomeHost[%.4X] Create TX Failed: %s", j.target, err.text()));
}

void stepBecomeHostWaiting(StepJob& j, ImportNodes& n, types::RoundNum curRound) {
  ImportAccountState& s = *j.state;
  if (!n.Holding(j.target)) {
    stepLog(s, util::strfmt::Sprintf("HoldingAccount[%.4X]: Failed", j.target));
    return;
  }
  const types::RoundNum vrsRound = n.PrevValidatedRound(curRound);
  if (vrsRound == 0) {
    stepLog(s, util::strfmt::Sprintf("GetLatestValidatedRound Failed: %s", s.getLastError().text()));
    return;
  }
  if (Error err = n.ValidateKey(j.target, vrsRound)) {
    stepLog(s, util::strfmt::Sprintf("GetAccountValidateKey Failed: %s", err.text()));
    return;
  }
  std::pair<types::TxHeight, Error> end = n.TxBlockEnd(j.target);
  if (end.second) {
    stepLog(s, util::strfmt::Sprintf("GetAccountTxBlockEndPosition Failed: %s", end.second.text()));
  } else {
    stepLog(s, util::strfmt::Sprintf("GetAccountTxBlockEndPosition = %d", end.first));
  }
  (void)showHoldTxHeights("BecomeHost", n, ImportNodes::Child, s);
  s.setStep(STEP_BECOME_GUEST);
  s.progressStepTime = n.ChildTime();
  s.clearRetryCount();
}

void stepBecomeGuest(const StepJobPtr& job, types::RoundNum curRound) {
  ImportAccountState& s = *job->state;
  stepLog(s, util::strfmt::Sprintf("BecomeGuest[%.4X]", job->target));
  s.setMessage("BECOME_GUEST", curRound);
  job->importer->callParentThread([job] {
    ImportAccountState& st = *job->state;
    ImportNodes& n = *job->nodes;
    if (!st.getExitingGuest() && n.FindGuest(job->target)) {
      st.setStep(checkStepByAccountTxs(n, st, job->target));
      return;
    }
    Error err = n.CreateBecomeGuest(linksOf(*job), job->target, job->record);
    st.setLastError(err);
    if (err) stepLog(st, util::strfmt::Sprintf("BecomeGuest[%.4X] Create TX Failed: %s", job->target, err.text()));
  });
}

void stepBecomeGuestFind(const StepJobPtr& job, ImportNodes& n, types::RoundNum curRound) {
  job->importer->callParentThread([job, curRound] {
    ImportAccountState& st = *job->state;
    ImportNodes& pn = *job->nodes;
    if (pn.FindSettledGuest(job->target, *job->record)) {
      st.setStep(checkStepByAccountTxs(pn, st, job->target));
      return;
    }
    if (static_cast<uint32_t>(curRound - st.getTryRound()) <= IMPORT_GUEST_WAIT_ROUNDS) {
      stepLog(st, "Waiting");
      return;
    }
    st.setStep(STEP_BECOME_GUEST);
    st.incRetryCount();
    st.setProposedTx(types::TX_BECOME_GUEST, nullptr);
    stepLog(st, util::strfmt::Sprintf("Timeout Retry(%d) BecomeGuest", st.getRetryCount()));
  });
  // The old guest record of an account that was a guest before is settled
  // from the child's chain; until then the wait above does not end.
  (void)n.SettleGuest(linksOf(*job), job->target, job->record);
  updateHoldChainHeights(*job->state, n);
}

void stepTransferHoldChain(const StepJobPtr& job, ImportNodes& n) {
  ImportAccountState& s = *job->state;
  HoldTxHeightPtr h = s.getHoldTxHeight();
  if (h && h->bottom > 0) {
    (void)showHoldTxHeights("ChildNode", n, ImportNodes::Child, s);
    s.setStep(STEP_DOWNLOAD_TXS);
    return;
  }
  job->importer->callParentThread([job] {
    ImportAccountState& st = *job->state;
    HoldTxHeightPtr rec = st.getHoldTxHeight();
    if (!rec) return;
    HoldRange r = job->nodes->GetHoldRange(ImportNodes::Parent, job->target);
    if (std::get<2>(r) || !std::get<0>(r) || !std::get<1>(r)) return;
    const std::pair<types::TxHeight, types::TxHeight> ph = HoldRangeHeights(r);
    if (ph.first == rec->bottom) {
      st.setStep(STEP_COMPLETE);
      (void)showHoldTxHeights("ParentNode", *job->nodes, ImportNodes::Parent, st);
      return;
    }
    stepLog(st, util::strfmt::Sprintf("Waiting TransferHoldAccount TXS: %d - %d (%d - %d)", rec->bottom, rec->top,
                                      ph.first, ph.second));
  });
}

void stepDownloadTxs(const StepJobPtr& job, ImportNodes& n) {
  ImportAccountState& s = *job->state;
  if (job->storageUrl.empty()) {
    stepLog(s, "Download Txs Failed: Storage is empty");
    s.setStep(STEP_COMPLETE);
    return;
  }
  s.stepNext();
  stepLog(s, util::strfmt::Sprintf("Downloading Txs: %s", job->storageUrl));
  {
    std::lock_guard lk(job->mu);
    job->downloadPending = true;
  }
  n.Download(job->storageUrl, [job](std::vector<types::TxPtr> txs, Error err) {
    job->importer->callParentThread(
        [job, list = std::move(txs), e = std::move(err)] { handleDownload(job, list, e); });
  });
}

void stepComplete(const StepJobPtr& job, ImportNodes& n, types::RoundNum curRound) {
  ImportAccountState& s = *job->state;
  if (s.getCount() < IMPORT_COMPLETE_PASSES) return;
  {
    // The result of a download decides what is recorded: wait for it (the
    // download's own limits bound the wait).
    std::lock_guard lk(job->mu);
    if (job->downloadPending) return;
  }
  (void)showHoldTxHeights("Completed ChildNode", n, ImportNodes::Child, s);
  s.setStep(STEP_CLOSING);
  s.setMessage("CLOSE_NODE", curRound);
  job->importer->callParentThread([job] {
    job->nodes->ResetKeyBind(ImportNodes::Parent, job->target, *job->record);
    (void)showHoldTxHeights("Completed ParentNode", *job->nodes, ImportNodes::Parent, *job->state);
    std::string message = "Completed";
    Error err;
    {
      std::lock_guard lk(job->mu);
      if (!job->failMessage.empty()) {
        message = job->failMessage;
        err = job->failErr;
      }
    }
    InstantContextPtr child = selfOf(*job);
    if (!child) return;
    child->CallThread([job, message, err] {
      stepLog(*job->state, "Close Child Node");
      job->importer->StopProcess(selfOf(*job), job->target, message, err);
    });
  });
}

void importProc(const StepJobPtr& job, InstantContext& ctx) {
  StepJob& j = *job;
  ImportAccountState& s = *j.state;
  if (!j.nodes) j.nodes = j.makeNodes(*j.importer, &ctx);
  ImportNodes& n = *j.nodes;
  if (!ctx.GetState().has_value()) {
    // The fields first: the RPC side reads them once it sees the state.
    s.nodeStartTime = j.startTime;
    s.progressStepTime = j.startTime;
    s.node = ctx.GetNode();
    s.target = j.target;
    ctx.SetState(j.state);
  }
  if (j.self.expired()) {
    InstantContextPtr p = j.importer->GetNodeContext(j.target);
    if (p.get() == &ctx) j.self = p;
  }
  if (!n.HasHost()) {
    if (n.TakeHost(j.target)) {
      ctx.Close();
      return;
    }
    j.localTimer = networkSeconds(n.ChildTime());
    s.setStep(STEP_BECOME_HOST);
    s.setMessage("SET_HOST/IN_SYNC", 0);
    s.clearRetryCount();
  }
  if (!n.Synced()) return;
  if (s.getNodeId().empty()) {
    s.setNodeId(n.NodeId());
    const std::string name = s.logFileName();
    if (!name.empty()) {
      std::error_code ec;
      std::filesystem::remove(name, ec);
      j.importer->setLogFileName(j.target, name);
    }
    std::pair<types::Address, Error> rep = n.TargetRepresentative(j.target);
    if (rep.second) {
      s.setLastError(rep.second);
      stopImport(j, ctx, "GetAccountTargetRepresentative",
                 Error::Text("GetAccountTargetRepresentative: " + rep.second.text()));
      return;
    }
  }
  const double t = networkSeconds(n.ChildTime());
  if (n.ProposeSigned(linksOf(j), j.target, j.record)) j.localTimer = t;
  if (t - j.localTimer <= IMPORT_PASS_INTERVAL_S) return;
  j.localTimer = t;
  if (!n.HasHost()) return;
  const types::RoundNum curRound = n.ChildRound();
  s.incCount();
  checkAccountTargetRepresentative(s, n, j.target);

  const types::NetworkTime elapsed = n.ParentTime() - s.progressStepTime;
  if (elapsed > IMPORT_STEP_TIMEOUT_NS) {
    const std::string text =
        util::strfmt::Sprintf("[%s] timeout %d min", s.getStepString(), elapsed / 60000000000LL);
    stopImport(j, ctx, "Timeout Closed Node", Error::Text(text));
    s.saveLog(text);
    return;
  }
  switch (s.getStep()) {
    case STEP_BECOME_HOST:
      stepBecomeHost(j, n, curRound);
      break;
    case STEP_BECOME_HOST_WAITING:
      stepBecomeHostWaiting(j, n, curRound);
      break;
    case STEP_BECOME_GUEST:
      stepBecomeGuest(job, curRound);
      break;
    case STEP_BECOME_GUEST_FIND:
      stepBecomeGuestFind(job, n, curRound);
      break;
    case STEP_TRANSFER_HOLD_CHAIN:
      stepTransferHoldChain(job, n);
      break;
    case STEP_DOWNLOAD_TXS:
      stepDownloadTxs(job, n);
      break;
    case STEP_COMPLETE:
      stepComplete(job, n, curRound);
      break;
    case STEP_CLOSING:
      stepLog(s, "Waiting");
      s.setMessage("NODE_CLOSED", curRound);
      break;
    default:
      break;
  }
}

// The nodes of a real import.
class NodeImportNodes final : public ImportNodes {
 public:
  NodeImportNodes(AccountImporter& imp, InstantContext* ctx) : importer(imp), child(ctx) {}

  bool HasHost() override {
    node::Node* c = childNode();
    return c && c->GetHost().has_value();
  }
  Error TakeHost(const types::Address& target) override {
    node::Node* c = childNode();
    if (!c) return Error::Text("no child node");
    Result<types::VKeyPair> kp = c->generateVKeyPair(target);
    if (!kp.ok()) return kp.error();
    return c->SetHostAccount(target, kp->sk, kp->pk);
  }
  bool Synced() override {
    node::Node* c = childNode();
    if (!c) return false;
    const node::state::NodeState st = c->DebugGetNodeSyncState();
    return st == node::state::NODE_STATE_SYNC_COMPLETE || st == node::state::NODE_STATE_STABLE;
  }
  std::string NodeId() override {
    node::Node* c = childNode();
    return c ? c->GetNodeID().ToHex() : std::string();
  }
  types::NetworkTime ChildTime() override {
    node::Node* c = childNode();
    return c ? c->GetNetworkTime() : 0;
  }
  types::RoundNum ChildRound() override {
    node::Node* c = childNode();
    return c ? c->GetRound() : 0;
  }
  std::pair<types::Address, Error> TargetRepresentative(const types::Address& addr) override {
    std::shared_ptr<ledger::Ledger> l = childLedger();
    if (!l) return {types::Address{}, Error::Text("no local ledger")};
    return l->GetAccountTargetRepresentative(addr);
  }
  bool Holding(const types::Address& addr) override {
    node::Node* c = childNode();
    return c && c->DebugIsHoldingAccount(addr).first;
  }
  types::RoundNum PrevValidatedRound(types::RoundNum round) override {
    std::shared_ptr<ledger::Ledger> l = childLedger();
    return l ? l->GetPrevValidatedRound(round) : 0;
  }
  Error ValidateKey(const types::Address& addr, types::RoundNum round) override {
    std::shared_ptr<ledger::Ledger> l = childLedger();
    if (!l) return Error::Text("no local ledger");
    return l->GetAccountValidateKey(addr, round).second;
  }
  std::pair<types::TxHeight, Error> TxBlockEnd(const types::Address& addr) override {
    std::shared_ptr<ledger::Ledger> l = childLedger();
    if (!l) return {0, Error::Text("no local ledger")};
    return l->GetAccountTxBlockEndPosition(addr);
  }
  Error CreateBecomeHost(const types::Address& target, const ImportRecordPtr& record) override {
    node::Node* c = childNode();
    if (!c) return Error::Text("no child node");
    return createBecomeHostTx(*c, target, BecomeHostCreatedCallback(record));
  }
  bool ProposeSigned(const ImportLinks& links, const types::Address& target, const ImportRecordPtr& record) override {
    return ProposeSignedTx(links, target, record);
  }
  bool SettleGuest(const ImportLinks& links, const types::Address& target, const ImportRecordPtr& record) override {
    return SettleExitingGuest(links, target, record);
  }
  HoldRange GetHoldRange(Side side, const types::Address& addr) override {
    node::Node* nd = side == Child ? childNode() : importer.ParentNode;
    if (!nd) return {nullptr, nullptr, Error::Text("no node")};
    return nd->DebugGetHoldTxChainRange(addr);
  }
  void ResetKeyBind(Side side, const types::Address& addr, ImportRecord& record) override {
    node::Node* nd = side == Child ? childNode() : importer.ParentNode;
    if (nd) (void)resetKeyBind(*nd, addr, record);
  }
  types::NetworkTime ParentTime() override { return importer.ParentNode ? importer.ParentNode->GetNetworkTime() : 0; }
  bool FindGuest(const types::Address& addr) override {
    return importer.ParentNode && findGuest(*importer.ParentNode, addr);
  }
  bool FindSettledGuest(const types::Address& addr, ImportRecord& record) override {
    return importer.ParentNode && findSettledGuest(*importer.ParentNode, addr, record);
  }
  Error CreateBecomeGuest(const ImportLinks& links, const types::Address& target,
                          const ImportRecordPtr& record) override {
    return createBecomeGuestTx(links, target, BecomeGuestCreatedCallback(record, target));
  }
  Error RestoreTxs(const types::Address& addr, std::vector<types::TxPtr> txs) override {
    if (!importer.ParentNode) return Error::Text("no parent node");
    return importer.ParentNode->DebugRestoreAccountTxList(addr, std::move(txs));
  }
  void Download(const std::string& url, DownloadDone done) override {
    importer.StartTask([url, done = std::move(done)] {
      Result<types::Bytes> body = httpGetTx(url);
      if (!body.ok()) {
        done({}, body.error());
        return;
      }
      Result<std::vector<types::TxPtr>> txs = marshalTxFromExplorer(*body);
      if (!txs.ok()) {
        done({}, txs.error());
        return;
      }
      done(std::move(*txs), Error());
    });
  }

 private:
  node::Node* childNode() { return child ? child->GetNode() : nullptr; }
  std::shared_ptr<ledger::Ledger> childLedger() {
    node::Node* c = childNode();
    return c ? c->DebugGetLocalLedger() : nullptr;
  }

  AccountImporter& importer;
  InstantContext* child;
};

}  // namespace

ImportNodesPtr MakeImportNodes(AccountImporter& importer, InstantContext* child) {
  return std::make_shared<NodeImportNodes>(importer, child);
}

int64_t checkStepByAccountTxs(ImportNodes& nodes, ImportAccountState& state, const types::Address& target) {
  stepLog(state, util::strfmt::Sprintf("Target account joined as guest [%.4X]", target));
  HoldRange r = nodes.GetHoldRange(ImportNodes::Parent, target);
  logHoldRange(state, "BecomeGuest", r);
  if (std::get<2>(r)) {
    stepLog(state, util::strfmt::Sprintf("HoldTxChain[%.4X] Error: %s ", target, std::get<2>(r).text()));
    return STEP_TRANSFER_HOLD_CHAIN;
  }
  const std::pair<types::TxHeight, types::TxHeight> h = HoldRangeHeights(r);
  return h.first == 0 && h.second > 0 ? STEP_COMPLETE : STEP_TRANSFER_HOLD_CHAIN;
}

Result<InstantContextPtr> ImportAccount(AccountImporter& importer, const types::Address& target,
                                        const types::FlexSecretKey* nodeSecretKey, const std::string& storageUrl,
                                        ImportNodesFactory makeNodes) {
  if (!makeNodes) makeNodes = MakeImportNodes;
  ImportNodesPtr parentSide = makeNodes(importer, nullptr);
  if (!parentSide) return Error::Text("no node access");
  auto job = std::make_shared<StepJob>();
  job->importer = &importer;
  job->target = target;
  job->storageUrl = storageUrl;
  job->makeNodes = makeNodes;
  AutoSignFunc sign;
  if (nodeSecretKey) {
    sign = [key = *nodeSecretKey](types::TxData& tx) { return signTx(tx, &key); };
  }
  job->state = std::make_shared<ImportAccountState>(std::move(sign));
  job->record = std::make_shared<StateRecord>(job->state);
  job->startTime = parentSide->ParentTime();
  job->state->setExitingGuest(parentSide->FindGuest(target));
  importer.setProcessResult(target, "", Error());
  InstantContextPtr ctx = importer.OpenNode(target, [job](InstantContext& c) { importProc(job, c); });
  if (!ctx) return Error::Text("child node not created");
  return ctx;
}

}  // namespace qc::nodeext::immigratenode
