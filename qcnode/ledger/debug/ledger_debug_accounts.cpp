// Debug checks of the ledger's account trie: hash lists of every stored
// account, the raw trie snapshot, a fixed leaf-hash diagnostic and the check
// of a snapshot against its round state. None changes a record; a snapshot
// may commit the trie's pending changes, as for any caller.
#include <algorithm>
#include <array>
#include <iterator>
#include <atomic>
#include <memory>

#include "ledger/debug/ledger_debug.h"
#include "ledger/store/debuglog.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"

namespace qc::ledger::debug {

using account::AccountHashList;
using account::AccountMPTSnapshot;
using account::AccountPtr;

namespace {

// Set only while DebugHashLog takes its snapshot, so that a DebugHashLog
// reached again from inside returns at once.
std::atomic<bool> g_DebugHashLog{false};

constexpr RoundNum ldaHashLogRound = 147;
constexpr int64_t ldaHashLogTag = 5;
Address ldaHashLogAddr() {
  static constexpr uint8_t bytes[24] = {0xeb, 0x79, 0x5b, 0xb8, 0x84, 0x8e, 0x1a, 0x50, 0x5c, 0xad, 0xc6, 0x51,
                                        0x5c, 0x71, 0x39, 0x34, 0xf5, 0x92, 0x0e, 0x20, 0x4f, 0x79, 0x5b, 0x00};
  Address a{};
  std::copy(std::begin(bytes), std::end(bytes), a.begin());
  return a;
}

std::array<int, 3> ldaPrefix3(const auto& d) { return {d[0], d[1], d[2]}; }

}  // namespace

AccountHashList LedgerDebug::DebugMakeAccountHashList(RoundNum) {
  AccountHashList out;
  const RoundNum now = getLastRound();
  store::AccountsStorage& st = getAccountsStorage();
  (void)accounts._enumAccounts(true, true, 0, [&](const AccountPtr& a) -> Error {
    std::optional<Digest> h = accounts.accountMPT.GetHash(*a);
    out.list.push_back({a->addr, h ? *h : a->calculateLinkHashForce(now, st)});
    return {};
  });
  return out;
}

AccountMPTSnapshot LedgerDebug::DebugGetAccountsSnapshot(RoundNum round) {
  util::assert::Should(round >= prunedRound, "snapshot round(%v) must be equal or larger than pruned round(%v)", round,
                       prunedRound);
  AccountMPTSnapshot s;
  s.storage = &getAccountsStorage();
  if (accounts.accountMPT.extmpt) s.extmpt = accounts.accountMPT.extmpt->GetSnapshot(round);
  return s;
}

void LedgerDebug::DebugHashLog() {
  const int64_t tag = Tag ? *Tag : 0;
  if (g_DebugHashLog.load() || tag != ldaHashLogTag || getLastRound() < ldaHashLogRound) return;
  g_DebugHashLog = true;
  AccountMPTSnapshot snap = DebugGetAccountsSnapshot(ldaHashLogRound);
  g_DebugHashLog = false;
  auto [a, ok] = accounts.getRawAccount(ldaHashLogAddr());
  if (!ok || !a) return;
  const std::optional<Digest> stored = snap.GetAccountHash(a->addr);
  const account::DebugHash d = a->DebugCalculateLinkHash(ldaHashLogRound, getAccountsStorage());
  if (!stored) return;
  if (!types::TF_DETAIL_LOG_ON_EXTMPT) return;
  store::DebugLog(false, tag, shard, 5, "addr:%v, extmptHash:%v, recalceHash:%v, afH:%v, gH:%v, siH:%v, txH:%v",
                  ldaPrefix3(a->addr), ldaPrefix3(*stored), ldaPrefix3(d.h), ldaPrefix3(d.afH), ldaPrefix3(d.gH),
                  ldaPrefix3(d.siH), ldaPrefix3(d.txH));
}

}  // namespace qc::ledger::debug
