// Read-only debug queries of the shard ledger: text fingerprints of its
// state that two nodes can compare, per-account heights and balances,
// counts and a few look-ups. None changes the ledger or reports an error.
#include <map>
#include <string>

#include "ledger/debug/ledger_debug.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::debug {

using account::Account;
using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::Grant;
using recvinfo::AccountRecvInfoMap;
using recvinfo::AccountRecvInfoPtr;
using recvinfo::RecvInfoListSnapshot;
using roundstate::LedgerRoundStates;
using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using store::AccountsStorage;

namespace {

// The error is dropped along with the transaction, so a failed look-up yields whatever height came
// back beside it and the caller cannot tell.
TxHeight ldHeightAt(Account& a, RoundNum round, AccountsStorage& st) {
  auto [h, tx, err] = a.getRoundTxHeight(round, false, st);
  (void)tx;
  (void)err;
  return h;
}

// The second number appears only when the two heights differ: v = 5 and h = 7 append " 5/7", while
// 7 and 7 append " 7".
void ldAppendHeights(std::string& s, TxHeight v, TxHeight h) {
  s += " " + std::to_string(v);
  if (h != v) s += "/" + std::to_string(h);
}

// 0 stands for a chain without any round state.
RoundNum ldLatestRound(LedgerRoundStates& rs) {
  RoundStatePtr s = rs.GetLatestRoundState();
  return s ? s->Core.NextRound : 0;
}

}  // namespace

// The wrapper answers success for each account, so a callback can neither report an error nor ask
// for an early end of the walk.
Error LedgerDebug::debugEnumAccounts(const std::function<void(const AccountPtr&)>& cb) {
  return accounts._enumAccounts(true, false, getLastRound(), [&](const AccountPtr& a) -> Error {
    cb(a);
    return {};
  });
}

// Differs from debugEnumAccounts in the second flag only. Accounts that are no longer alive can
// turn up here, so a callback has to check that itself, as DebugAllHeights does.
Error LedgerDebug::debugEnumAllAccounts(const std::function<void(const AccountPtr&)>& cb) {
  return accounts._enumAccounts(true, true, getLastRound(), [&](const AccountPtr& a) -> Error {
    cb(a);
    return {};
  });
}

// Three accounts may give "3: 5/7 4 9": the count, then for each account its height at the latest
// round state's round and, if different, its current height. No addresses are written, so two
// texts match only if both walks visit the accounts in the same order.
std::string LedgerDebug::DebugGetRepr() {
  std::string s = std::to_string(DebugGetAccountsCount()) + ":";
  const RoundNum R = ldLatestRound(roundStates);
  AccountsStorage& st = getAccountsStorage();
  (void)debugEnumAccounts([&](const AccountPtr& a) {
    ldAppendHeights(s, ldHeightAt(*a, R, st), a->getTxChainHeight());
  });
  return s;
}

std::tuple<std::string, int64_t, int64_t> LedgerDebug::DebugGetRepr2() {
  const int64_t count = DebugGetAccountsCount();
  std::string s;
  RoundStatePtr latest = roundStates.GetLatestRoundState();
  // The prefix shows whether rounds were skipped: NextRound 12 after 11 gives "r12 a3:", and 12
  // after 9 gives "r12<9 a3:". Without a round state only the count remains.
  if (!latest) {
    s = util::strfmt::Sprintf("a%d:", count);
  } else if (latest->Core.NextRound == latest->Core.PrevNextRound + 1) {
    s = util::strfmt::Sprintf("r%d a%d:", latest->Core.NextRound, count);
  } else {
    s = util::strfmt::Sprintf("r%d<%d a%d:", latest->Core.NextRound, latest->Core.PrevNextRound, count);
  }
  // Heights are taken at the latest validated round, not at the round named in the prefix. The
  // sums returned are the current heights first, then those at this round.
  const RoundNum R = GetLatestValidatedRound();
  int64_t heightSum = 0, roundHeightSum = 0;
  AccountsStorage& st = getAccountsStorage();
  (void)debugEnumAccounts([&](const AccountPtr& a) {
    const TxHeight h = a->getTxChainHeight();
    const TxHeight v = ldHeightAt(*a, R, st);
    ldAppendHeights(s, v, h);
    heightSum += h;
    roundHeightSum += v;
  });
  return {s, heightSum, roundHeightSum};
}

