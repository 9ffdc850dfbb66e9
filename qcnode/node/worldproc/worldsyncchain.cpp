#include "node/worldproc/worldsyncchain.h"

#include <algorithm>

#include "ledger/store/failedwrites.h"
#include "node/worldproc/worldsyncrules.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::worldproc {

using ledger::world::WorldInfo;
using ledger::world::WorldRoundState;
using ledger::world::WorldRoundStatePtr;
using util::strfmt::Sprintf;
namespace rsr = ledger::rsresult;

namespace {

// The state in force at round r when it is of exactly that round.
WorldRoundStatePtr wscExactAt(WorldInfo& wi, RoundNum r) {
  WorldRoundStatePtr w = wi.GetWorldRoundState(r);
  if (w && w->Core.NextRound == r) return w;
  return nullptr;
}

bool wscIsGap(const WorldRoundState& a, const WorldRoundState& x) {
  return static_cast<uint64_t>(x.Core.NextRound) > static_cast<uint64_t>(a.Core.NextRound) + 1 &&
         x.Core.PrevNextRound != a.Core.NextRound;
}

void wscLog(const wrsChainHooks& h, unsigned level, const std::string& line) {
  if (h.log) h.log(level, line);
}

// Whether x follows a directly: its previous round and link are a's.
bool wscLinksTo(const WorldRoundStatePtr& a, const WorldRoundStatePtr& x) {
  return x->Core.PrevNextRound == a->Core.NextRound && x->Core.PrevLink == ledger::world::CalculateWRSLinkHash(a);
}

// The listed states ascend by round and height and each links to the one
// before it (across a gap only by the proof, checked by the caller).
Error wscCheckListOrder(const std::vector<WorldRoundStatePtr>& list) {
  for (size_t j = 0; j < list.size(); ++j) {
    if (!list[j]) return Error::Text("syncing wrs does not exist");
    if (j == 0) continue;
    const WorldRoundStatePtr& a = list[j - 1];
    const WorldRoundStatePtr& x = list[j];
    if (x->Core.NextRound <= a->Core.NextRound || x->Core.Height <= a->Core.Height)
      return Error::Text("syncing wrs are not in order");
  }
  return {};
}

void wscLogWritten(const WorldRoundState& w) {
  if (w.SigInfo)
    util::clog::Printf(util::clog::CL_MultiSign, 10, false, "Account[%.2x] wrote WRS with signInfo for round %d.\n",
                       types::Address{}, w.Core.NextRound);
  else
    util::clog::Printf(util::clog::CL_MultiSign, 10, false, "Account[%.2x] wrote WRS without signInfo for round %d.\n",
                       types::Address{}, w.Core.NextRound);
}

// Writes one state of a checked answer. A state whose predecessor is not
// held hangs on the checked answer alone (its links up to the requested
// target, or a verified proof): the world view's own link check cannot see
// that, so it is stored and installed directly.
ledger::world::WRSLinkResult wscWrite(WorldInfo& wi, const WorldRoundStatePtr& e,
                                      const std::shared_ptr<ledger::world::WRSSignInfo>& prevSig) {
  const RoundNum pr = e->Core.PrevNextRound;
  if (pr != 0 && !wscExactAt(wi, pr) && !wscExactAt(wi, e->Core.NextRound)) {
    if (!wi.StoreWorldRoundState(*e)) return {rsr::WRITE_RS_ERROR, Error::Text("world round state store failed")};
    wi.installWorldRoundState(e);
    return {rsr::WRITE_RS_OK, {}};
  }
  return wi.RestoreWorldRoundState(e, prevSig);
}

// Where writing starts, against the local state base of the first listed
// state's round: 1 for the same state (taking the listed votes when only
// they differ) or a local state beyond it, 0 otherwise. A local state of
// that round with another hash is a conflict: raised to the node only when
// the listed state is signed by its committee; the answer is refused
// either way. none: stop (conflict raised), with err when refused.
struct wscStart {
  size_t index = 0;
  bool stop = false;
  Error err;
};

wscStart wscChooseStart(WorldInfo& wi, const WorldRoundStatePtr& base, const WorldRoundStatePtr& first,
                        const wrsChainHooks& h) {
  if (!base) return {};
  if (base->Core.NextRound == first->Core.NextRound) {
    const Digest lh = ledger::world::CalculateWRSHash(base->Core);
    const Digest fh = ledger::world::CalculateWRSHash(first->Core);
    if (lh == fh) {
      if (ledger::world::CalculateWRSLinkHash(base) != ledger::world::CalculateWRSLinkHash(first)) {
        const auto oldInfo = base->SigInfo;
        const Digest oldHash = base->SigHash;
        base->SigInfo = first->SigInfo;
        base->SigHash = first->SigHash;
        base->RefreshSigHash();
        if (!wi.StoreWorldRoundState(*base)) {
          base->SigInfo = oldInfo;
          base->SigHash = oldHash;
          return {0, true, Error::Text("world round state store failed")};
        }
      }
      return {1, false, {}};
    }
    wscLog(h, 1,
           Sprintf("invalid working wrs err > round : %d, local hash : %.2x, sync hash : %.2x, traceTag(%x)\n",
                   base->Core.NextRound, lh, fh, 0));
    auto raised = std::make_shared<bool>(false);
    if (h.whenSignedByCommittee && h.onCriticalError) {
      const std::string text =
          Sprintf("N#%02d : invalid working wrs err > round : %d, local hash : %.2x, sync hash : %.2x\n", h.tag,
                  base->Core.NextRound, lh, fh) +
          Sprintf("N#%02d : node is ended!!!!!\n", h.tag);
      h.whenSignedByCommittee(first, [raised, text, report = h.onCriticalError] {
        if (*raised) return;
        *raised = true;
        report(text);
      });
    }
    if (*raised) return {0, true, {}};
    return {0, true, Error::Text("unsigned conflicting wrs")};
  }
  if (base->Core.NextRound > first->Core.NextRound) return {1, false, {}};
  return {};
}

}  // namespace

