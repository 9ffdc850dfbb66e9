/*
 * Runs the engine's catch-up sync: the scheduler hands over one element at a time, and the code
 * here either finishes it at once or leaves it running until a step or timed callback reports
 * back. Requests to sync come from ledger error bits, from failed or expired steps and from round
 * states that could not be taken, and they meet in SetSyncElements. When the scheduler runs dry,
 * the synced data is inspected, and a mismatch schedules more elements instead of completing. The
 * goal round state and the nobody-ahead flags link these paths and are reset when a sync ends.
 * Init must run before an element can start.
 */
#include "vmengine/evmengine/sync/vmsynccontext.h"

#include "vmengine/evmengine/sync/vmaccountsync.h"

#include "ledger/rsresult/rsresult.h"
#include "types/keys/validationkey.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "types/contractlog/contractlog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/sync/vmsyncprotocol.h"

namespace qc::vmengine::evmengine::sync {

namespace clog = util::clog;
namespace vp = vmprotocol;

namespace {

// Nanoseconds: 5 s between two looks at the channel, which is also the length of the pause
// element.
constexpr int64_t vsyncPause = 5'000'000'000;
constexpr int64_t vsyncAloneCheck = 10'000'000'000;
// Number of 5 s waits before a member alone gets the 10 s check. With looks at seconds 1, 6, 11,
// 16 and 21, the sixth, at 26, is the first to use it.
constexpr int vsyncAloneWaits = 5;

// One reason bit, the line printed for it and the elements it schedules.
struct vsyncReasonRule {
  uint32_t bit;
  // Must hold exactly one integer conversion, because the tag is the sole argument printed with
  // it.
  const char* text;
  // 0 means the rule prints its line and schedules nothing.
  VmSyncElements elements;
  clog::Bits category;
};

constexpr uint32_t vsyncNotEnoughVotes = 0x200000;
constexpr uint32_t vsyncInvalidPivot = 0x100000;
constexpr uint32_t vsyncInvalidRSChain = 0x800000;
constexpr uint32_t vsyncSummaryHash = 0x80;

// Rules that need just a newest round state, validated or not. Bits add up: 0x2 with 0x8 schedules
// 1 and 17, together 17.
const vsyncReasonRule vsyncLedgerRules[] = {
    {0x2, "N#%02d applySyncedData need, so will do it.\n", vp::vseApplySyncedData, clog::CL_LedgerSync},
    {vsyncNotEnoughVotes, "N#%02d consensus votes ends without enough votes, sync round state blocks\n", vseRSBlocks,
     clog::CL_LedgerSync},
    {0x8, "N#%02d prev round mismatch, sync round state blocks\n", vseRSBlocks, clog::CL_LedgerSync},
    {0x10, "N#%02d prev link mismatch, sync round state blocks\n", vseRSBlocks, clog::CL_LedgerSync},
    {0x20, "N#%02d prev rs not found, sync round state blocks\n", vseRSBlocks, clog::CL_LedgerSync},
    {0x40, "N#%02d polka rs push failed, sync round state blocks\n", vp::vseRSChain, clog::CL_LedgerSync},
    {0x1000, "N#%02d state hash mismatch, sync accounts\n", vseStateRepair, clog::CL_LedgerSync},
};

// Rules applied when a validated round state exists as well; without one the full resync covers
// them.
const vsyncReasonRule vsyncValidatedRules[] = {
    {0x20000, "N#%02d consensus round mismatch, sync basic info\n", vp::vseLatestRS, clog::CL_LedgerSync},
    {vsyncSummaryHash, "N#%02d combined pivot summary hash mismatch, sync consensus state\n", vp::vseConsensusState,
     clog::CL_LedgerSync},
    {vsyncInvalidPivot, "N#%02d consensus pivot check error, sync consensus state\n", vp::vseConsensusState,
     clog::CL_LedgerSync},
    {0x10000, "N#%02d sortition error more than 2 times, sync consensus state\n", vp::vseConsensusState,
     clog::CL_LedgerSync},
    {0x8000, "N#%02d invalid round snapshot, sync accounts\n", vseAccountsApply, clog::CL_Node},
    {vsyncInvalidRSChain, "N#%02d invalid rs chain, sync rs chain\n", vp::vseRSChain, clog::CL_LedgerSync},
    {0x4, "N#%02d unhandled write rs error\n", 0, clog::CL_LedgerSync},
};

}  // namespace

// The engine's node as the contract log names it.
class VmEngineSyncContext::logNode final : public types::contractlog::iNode {
 public:
  explicit logNode(engine::Context* ct) : ct(ct) {}
  std::optional<types::Address> GetHost() override {
    return ct->Node() ? ct->Node()->GetHost() : std::nullopt;
  }
  // The log shows the VM round here, not the node's native round.
  types::RoundNum GetRound() override { return ct->VmRound(); }