std::string LedgerDebug::DebugGetRepr4() {
  RoundStatePtr latest = roundStates.GetLatestRoundState();
  const RoundNum N = latest ? latest->Core.NextRound : 0;
  const RoundNum P = latest ? latest->Core.PrevNextRound : 0;
  std::string suffix;
  if (latest && latest->IsBlank()) {
    int blanks = 0;
    // Counts the unbroken run of blank round states from the top down. With 12 and 11 blank and 10
    // not, the suffix is "-2". A round state that cannot be found also ends the run.
    for (RoundStatePtr cur = latest; cur && cur->IsBlank();) {
      ++blanks;
      const RoundNum prev = cur->Core.PrevNextRound;
      // Each step must go to a lower round; without this check a state that names itself or a
      // later round as its predecessor could keep the loop going forever.
      if (prev >= cur->Core.NextRound) break;
      cur = roundStates.GetRoundState(prev);
    }
    suffix = "-" + std::to_string(blanks);
  }
  return util::strfmt::Sprintf("%d(%d)%s\t%d", N, P, suffix, DebugGetAccountsCount());
}

std::string LedgerDebug::DebugGetProposedState(const Address* host) {
  RoundStatePtr latest = roundStates.GetLatestRoundState();
  if (!latest || !host) return {};
  std::string s;
  if (latest->Proposer == *host) s += "P";
  // One "V" is added per matching entry, so a proposer that also voted reads "PV". An empty text
  // means no role, no round state or no host given.
  for (const VoteInfo& v : latest->Validators) {
    if (v.Voter == *host) s += "V";
  }
  return s;
}

std::vector<std::string> LedgerDebug::DebugGetBalanceGrant() {
  std::vector<std::string> out;
  AccountsStorage& st = getAccountsStorage();
  const RoundNum now = getLastRound();
  (void)debugEnumAccounts([&](const AccountPtr& a) {
    out.push_back(util::strfmt::Sprintf("%s:%s:%d", a->Addr().EncodeToString(), a->getLatestBalance(st).String(),
                                        a->getGrant(now, st).first));
  });
  return out;
}

std::pair<Currency, Grant> LedgerDebug::DebugGetHostBalanceGrant() {
  const Address host = getHostAddr();
  // A default address and an account that is not alive both give zeros, the same answer as for an
  // account that really has no balance and no grant.
  if (host == Address{}) return {Currency{}, 0};
  AccountPtr a = aliveAccount(host);
  if (!a) return {Currency{}, 0};
  AccountsStorage& st = getAccountsStorage();
  return {a->getLatestBalance(st), a->getGrant(getLastRound(), st).first};
}

// The snapshot is only tested for presence, and the number comes from the alive counter. Until the
// account set has a trie for the last round the answer is 0.
int64_t LedgerDebug::DebugGetAccountsCount() {
  std::shared_ptr<AccountMPTSnapshot> s = accounts.GetAccountsSnapshot(getLastRound());
  if (!s || !s->extmpt) return 0;
  return static_cast<int64_t>(accounts.GetAliveAccountCount());
}

int32_t LedgerDebug::DebugGetAccountsCountAt(RoundNum hashRound) {
  std::shared_ptr<AccountMPTSnapshot> s = GetAccountsSnapshot(hashRound);
  // -1 keeps a missing snapshot apart from one that holds no accounts, which gives 0.
  if (!s) return -1;
  return static_cast<int32_t>(s->GetCount());
}

uint32_t LedgerDebug::DebugGetAccountChainHeight(const Address& addr) {
  AccountPtr a = aliveAccount(addr);
  return a ? static_cast<uint32_t>(a->getTxChainHeight()) : 0;
}

std::string LedgerDebug::DebugGetChainHeight(const Address& addr) {
  std::string value;
  if (AccountPtr a = aliveAccount(addr)) {
    const TxHeight v = ldHeightAt(*a, ldLatestRound(roundStates), getAccountsStorage());
    const TxHeight h = a->getTxChainHeight();
    value = std::to_string(v);
    if (h != v) value += "/" + std::to_string(h);
  }
  // Pads on the left so that columns line up: "5/7" gets six blanks, and a missing account is nine
  // blanks. The size test also keeps the unsigned subtraction from wrapping; longer texts are left
  // uncut.
  if (value.size() < 9) value.insert(0, 9 - value.size(), ' ');
  return " " + value;
}

std::vector<Address> LedgerDebug::DebugGetAllAccounts() {
  std::vector<Address> out;
  (void)debugEnumAccounts([&](const AccountPtr& a) { out.push_back(a->Addr()); });
  return out;
}