std::optional<std::string> checkWRSChainRequest(WorldInfo& wi, const msgRequestWRSChainSync& req, bool lacking) {
  if (wi.GetRound() < req.toRound) return std::string("failed to answer RequestWRSChainSync, round error, traceTag(0)\n");
  if (!wi.HasAllWRSInRange(req.fromRound, req.toRound))
    return std::string("failed to answer RequestWRSChainSync, not have all requested wrs, traceTag(0)\n");
  const RoundNum f = req.fromRound == 0 ? 1 : req.fromRound;
  WorldRoundStatePtr from = wscExactAt(wi, f);
  if (!from) return std::string("failed to answer RequestWRSChainSync, no fromWRS exists, traceTag(0)\n");
  if (req.fromHash != Digest{} && req.fromHash != ledger::world::CalculateWRSHash(from->Core))
    return std::string("failed to answer RequestWRSChainSync, invalid fromWRS hash, traceTag(0)\n");
  WorldRoundStatePtr to = wscExactAt(wi, req.toRound);
  if (!to) return std::string("failed to answer RequestWRSChainSync, no toWRS exists, traceTag(0)\n");
  if (lacking) {
    if (req.toHash != ledger::world::CalculateWRSLinkHash(to))
      return std::string("failed to answer RequestWRSChainSync, invalid toWRS link hash, traceTag(0)\n");
  } else if (req.toHash != ledger::world::CalculateWRSHash(to->Core)) {
    return std::string("failed to answer RequestWRSChainSync, invalid toWRS hash, traceTag(0)\n");
  }
  return std::nullopt;
}