 private:
  engine::Context* ct;
};

// Constructor and destructor are defined here because the header only declares logNode and
// VmSyncProtocol, and the unique_ptr to the latter needs the full type to destroy it.
VmEngineSyncContext::VmEngineSyncContext() = default;
VmEngineSyncContext::~VmEngineSyncContext() = default;

void VmEngineSyncContext::Init(engine::Context* parent, bool genesisNode) {
  ct_ = parent;
  genesisNode_ = genesisNode;
  logNode_ = std::make_shared<logNode>(parent);
  // Copies the pointer, so Tag has to be set before Init for the scheduler to see it.
  sched_.Tag = Tag;
  sched_.Init(this);
  protocol_ = std::make_unique<VmSyncProtocol>(*this, *parent);
  protocol_->initSyncProtocol();
  // The protocol takes the current steps and returns the set to use. The accounts binding follows,
  // so that what it installs in this context is not overwritten by this assignment.
  steps_ = protocol_->Steps(std::move(steps_));
  accounts_ = bindAccountsSync(*parent, *this);
}

// The text goes in as an argument of "%s", so percent signs inside it are not read as conversions.
void VmEngineSyncContext::contractLog(const std::string& text) {
  (void)types::contractlog::FuncPrintf("VmeChannel", logNode_.get(), "%s", text);
}

void VmEngineSyncContext::SetSyncElements(VmSyncElements elements) {
  contractLog(util::strfmt::Sprintf("SetSync (%s)", vp::SyncElementString(elements)));
  sched_.SetSyncElements(elements);
}

void VmEngineSyncContext::UpdateSyncClient() {
  if (steps_.updateClient) steps_.updateClient();
}

void VmEngineSyncContext::setGoalRsInfo(const vmledger::VmRoundState& rs, bool polka) {
  contractLog(util::strfmt::Sprintf("goalRS= CStateHash[%.2x] Hash[%.2x] Round(%d~%d)", ByteView(rs.Core.CStateHash),
                                    ByteView(rs.Core.Hash), rs.Core.PrevNextRound, rs.Core.NextRound));
  (void)types::contractlog::PrintCallFunc("VmeChannel", logNode_.get(), 3);
  // A deep copy keeps the goal unchanged when the caller later alters its round state.
  goalRS_ = rs.DeepCopy();
  goalRSPolka_ = polka;
  // A goal proves that somebody is ahead, so an empty ledger no longer passes the completion check
  // on the strength of the nobody-ahead flag.
  nobodyAhead_ = false;
  syncedOnNobodyAhead_ = false;
}

void VmEngineSyncContext::onRoundStateNotTaken(const vmledger::VmRoundState& rs,
                                               const std::vector<vmledger::VoteInfo>& votes) {
  if (!syncedOnNobodyAhead_ || sched_.IsRunning() || !ct_) return;
  const vmledger::VmRoundStatePtr latest = ct_->Ledger().GetLatestRoundState();
  // Height 0 stands for an empty ledger on both sides, so a ledger that was empty then and still
  // is counts as unmoved.
  if ((latest ? latest->Core.Height : 0) != syncedOnNobodyAheadAt_) {
    // The ledger took round states since: it follows the committee's chain,
    // and the round-state errors lead its syncs.
    syncedOnNobodyAhead_ = false;
    return;
  }
  // A state that does not go past the ledger's newest round tells nothing new: with the ledger at
  // round 7, a state of round 7 stops here and one of round 8 goes on.
  if (latest && rs.Core.NextRound <= latest->Core.NextRound) return;
  // A state that no survey could take as its goal shows nobody ahead: the
  // sync it would start finds nobody again, and so would every copy of it.
  if (Error err = ct_->Ledger().verifyRSVotes(votes, rs)) {
    if (auto due = refusedVotes_.Note())
      clog::Printf(clog::CL_VmSync, 1, false,
                   "N#%02d round state of round %d not taken after nobody ahead starts no sync: its votes are not "
                   "the channel members' (%v) (%d since the last line, %d in all)\n",
                   tag(), rs.Core.NextRound, err.text(), due->sinceLine, due->total);
    return;
  }
  const int64_t now = GetLocalTime();
  // (A clock set back since counts as the interval gone by.)
  if (stateResyncAt_ && now >= *stateResyncAt_ && now - *stateResyncAt_ < kStateResyncEveryNs) {
    if (auto due = refusedEarly_.Note())
      clog::Printf(clog::CL_VmSync, 1, false,
                   "N#%02d round state of round %d not taken after nobody ahead starts no sync: such a sync began %d "
                   "s ago, one in %d s at most (%d since the last line, %d in all)\n",
                   tag(), rs.Core.NextRound, (now - *stateResyncAt_) / 1'000'000'000,
                   kStateResyncEveryNs / 1'000'000'000, due->sinceLine, due->total);
    return;
  }
  stateResyncAt_ = now;
  // Further copies of the state now stop at the first check, until another sync ends on nobody
  // ahead.
  syncedOnNobodyAhead_ = false;
  contractLog(util::strfmt::Sprintf("round state r%d not taken after nobody ahead: sync again", rs.Core.NextRound));
  clog::Printf(clog::CL_VmSync, 1, false,
               "N#%02d round state of round %d not taken after a sync that found nobody ahead: sync again\n", tag(),
               rs.Core.NextRound);
  SetSyncElements(vp::GetSyncFullElements());
}

void VmEngineSyncContext::onNobodyAhead() {
  contractLog("nobody ahead: run as synced");
  nobodyAhead_ = true;
  // Removes 16, 8, 4 and 2. Of the start-up set 125 this leaves 64, 32 and 1, so the apply element
  // still runs on the ledger as it stands.
  sched_.ClearSyncElements(vp::vseRSChain | vp::vseConsensusState | vp::vseAccounts | vp::vseContractStates);
}

void VmEngineSyncContext::clearGoal() {
  contractLog("goalRS= nil");
  goalRS_.reset();
  goalRSPolka_ = false;
}

// A polka goal is synced up to its predecessor: at height 9 it yields height 8 and PrevLink, while
// an ordinary goal yields 9 and its own hash.
std::pair<vmledger::BlockHeight, types::Digest> VmEngineSyncContext::updateGoalRSFromWorldInfo() const {
  if (!goalRS_) return {0, types::Digest{}};
  if (goalRSPolka_) return {goalRS_->Core.Height - 1, goalRS_->Core.PrevLink};
  return {goalRS_->Core.Height, goalRS_->CalculateHash()};
}

// Nanoseconds on the network facade's clock; 0 before Init.
int64_t VmEngineSyncContext::GetLocalTime() { return ct_ ? ct_->Net().GetLocalTime() : 0; }

// The callback holds a weak pointer to life_, so it does nothing once the context is destroyed. It
// is not cancelled when its element is dropped, so fn must check for itself that the element still
// runs.
void VmEngineSyncContext::sleepThen(int64_t ns, std::function<void()> fn) {
  std::weak_ptr<int> w = life_;
  ct_->Net().AddSleepCallback("", types::TimeDuration(ns), {}, [w, fn = std::move(fn)](const std::any&) -> Error {
    if (w.lock()) fn();
    return {};
  });
}

Error VmEngineSyncContext::runStep(VmSyncElements top) {
  const std::function<Error()>* step = nullptr;
  switch (top) {
    case vp::vseAccounts: step = &steps_.accounts; break;
    case vp::vseConsensusState: step = &steps_.consensusState; break;
    case vp::vseRSChain: step = &steps_.rsChain; break;
    case vp::vseLatestRS: step = &steps_.latestRS; break;
    // Contract states land here too when their step is not installed; step stays null and the
    // error below names the element.
    default: break;
  }
  if (!step || !*step) return Error::Text("sync step " + vp::SyncElementString(top) + " is not available");
  return (*step)();
}

// On return the element is either finished or still running with a step or callback that will
// finish it. A step that fails to start is turned into a full resync at the end.
void VmEngineSyncContext::DoSyncElement(VmSyncElements top) {
  // Counts consecutive channel waits, so another element in between starts the count again.
  if (top != vp::vseWaitForChannel) channelWaitCount_ = 0;
  contractLog(util::strfmt::Sprintf("DoSync (%s)", vp::SyncElementString(top)));
  Error err;
  switch (top) {
    case vp::vseApplySyncedData:
      applySyncedData();
      break;
    case vp::vseContractStates:
      if (!steps_.contractStates) {
        err = runStep(top);
        break;
      }
      {
        std::weak_ptr<int> w = life_;
        // The serial is set before the step starts because the step may call done before it
        // returns.
        const uint64_t run = contractRun_ = ++contractRuns_;
        steps_.contractStates([this, w, top, run](bool) {
          // The life check comes first, since the members may be read only while the context
          // exists. The serial then rejects a report from a run that was stopped or replaced.
          if (!w.lock() || contractRun_ != run) return;
          contractRun_ = 0;
          // The success flag is ignored: a fetch that failed finishes the element too, and the
          // inspection at completion judges the data.
          if (sched_.GetRunningSyncElement() == top) sched_.SetSyncElementDone();
        });
      }
      break;
    case vp::vseAccounts:
    case vp::vseConsensusState:
    case vp::vseRSChain:
    case vp::vseLatestRS:
      err = runStep(top);
      break;
    case vp::vseWaitForChannel:
      waitForChannelConnected(top);
      break;
    case vp::vseWait5Sec:
      sleepThen(vsyncPause, [this, top] {
        if (sched_.GetRunningSyncElement() == top) sched_.SetSyncElementDone();
      });
      break;
    default:
      sched_.SetSyncElementDone();
      break;
  }
  if (err) {
    // Kept for LastElementError(), as Print emits nothing.
    lastElementError_ = err;
    ct_->Net().GetTicketHolder().DropTicket();
    // The failed start goes into the history like a finished run, so that a
    // step that always fails is caught by the repetition check (and the
    // goal it chases is cleared) instead of resyncing for ever unnoticed.
    stopContractStates();
    sched_.SetSyncElementDone();
    SetSyncElements(vp::GetSyncElementsForResync());
    const util::strfmt::Arg a[] = {util::strfmt::Arg(vp::SyncElementString(top)), util::strfmt::Arg(err.text())};
    (void)Print(clog::CL_VmSync, 1, "element %s failed: %v\n", a);
  }
}

void VmEngineSyncContext::stopContractStates() {
  if (contractRun_ == 0) return;
  // Cleared before the cancel call, so a done that arrives from inside it no longer matches and is
  // ignored.
  contractRun_ = 0;
  if (steps_.cancelContractStates) steps_.cancelContractStates();
}

// The element stays running through its waits, so the elements below it
// wait for the channel too; each wait's timed callback finishes it (a
// callback of a wait that was dropped meanwhile does nothing).
void VmEngineSyncContext::waitForChannelConnected(VmSyncElements top) {
  ++channelWaitCount_;
  const int8_t state = ct_->Net().GetVmeChannelState()->State;
  // A connected channel ends the element at once, without a timed callback.
  if (state == network::CHSTATE_CONNECTED) {
    sched_.SetSyncElementDone();
    return;
  }
  const uint64_t run = channelWait_ = ++channelWaits_;
  // Tells a callback whether its wait is still the current one, and uses the serial up so that it
  // succeeds at most once.
  auto finish = [this, top, run]() -> bool {
    if (channelWait_ != run) return false;
    channelWait_ = 0;
    return sched_.GetRunningSyncElement() == top;
  };
  if (channelWaitCount_ > vsyncAloneWaits && state == network::CHSTATE_ALONE) {
    sleepThen(vsyncAloneCheck, [this, top, finish] {
      if (!finish()) return;
      const int8_t now = ct_->Net().GetVmeChannelState()->State;
      if (now == network::CHSTATE_ALONE) {
        // A genesis member still alone gives up the sync and runs as synced. Another member just
        // finishes the wait and goes on to the elements below, starting with 32.
        if (genesisNode_) sched_.Abort();
      } else if (now != network::CHSTATE_CONNECTED) {
        // Peers exist by now but are not connected, so the wait is scheduled again rather than
        // ended.
        SetSyncElements(top);
      }
      sched_.SetSyncElementDone();
    });
    return;
  }
  sleepThen(vsyncPause, [this, top, finish] {
    if (!finish()) return;
    // Put back before it is finished, so 64 stays ahead of 32 and the lower elements. The next run
    // looks at the state again and ends there if the channel has connected.
    SetSyncElements(top);
    sched_.SetSyncElementDone();
  });
}

// Called by the scheduler when an element repeats too often. Clearing the goal matters most: the
// resync then has to find a new one instead of chasing the same state again.
void VmEngineSyncContext::OnSyncElementFail(VmSyncElements, const std::string&) {
  nobodyAhead_ = false;
  syncedOnNobodyAhead_ = false;
  stopContractStates();
  clearGoal();
  sched_.DropRunningSyncElement();
  SetSyncElements(vp::GetSyncElementsForResync());
}

void VmEngineSyncContext::retryLocalSync(vmledger::BlockHeight goalRSHeight, VmSyncElements element) {
  // A late expiry, after the element finished or was replaced, must not disturb what runs now.
  if (sched_.GetRunningSyncElement() != element || element == 0) return;
  ct_->Net().GetTicketHolder().DropTicket();
  // More than two blocks past the goal, the goal is outdated and the higher elements run again to
  // renew it. With goal 10 and ledger 13, element 8 schedules 8, 16, 32 and 64, together 120; with
  // ledger 12 it schedules 8 alone.
  if (goalRSHeight != 0 && ct_->Ledger().GetLatestBlockHeight() > goalRSHeight + 2) {
    VmSyncElements all = 0;
    for (VmSyncElements e = element; e != 0 && e <= vp::vseWaitForChannel; e <<= 1) all |= e;
    SetSyncElements(all);
  } else {
    SetSyncElements(element);
  }
  sched_.SetSyncElementDone();
}

// Logs only; scheduling a retry is left to the caller.
void VmEngineSyncContext::onCriticalSyncError(VmSyncElements element, const Error& err) {
  clog::Printf(clog::CL_VmSync, 1, false, "N#%02d \33[41mCritical sync error happened, element:%v\33[0m, err:%v\n",
               tag(), vp::SyncElementString(element), err.text());
  clog::Printf(clog::CL_VmSync, 9, false, "error detail:\n%+v\n", err);
}

// Works in stages: no round state means a full resync alone, then the ledger rules apply, then the
// rules that need a validated state. Elements from the ledger rules stay scheduled even if the
// second stage ends in a resync.
void VmEngineSyncContext::processSyncErrorsAndWarnings(uint32_t reason) {
  if (reason == 0) return;
  clog::Printf(clog::CL_LedgerSync, 1, false, "N#%02d is handling rs errors and warnings, reason:%d(%s)\n", tag(),
               reason, ledger::rsresult::Result(reason).String());
  vmledger::VmLedger& l = ct_->Ledger();
  if (!l.GetLatestRoundState()) {
    clog::Printf(clog::CL_LedgerSync, 1, false, "N#%02d no round state block exists, so resync\n", tag());
    SetSyncElements(vp::GetSyncElementsForResync());
    return;
  }
  auto apply = [&](const vsyncReasonRule& r) {
    clog::Printf(r.category, 1, false, clog::FormatAt(r.text), tag());
    if (r.elements) SetSyncElements(r.elements);
  };
  for (const vsyncReasonRule& r : vsyncLedgerRules)
    if (reason & r.bit) apply(r);
  const vmledger::VmRoundStatePtr v = l.GetLatestValidatedRoundState();
  if (!v || v->Core.NextRound == 0) {
    clog::Printf(clog::CL_LedgerSync, 1, false, "N#%02d no validated round state block exists, so resync\n", tag());
    SetSyncElements(vp::GetSyncElementsForResync());
    return;
  }
  for (const vsyncReasonRule& r : vsyncValidatedRules) {
    if (!(reason & r.bit)) continue;
    // Both bits ask for the consensus state, so the summary rule's line and element are enough.
    if (r.bit == vsyncInvalidPivot && (reason & vsyncSummaryHash)) continue;
    apply(r);
  }
}

void VmEngineSyncContext::OnRunningSyncElementChanged(VmSyncElements remaining) {
  // Nothing remaining does not mean synced: the flag is set back in OnSyncComplete after the
  // inspection, or in OnSyncAborted.
  if (remaining != 0 && ct_) ct_->setSyncCompleted(false);
}

// Ends the sync without inspecting the data. With the flags cleared, round states not taken
// afterwards do not start a sync through onRoundStateNotTaken.
void VmEngineSyncContext::OnSyncAborted() {
  stopContractStates();
  nobodyAhead_ = false;
  syncedOnNobodyAhead_ = false;
  ct_->setSyncCompleted(true);
  clearGoal();
}

// Returning false keeps the engine syncing; inspectSyncedData has by then scheduled the elements
// that should repair the data.
bool VmEngineSyncContext::OnSyncComplete() {
  if (Error err = inspectSyncedData()) {
    const util::strfmt::Arg a[] = {util::strfmt::Arg(err.text())};
    (void)Print(clog::CL_VmSync, 1, "synced data not complete: %v\n", a);
    return false;
  }
  // Recorded before setSyncCompleted, which replays suspended messages, so that a round state
  // among them is weighed against this sync's outcome.
  syncedOnNobodyAhead_ = nobodyAhead_;
  const vmledger::VmRoundStatePtr latest = ct_->Ledger().GetLatestRoundState();
  syncedOnNobodyAheadAt_ = latest ? latest->Core.Height : 0;
  nobodyAhead_ = false;
  ct_->setSyncCompleted(true);
  clearGoal();
  const util::strfmt::Arg a[] = {util::strfmt::Arg(FetchSyncHistory())};
  (void)Print(clog::CL_VmSync, 1, "%s\n", a);
  return true;
}

// Stops at the first mismatch and schedules its repair; the next completion checks again from the
// top. The consensus state comes before the accounts.
Error VmEngineSyncContext::inspectSyncedData() {
  vmledger::VmLedger& l = ct_->Ledger();
  const vmledger::VmRoundStatePtr latest = l.GetLatestRoundState();
  if (!latest) {
    // An empty ledger is acceptable in VM round 1, when no state is due yet, or when the survey
    // found nobody ahead.
    if (ct_->VmRound() != 1 && !nobodyAhead_) {
      SetSyncElements(vseRSBlocks);
      return Error::Text("no rs block");
    }
    return {};
  }
  const vmledger::VmRoundStatePtr v = l.GetValidatedRoundState(latest->Core.Height);
  // Without a validated state at the newest height there is no hash to compare with, so the data
  // passes.
  if (!v) return {};
  if (ct_->CState().CalculateRootHash(v->Core.NextRound) != v->Core.CStateHash) {
    SetSyncElements(vp::vseConsensusState);
    return Error::Text("invalid cstate");
  }
  if (Error err = l.InspectSyncedAccounts(v->Core.NextRound)) {
    SetSyncElements(vseAccountsApply);
    return err;
  }
  return {};
}

// Checks the accounts against the newest validated state first, and hands a block to the node only
// if they match. Otherwise it schedules the missing elements, with 1 among them, so that it runs
// again after them.
void VmEngineSyncContext::applySyncedData() {
  vmledger::VmLedger& l = ct_->Ledger();
  if (!l.GetLatestRoundState()) {
    sched_.SetSyncElementDone();
    return;
  }
  const vmledger::VmRoundStatePtr v = l.GetLatestValidatedRoundState();
  if (!v) {
    SetSyncElements(vseRSBlocks);
    sched_.SetSyncElementDone();
    return;
  }
  const vmledger::VmAccountsSnapshotPtr snap = l.GetAccountsSnapshot(v->Core.NextRound);
  // A missing snapshot counts as the blank digest, so it matches only a round state whose hash is
  // blank.
  const types::Digest root = snap ? snap->GetRootHash() : types::BlankDigest;
  if (root != v->Core.Hash) {
    // The validated state becomes the goal, giving the accounts element a height and hash to sync
    // to.
    setGoalRsInfo(*v, false);
    SetSyncElements(vseAccountsApply);
    sched_.SetSyncElementDone();
    return;
  }
  // Finished before the block is built, so the early returns below cannot leave the element
  // running.
  sched_.SetSyncElementDone();

  // The block comes from the newest round state, which may be later than the validated one checked
  // above.
  const vmledger::VmRoundStatePtr last = l.GetLatestRoundState();
  if (!last) return;
  types::VmEngineBlock block;
  block.Height = last->Core.Height;
  block.RootHash = last->Core.Hash;
  block.VmRound = last->Core.NextRound;
  block.PrevVmRound = last->Core.PrevNextRound;
  if (last->Core.Rewards) block.Rewards = *last->Core.Rewards;
  VtxRecList txs;
  if (!last->IsBlank()) {
    // Stays 0 at height 0 or when the predecessor is not in the ledger as validated.
    types::RoundNum prev = 0;
    if (last->Core.Height > 0)
      if (auto p = l.GetValidatedRoundState(last->Core.Height - 1)) prev = p->Core.NextRound;
    txs = ct_->onConfirmRound(last->Core.NextRound, prev);
  }
  types::Buffer buf;
  const Error werr = block.Write(buf);
  util::assert::Should(!werr, "vm engine block write failed: %v", werr.text());
  INodeVm* node = ct_->Node();
  if (!node) return;
  const types::VSecretKey sk = node->GetHostValidateSecretKey();
  // The signature covers the serialized block, so the bytes must be exactly what Write produces
  // for the block passed to PutBlock.
  auto sign = types::SignByValidationKey(&sk, ByteView(buf.Data()));
  util::assert::Should(sign.ok(), "vm engine block signing failed");
  if (!sign.ok()) return;
  const std::optional<types::Address> host = node->GetHost();
  node->PutBlock(ct_->GetId(), block, std::move(txs), host ? *host : types::Address{}, *sign);
}

std::pair<int, Error> VmEngineSyncContext::Print(clog::Bits, unsigned, std::string_view, clog::Args) { return {0, {}}; }

}  // namespace qc::vmengine::evmengine::sync
