/*
 * Finds how two maps of receiver records differ by pairing receivers on full address and then
 * merging their entry lists in key order. Both comparisons go through the first map, where
 * one-sided receivers are copied whole and shared ones pass through compareWalk, and then through
 * the second map for receivers the first lacks. The result lists hold the inputs' own record
 * pointers, so a later change to a record also shows in the result.
 */
#include "ledger/recvinfo/recvinfo_compare.h"

namespace qc::ledger::recvinfo {

namespace {

// A null record counts as absent, just like a missing address, so callers need to test one pointer
// only.
const accountRecvInfo* compareFind(const AccountRecvInfoMap& m, const Address& addr) {
  auto it = m.find(addr);
  return it == m.end() || !it->second ? nullptr : it->second.get();
}

// One ordered walk over two lists of one receiver.
template <class List, class KeyCmp, class Differ, class Pairs>
void compareWalk(const Address& addr, const List& va, const List& vb, KeyCmp&& cmp, Differ&& differ,
                 std::map<Address, List>& more, std::map<Address, List>& less, Pairs& diff) {
  // Both lists must ascend under cmp, or an entry held by both could land in more and less instead
  // of being paired. With keys 4, 7 in va and 6 in vb, 4 goes to more, 6 to less, and 7 to more
  // once vb is used up. A map key is created only on a push, so equal lists leave no trace.
  size_t ia = 0, ib = 0;
  while (ia < va.size() || ib < vb.size()) {
    if (ib == vb.size()) {
      more[addr].push_back(va[ia++]);
    } else if (ia == va.size()) {
      less[addr].push_back(vb[ib++]);
    } else if (const int c = cmp(*va[ia], *vb[ib]); c < 0) {
      more[addr].push_back(va[ia++]);
    } else if (c > 0) {
      less[addr].push_back(vb[ib++]);
    } else {
      if (differ(*va[ia], *vb[ib])) diff[addr].emplace_back(va[ia], vb[ib]);
      ++ia;
      ++ib;
    }
  }
}

}  // namespace

bool isEqualTxiState(const TxiState* a, const TxiState* b) {
  if (!isCompatible(a, b)) return false;
  // b is read here without its own null check, which relies on isCompatible refusing a pair where
  // only a is set.
  return !a || a->ConfirmedRound == b->ConfirmedRound;
}

TxRecvInfoComparison compareTxRecvInfoList(const AccountRecvInfoMap& a, const AccountRecvInfoMap& b, int riType) {
  const int t = riType == 1 ? 1 : 0;
  TxRecvInfoComparison out;
  for (const auto& [addr, accA] : a) {
    if (!accA) continue;
    const TxRecvInfos& va = accA->getTxRecvInfos(t);
    const accountRecvInfo* accB = compareFind(b, addr);
    if (!accB) {
      if (!va.empty()) out.more[addr] = va;
      continue;
    }
    compareWalk(
        addr, va, accB->getTxRecvInfos(t), [](const txRecvInfo& x, const txRecvInfo& y) { return Compare(x, y); },
        [](const txRecvInfo& x, const txRecvInfo& y) { return !x.isEqual(y); }, out.more, out.less, out.diff);
  }
  // Only receivers without a record in a get here, so the assignment cannot overwrite entries that
  // compareWalk put into less.
  for (const auto& [addr, accB] : b)
    if (accB && !compareFind(a, addr)) out.less[addr] = accB->getTxRecvInfos(t);
  return out;
}

IncentiveRecvInfoComparison compareIncentiveRecvInfoList(const AccountRecvInfoMap& a, const AccountRecvInfoMap& b,
                                                         RoundNum confirmedRound, RoundNum confirmingRound) {
  IncentiveRecvInfoComparison out;
  // The follows are compared only when the hashes agree, and either difference alone is enough.
  auto differ = [confirmedRound, confirmingRound](const incentiveRecvInfo& x, const incentiveRecvInfo& y) {
    return x.calculateHash(confirmedRound, confirmingRound) != y.calculateHash(confirmedRound, confirmingRound) ||
           !isEqualTxiState(x.TxiFollow.get(), y.TxiFollow.get());
  };
  for (const auto& [addr, accA] : a) {
    if (!accA) continue;
    const accountRecvInfo* accB = compareFind(b, addr);
    if (!accB) {
      out.more[addr] = accA->incentiveRecvInfos;
      continue;
    }
    compareWalk(
        addr, accA->incentiveRecvInfos, accB->incentiveRecvInfos,
        [](const incentiveRecvInfo& x, const incentiveRecvInfo& y) { return compare(x, y); }, differ, out.more,
        out.less, out.diff);
  }
  for (const auto& [addr, accB] : b)
    if (accB && !compareFind(a, addr)) out.less[addr] = accB->incentiveRecvInfos;
  return out;
}

int DebugCountExceptIfTxFollowConfirmedBeforeLastMatchRound(const TxRecvInfoListMap& less, RoundNum lastMatchRound) {
  int n = 0;
  for (const auto& [addr, list] : less)
    for (const TxRecvInfoPtr& e : list)
      if (e && !CanAddInCalculatingRecvHash(e->TxiFollow.get(), lastMatchRound)) ++n;
  return n;
}

}  // namespace qc::ledger::recvinfo