Result<msgReplyWRSChainSync> makeWRSChainAnswer(WorldInfo& wi, const msgRequestWRSChainSync& req, bool lacking,
                                               int64_t tag) {
  msgReplyWRSChainSync a;
  a.tag.v = static_cast<uint16_t>(tag);
  const RoundNum s = wrsChainListStart(req.fromRound, req.toRound, lacking, [&](RoundNum r) -> std::optional<RoundNum> {
    WorldRoundStatePtr w = wi.GetWorldRoundState(r);
    if (!w) return std::nullopt;
    return w->Core.PrevNextRound;
  });
  if (s >= req.toRound)
    return Error::Text("failed to answer RequestWRSChainSync, fromRound is greater than toRound, traceTag(0)\n");
  // From the target down along PrevNextRound; rounds fall strictly, so the
  // walk ends.
  for (WorldRoundStatePtr x = wi.GetWorldRoundState(req.toRound); x && x->Core.NextRound >= s;) {
    a.wrs.push_back(x);
    if (lacking && a.wrs.size() >= MaxLackingWRSAnswerStates) break;
    if (x->Core.PrevNextRound >= x->Core.NextRound) break;
    x = x->Core.PrevNextRound == 0 ? nullptr : wi.GetWorldRoundState(x->Core.PrevNextRound);
  }
  if (a.wrs.empty())
    return Error::Text("failed to answer RequestWRSChainSync, syncing wrs does not exist, traceTag(0)\n");
  auto byRound = [](const WorldRoundStatePtr& p, const WorldRoundStatePtr& q) { return p->Core.NextRound < q->Core.NextRound; };
  std::sort(a.wrs.begin(), a.wrs.end(), byRound);
  if (req.fromRound < s && !lacking) {
    for (RoundNum c : wrsChainJumpCandidates(a.wrs.back()->Core.NextRound)) {
      if (!(req.fromRound < c && c < s)) continue;
      if (WorldRoundStatePtr j = wscExactAt(wi, c)) a.wrs.push_back(j);
    }
    std::sort(a.wrs.begin(), a.wrs.end(), byRound);
    a.wrs.erase(std::unique(a.wrs.begin(), a.wrs.end(),
                            [](const WorldRoundStatePtr& p, const WorldRoundStatePtr& q) {
                              return p->Core.NextRound == q->Core.NextRound;
                            }),
                a.wrs.end());
    const RoundNum b = req.fromRound == 0 ? 1 : req.fromRound;
    WorldRoundStatePtr B = wscExactAt(wi, b);
    if (!B) return Error::Text("failed to answer RequestWRSChainSync, no startWRS exists, traceTag(0)\n");
    WorldRoundStatePtr A = B;
    for (const WorldRoundStatePtr& x : a.wrs) {
      if (x->Core.NextRound <= A->Core.NextRound) continue;
      if (wscIsGap(*A, *x) && x->Core.Height > A->Core.Height) {
        auto p = wi.GenerateWRSProof(nullptr, {}, A->Core.Height, x->Core.Height - 1);
        if (p.ok() && p->has_value()) a.proof.push_back(std::make_shared<types::MerkleProof>(std::move(**p)));
      }
      A = x;
    }
    a.sigHash = B->SigHash;
    a.sigInfo = B->SigInfo;
    if (req.fromRound == 0) a.firstWRS = B;
  }
  return a;
}