Address LedgerDebug::DebugSearchAddressWithHex(const std::string& str) {
  Address found{};
  (void)debugEnumAccounts([&](const AccountPtr& a) {
    // A case-sensitive prefix match. The walk goes on after a hit, so the last matching account
    // wins; with no match the default address is returned.
    if (a->Addr().ToHex().compare(0, str.size(), str) == 0) found = a->Addr();
  });
  return found;
}

// Entries are appended without clearing the vectors, so they line up by index only if the caller
// passes them with equal sizes.
void LedgerDebug::DebugHeights(std::vector<Address>& addrs, std::vector<TxHeight>& heights,
                          std::vector<TxHeight>& vHeights) {
  const RoundNum vr = GetLatestValidatedRound();
  AccountsStorage& st = getAccountsStorage();
  (void)debugEnumAccounts([&](const AccountPtr& a) {
    addrs.push_back(a->Addr());
    heights.push_back(a->getTxChainHeight());
    vHeights.push_back(ldHeightAt(*a, vr, st));
  });
}

void LedgerDebug::DebugAllHeights(std::vector<Address>& addrs, std::vector<TxHeight>& heights,
                             std::vector<TxHeight>& vHeights, std::vector<bool>& aliveList) {
  const RoundNum vr = GetLatestValidatedRound();
  AccountsStorage& st = getAccountsStorage();
  (void)debugEnumAllAccounts([&](const AccountPtr& a) {
    addrs.push_back(a->Addr());
    heights.push_back(a->getTxChainHeight());
    vHeights.push_back(ldHeightAt(*a, vr, st));
    aliveList.push_back(a->isCountedAliveAtEnd());
  });
}

int64_t LedgerDebug::DebugTotalTxChainHeight() {
  int64_t sum = 0;
  (void)debugEnumAccounts([&](const AccountPtr& a) { sum += a->getTxChainHeight(); });
  return sum;
}

bool LedgerDebug::IsTxInStorage(const Address& addr, TxHeight h) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return false;
  for (const auto& c : a->heightChunks.Chunks()) {
    // Both ends count: with chunks 1 to 5 and 8 to 9, height 8 is found and 6 is not. Only the
    // ranges are consulted; the transaction itself is not looked up.
    if (c.Bottom <= h && h <= c.Top) return true;
  }
  return false;
}

RoundNum LedgerDebug::DebugGetCurrentRound() { return accounts.accountMPT.GetCurrentRound(); }

int64_t LedgerDebug::DebugCalcRawAccountCount() {
  auto [keys, err] = util::storage::GetRawKeys(storage.accountsStorage.accountStorage);
  // A failed read gives 0, just like an empty store.
  if (err) return 0;
  return static_cast<int64_t>(keys.size());
}

LedgerDebug::RecvListComparison LedgerDebug::DebugCompareRecvInfoList(const RecvInfoListSnapshot& a, RoundNum confirmedRound,
                                                            RoundNum confirmingRound) {
  // Static, so that the reference below always has a map to bind to. A snapshot without lists then
  // compares as an empty one.
  static const AccountRecvInfoMap kNoLists;
  const AccountRecvInfoMap& ours = recvInfos.accountInfos;
  const AccountRecvInfoMap& theirs = a.accountInfos ? *a.accountInfos : kNoLists;
  RecvListComparison out;
  out.tx = compareTxRecvInfoList(ours, theirs, 0);
  out.incentive = compareIncentiveRecvInfoList(ours, theirs, confirmedRound, confirmingRound);
  auto recordOf = [](const AccountRecvInfoMap& m, const Address& addr) {
    auto it = m.find(addr);
    return it == m.end() ? AccountRecvInfoPtr{} : it->second;
  };
  // Each side of a difference is paired with the opposite record: `more` accounts are looked up in
  // the snapshot, `less` accounts in the ledger. Both kinds fill the same maps, so an account
  // found in both is stored once, with the same record.
  auto gather = [&](const auto& more, const auto& less) {
    for (const auto& [addr, list] : more) out.theirsOfMore[addr] = recordOf(theirs, addr);
    for (const auto& [addr, list] : less) out.oursOfLess[addr] = recordOf(ours, addr);
  };
  gather(out.tx.more, out.tx.less);
  gather(out.incentive.more, out.incentive.less);
  return out;
}

}  // namespace qc::ledger::debug
