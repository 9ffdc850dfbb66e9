// Round-state chain sync: the lists a peer serves, the chain proof between
// two links, and connecting a received list.
#include <algorithm>
#include <set>

#include "util/clog/clog.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::vmledger {

namespace {

// A null pointer and a blank digest both count as no hash. GetRoundStateList then skips that
// check, while GenerateRoundStateProof gives up.
bool given(const Digest* d) { return d && *d != types::BlankDigest; }

}  // namespace

// Returns the local states with heights from..to, both included, newest first: 2..3 yields height
// 3, then 2. A given hash that contradicts the local state at its end empties the answer, but an
// end with no local state passes.
std::vector<VmRoundStatePtr> VmLedger::GetRoundStateList(BlockHeight from, const Digest* fromHash, BlockHeight to,
                                                         const Digest* toHash) {
  std::vector<VmRoundStatePtr> out;
  VmRoundStatePtr latest = GetLatestRoundState();
  if (!latest || latest->Core.Height < from) return out;
  if (given(fromHash)) {
    VmRoundStatePtr f = GetRoundState(from);
    if (f && f->CalculateHash() != *fromHash) return out;
  }
  if (given(toHash)) {
    // toHash may be either the state's own hash or its link hash.
    VmRoundStatePtr t = GetRoundState(to);
    if (t && (t->Core.Height != to || (t->CalculateHash() != *toHash && t->CalculateLinkHash() != *toHash))) return out;
  }
  for (VmRoundStatePtr rs = GetRoundState(GetLatestBlockHeight()); rs && rs->Core.Height >= from;) {
    if (rs->Core.Height <= to) out.push_back(rs);
    // Height 0 has nothing below it, and the step down would subtract from zero.
    if (rs->Core.Height == 0) break;
    rs = GetRoundState(rs->Core.Height - 1);
  }
  return out;
}

// Builds the hashes that lead from the link of the state at from to the PrevLink of the state at
// to. Note that toHash is compared with that PrevLink, not with the state's own link. For 1 to 4
// the siblings are those of heights 2 and 3; for neighbours such as 1 and 2 the proof has no
// entries, since the link of 1 already is the PrevLink of 2.
std::optional<MerkleProof> VmLedger::GenerateRoundStateProof(const MerkleProof* proof, BlockHeight from,
                                                             const Digest* fromHash, BlockHeight to, const Digest* toHash) {
  VmRoundStatePtr latest = GetLatestRoundState();
  if (!latest || latest->Core.Height < from || from >= to) return std::nullopt;
  if (!given(fromHash) || !given(toHash)) return std::nullopt;
  VmRoundStatePtr t = GetRoundState(to);
  if (!t || t->Core.Height != to || t->Core.PrevLink != *toHash) return std::nullopt;
  VmRoundStatePtr f = GetRoundState(from);
  if (!f || f->Core.Height != from || f->CalculateLinkHash() != *fromHash) return std::nullopt;
  std::vector<Digest> siblings;
  for (BlockHeight h = to - 1; h > from;) {
    VmRoundStatePtr rs = GetRoundState(h);
    if (!rs) return std::nullopt;
    siblings.push_back(rs->CalculateMerkleSiblingHash());
    if (rs->Core.Height == 0) break;
    h = rs->Core.Height - 1;
  }
  // A proof passed in is extended as a copy. The siblings were gathered from the top down, but
  // folding starts at the older link, so they are added in reverse.
  MerkleProof out = proof ? *proof : MerkleProof();
  for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) out.AddHash(1, *it);
  return out;
}