Result<uint32_t> processWRSChainAnswer(WorldInfo& wi, const WorldRoundStatePtr& latest,
                                       const msgRequestWRSChainSync& req, msgReplyWRSChainSync& ans,
                                       const wrsChainHooks& h) {
  if (ans.wrs.empty()) {
    wscLog(h, 1, "syncing wrs does not exist, traceTag(0)\n");
    return Error::Text("syncing wrs does not exist");
  }
  if (Error e = wscCheckListOrder(ans.wrs)) return e;
  const WorldRoundStatePtr& last = ans.wrs.back();
  if (last->Core.NextRound != req.toRound || ledger::world::CalculateWRSHash(last->Core) != req.toHash) {
    wscLog(h, 1, "failed for toHash mismatched, traceTag(0)\n");
    return Error::Text("toHash mismatched");
  }
  // The start the chain hangs on: the answer's first state for a chain from
  // round 0, else the local state of the start round with the answering
  // node's votes of it (only when the list was cut and thus carries them).
  WorldRoundStatePtr start = ans.firstWRS;
  WorldRoundStatePtr local;
  if (!start && req.fromRound != 0) {
    local = wscExactAt(wi, req.fromRound);
    if (local) {
      start = local->DeepCopy();
      if (!ans.proof.empty()) {
        start->SigInfo = ans.sigInfo;
        start->SigHash = ans.sigHash;
        start->RefreshSigHash();
      }
    }
  }
  if (start && ans.firstWRS && start->Core.NextRound != 1) return Error::Text("invalid first wrs");
  if (!ans.proof.empty() && !start) {
    wscLog(h, 1, "failed to verify wrs proof, traceTag(0)\n");
    return Error::Text("failed to verify wrs proof");
  }
  // The whole list: linked state to state, gaps by the proofs in order.
  size_t k = 0;
  WorldRoundStatePtr prev = start;
  for (const WorldRoundStatePtr& x : ans.wrs) {
    if (prev && x->Core.NextRound <= prev->Core.NextRound) {
      prev = x;
      continue;  // the start itself, or a local state beyond it
    }
    if (prev && wscIsGap(*prev, *x)) {
      if (k >= ans.proof.size() || !ans.proof[k] || !wi.VerifyWRSProof(*ans.proof[k], prev, x)) {
        wscLog(h, 1, "failed to verify wrs proof, traceTag(0)\n");
        return Error::Text("failed to verify wrs proof");
      }
      ++k;
    } else if (prev && !wscLinksTo(prev, x)) {
      wscLog(h, 1, "failed for syncing wrs do not link, traceTag(0)\n");
      return Error::Text("syncing wrs do not link");
    }
    prev = x;
  }

  // Checked: write.
  const WorldRoundStatePtr& first = ans.wrs.front();
  wscStart st = wscChooseStart(wi, latest, first, h);
  if (st.stop) {
    if (st.err) return st.err;
    return 0u;
  }
  if (!ans.proof.empty() && local) {
    local->SigInfo = start->SigInfo;
    local->SigHash = start->SigHash;
    if (!wi.StoreWorldRoundState(*local)) return Error::Text("world round state store failed");
  }
  if (ans.firstWRS && !wscExactAt(wi, ans.firstWRS->Core.NextRound)) {
    if (!wi.StoreWorldRoundState(*ans.firstWRS)) return Error::Text("world round state store failed");
    wi.installWorldRoundState(ans.firstWRS);
  }
  // The proofs that bridged gaps stay stored under their range.
  if (!ans.proof.empty() && ledger::store::IsStorageEnabled()) {
    WorldRoundStatePtr a = start;
    size_t pk = 0;
    for (const WorldRoundStatePtr& x : ans.wrs) {
      if (x->Core.NextRound <= a->Core.NextRound) continue;
      if (wscIsGap(*a, *x) && pk < ans.proof.size())
        ledger::store::NoteFailedWrite(
            "wrsp", wi.storage.wrsProofStorage.Write(a->Core.NextRound, x->Core.NextRound, *ans.proof[pk++]));
      a = x;
    }
  }
  uint32_t count = 0;
  for (size_t j = st.index; j < ans.wrs.size(); ++j) {
    const WorldRoundStatePtr& e = ans.wrs[j];
    const std::shared_ptr<ledger::world::WRSSignInfo> prevSig = j == 0 ? nullptr : ans.wrs[j - 1]->SigInfo;
    ledger::world::WRSLinkResult res = wscWrite(wi, e, prevSig);
    if (res.code.v != 0) {
      if (res.code == rsr::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH && j == 1) wi.DeleteLatestWorldRoundState();
      if (h.processShouldSync) h.processShouldSync(res.code.v);
    }
    if (res.err) {
      wscLog(h, 1, Sprintf("failed for %v, traceTag(%x)\n", res.err, 0));
      return res.err;
    }
    if (h.onConfirm) h.onConfirm(e, j + 1 == ans.wrs.size());
    wscLogWritten(*e);
    ++count;
  }
  WorldRoundStatePtr t = wi.GetWorldRoundState(req.toRound);
  if (!t || ledger::world::CalculateWRSHash(t->Core) != req.toHash) {
    if (h.onCriticalSyncError) h.onCriticalSyncError(network::protocol::SeWRSChain, Error::Text("toHash mismatched, traceTag(0)"));
  }
  return count;
}