// Returns how many states were added. Zero covers a refused list as well as one with nothing new,
// so callers cannot tell these apart. The list is taken by value because it is sorted here.
uint32_t VmLedger::RestoreRoundStateChain(std::vector<VmRoundState> list,
                                          const std::function<void(RoundNum)>& markConfirmarionByLedger) {
  if (list.empty()) return 0;
  // The link check below compares each entry with the one before it, so entries may arrive in any
  // order, such as round 18 before 16.
  std::stable_sort(list.begin(), list.end(),
                   [](const VmRoundState& a, const VmRoundState& b) { return a.Core.NextRound < b.Core.NextRound; });
  auto refuse = [&](const char* why, const VmRoundState& rs, const Error& err) {
    util::clog::Printf(util::clog::CL_LedgerSync, 2, false,
                       "N#%02d refused a round-state list at round %d: %s %s\n", tag(), rs.Core.NextRound, why, err.text());
    return 0u;
  };
  // The whole list first: one linked chain, its votes verified.
  for (size_t i = 1; i < list.size(); ++i) {
    const VmRoundState& rs = list[i];
    if (rs.Core.PrevNextRound != list[i - 1].Core.NextRound || rs.Core.PrevLink != list[i - 1].CalculateLinkHash())
      return refuse("not linked", rs, Error());
  }
  if (Error err = VerifyLinkedRoundStates(list, false)) return refuse("votes", list.back(), err);

  const RoundNum endRound = list.back().Core.NextRound;
  VmRoundStatePtr top = GetLatestRoundState();
  const RoundNum start = top ? top->Core.NextRound : 0;
  size_t i = 0;
  while (i < list.size() && list[i].Core.NextRound < start) ++i;

  // What the connection does: the local states to drop (heights) and the
  // list entries to add.
  std::vector<BlockHeight> drop;
  bool replaceAll = false;
  bool dropTop = false;
  // The list's size stands for "add nothing"; branches that cannot connect leave it so.
  size_t firstAdd = list.size();
  if (i < list.size()) {
    const VmRoundState& rs = list[i];
    if (!top) {
      firstAdd = i;
    } else if (rs.Core.NextRound == top->Core.NextRound) {
      // A different state for the top's round wins only if the list goes on above it. With the
      // local top at round 16, a list of another 16 and an 18 can replace it; another 16 alone
      // changes nothing.
      if (rs.Core.NextRound != endRound && rs.CalculateLinkHash() != top->CalculateLinkHash()) {
        VmRoundStatePtr below = top->Core.Height > 0 ? GetRoundState(top->Core.Height - 1) : nullptr;
        const Digest expected = below ? below->CalculateLinkHash() : types::BlankDigest;
        // The replacement must hang on the same predecessor as the old top, as only the top is
        // dropped.
        if (rs.Core.PrevLink == expected) {
          dropTop = true;
          firstAdd = i;
        } else {
          util::clog::Printf(util::clog::CL_LedgerSync, 2, false,
                             "N#%02d failed to RestoreRoundStateChain, nextRound:%d, prevNextRound:%d, prevLink:%.2x, "
                             "calculated:%.2x, calculateRound:%d\n",
                             tag(), rs.Core.NextRound, rs.Core.PrevNextRound, rs.Core.PrevLink.Byte(), expected.Byte(),
                             below ? below->Core.NextRound : 0);
        }
      } else if (i + 1 < list.size()) {
        firstAdd = i + 1;  // the local top is the list's entry: go on above it
      }
    } else if (rs.Core.PrevNextRound < top->Core.NextRound) {
      // The entry is newer than the top yet builds on a round before it: two branches. An example
      // is round 18 naming 14 while the local top is 16.
      onCriticalConsensusError(*top, rs);
      return 0;
    } else if (rs.Core.PrevNextRound == top->Core.NextRound) {
      if (rs.Core.PrevLink == top->CalculateLinkHash()) {
        firstAdd = i;
      } else {
        util::clog::Printf(util::clog::CL_LedgerSync, 2, false,
                           "N#%02d failed to RestoreRoundStateChain, nextRound:%d, prevNextRound:%d, prevLink:%.2x, "
                           "calculated:%.2x, calculateRound:%d\n",
                           tag(), rs.Core.NextRound, rs.Core.PrevNextRound, rs.Core.PrevLink.Byte(),
                           top->CalculateLinkHash().Byte(), top->Core.NextRound);
      }
    } else {
      // A gap no local state bridges: the verified list replaces the chain.
      replaceAll = true;
      firstAdd = i;
    }
  }
  if (firstAdd >= list.size()) return 0;
  // Entries after the first connected one must stand above it in height.
  for (size_t k = firstAdd + 1; k < list.size(); ++k)
    if (list[k].Core.Height <= list[k - 1].Core.Height) return refuse("heights", list[k], Error());

  // Heights about to be written stay out of the deletions; a replaced top at the same height is
  // simply overwritten.
  std::set<BlockHeight> added;
  for (size_t k = firstAdd; k < list.size(); ++k) added.insert(list[k].Core.Height);
  if (replaceAll) {
    std::vector<BlockHeight> keys;
    if (Error err = storage.roundStateStorage.GetKeys(keys)) return refuse("store", list[firstAdd], err);
    for (BlockHeight k : keys)
      if (!added.count(k)) drop.push_back(k);
  } else if (top) {
    // Local states above the connection point go (the replaced top among them).
    const BlockHeight keepTo = dropTop ? top->Core.Height - 1 : top->Core.Height;
    for (const auto& c : rsChain.Index().Chunks())
      for (BlockHeight h = std::max(c.Bottom, keepTo + 1); h <= c.Top; ++h)
        if (!added.count(h)) drop.push_back(h);
  }
  // One batch: a kill leaves the old chain or the new one.
  Error err = WriteBatch(storage.roundStateStorage, [&](util::storage::IBatch& b) -> Error {
    for (BlockHeight h : drop) (void)b.Delete(RoundStateKey(h));
    for (size_t k = firstAdd; k < list.size(); ++k) {
      types::Buffer w;
      if (Error e = list[k].Write(w)) return e;
      (void)b.Put(RoundStateKey(list[k].Core.Height), w.Data());
    }
    return Error();
  });
  // The chain in memory changes only after the batch succeeded, so a failed write leaves it as it
  // was.
  if (err) return refuse("store", list[firstAdd], err);
  if (replaceAll) {
    rsChain.pushRoundState(nullptr);
  } else if (top) {
    rsChain.deleteAfter(dropTop ? top->Core.Height - 1 : top->Core.Height);
  }
  uint32_t count = 0;
  for (size_t k = firstAdd; k < list.size(); ++k) {
    rsChain.pushRoundState(&list[k]);
    ++count;
    // Blank states count as added but trigger no callback. The callback receives the latest
    // validated round after this push, not the entry's own round.
    if (!list[k].IsBlank() && markConfirmarionByLedger) markConfirmarionByLedger(GetLatestValidatedRound());
  }
  return count;
}

}  // namespace qc::vmengine::evmengine::vmledger