Result<uint32_t> processLackingWRSChainAnswer(WorldInfo& wi, const WorldRoundStatePtr& from,
                                              const msgRequestWRSChainSync& req, msgReplyWRSChainSync& ans,
                                              const wrsChainHooks& h) {
  if (ans.wrs.empty() || wscCheckListOrder(ans.wrs) ||
      ledger::world::CalculateWRSLinkHash(ans.wrs.back()) != req.toHash ||
      ans.wrs.back()->Core.NextRound > req.toRound) {
    wscLog(h, 1, "failed for toHash mismatched, traceTag(0)\n");
    return Error::Text("toHash mismatched");
  }
  for (size_t j = 1; j < ans.wrs.size(); ++j)
    if (!wscLinksTo(ans.wrs[j - 1], ans.wrs[j])) {
      wscLog(h, 1, "failed for syncing wrs do not link, traceTag(0)\n");
      return Error::Text("syncing wrs do not link");
    }
  WorldRoundStatePtr f = from;
  if (!f && req.fromRound == 0) f = wi.GetWorldRoundState(1);
  const WorldRoundStatePtr& first = ans.wrs.front();
  // The list must reach down to the start, or stay above it (a long range
  // comes in parts from the top).
  if (f && first->Core.NextRound > f->Core.NextRound && first->Core.PrevNextRound == f->Core.NextRound &&
      !wscLinksTo(f, first)) {
    wscLog(h, 1, "failed for syncing wrs do not link, traceTag(0)\n");
    return Error::Text("syncing wrs do not link");
  }
  if (f && first->Core.NextRound < f->Core.NextRound) return Error::Text("syncing wrs does not exist");
  wscStart st = wscChooseStart(wi, f, first, h);
  if (st.stop) {
    if (st.err) return st.err;
    return 0u;
  }
  uint32_t count = 0;
  for (size_t j = st.index; j < ans.wrs.size(); ++j) {
    const WorldRoundStatePtr& e = ans.wrs[j];
    if (e->Core.NextRound < wi.GetWRSSignRound()) e->SigInfo.reset();
    ledger::world::WRSLinkResult res = wscWrite(wi, e, nullptr);
    if (res.code.v != 0 && h.processShouldSync) h.processShouldSync(res.code.v);
    if (res.err) {
      wscLog(h, 1, Sprintf("failed for %v, traceTag(%x)\n", res.err, 0));
      return res.err;
    }
    wscLogWritten(*e);
    ++count;
  }
  // The proof of the gap is not needed once the whole range is held.
  const bool reachedStart = f && (first->Core.NextRound == f->Core.NextRound || wscLinksTo(f, first));
  if (reachedStart && ledger::store::IsStorageEnabled())
    if (WorldRoundStatePtr n = wi.GetNextWorldRoundStateAfter(req.toRound))
      ledger::store::NoteFailedWrite("wrsp", wi.storage.wrsProofStorage.Del(f->Core.NextRound, n->Core.NextRound));
  return count;
}

}  // namespace qc::node::worldproc
