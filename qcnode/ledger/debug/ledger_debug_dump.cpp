// The account dumps of the diagnostics part, through the text forms of
// ledgerdump.h.
#include <string>
#include <vector>

#include "ledger/debug/ledger_debug.h"
#include "ledger/debug/ledgerdump.h"
#include "ledger/store/debuglog.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::ledger::debug {

using account::AccountPtr;
using types::Address;

namespace {

bool dumpLedgerLogOn() { return util::clog::HasLogFlag(util::clog::CL_Ledger); }

}  // namespace

std::string LedgerDebug::DebugDumpAccount(const Address& addr, int64_t depth) {
  if (!dumpLedgerLogOn()) return {};
  auto [acc, found] = getAccount(addr);
  return DumpAccountChain(DebugGetNodeId(), addr, found ? acc : nullptr, getAccountsStorage(), depth);
}

void LedgerDebug::DebugGetAllAccountsTx(std::vector<std::string>& acc, std::vector<std::string>& txs) {
  std::vector<Address> addrs;
  (void)debugEnumAccounts([&](const AccountPtr& a) { addrs.push_back(a->Addr()); });
  for (const Address& addr : addrs) {
    txs.push_back(DebugDumpAccount(addr, 0));
    acc.push_back(addr.EncodeToString());
  }
}

void LedgerDebug::DebugShowAccountList() {
  if (!dumpLedgerLogOn()) return;
  store::AccountsStorage& st = getAccountsStorage();
  (void)debugEnumAccounts([&](const AccountPtr& a) { LogAccountListLine(a, st); });
}

void LedgerDebug::DumpHeightChunks() {
  (void)debugEnumAccounts([](const AccountPtr& a) { PrintHeightChunks(*a); });
}

std::string LedgerDebug::DebugPrintUserCache() {
  std::string s;
  (void)debugEnumAllAccounts([&](const AccountPtr& a) { s += DumpUserCache(*a); });
  return s;
}
void LedgerDebug::DebugPrintAccount() {
  if (!types::TF_DETAIL_LOG_ON_EXTMPT) return;
  const int64_t tag = Tag ? *Tag : 0;
  auto first3 = [](const Address& a) { return std::vector<uint8_t>(a.begin(), a.begin() + 3); };
  std::vector<Address> addrs;
  (void)storage.accountsStorage.accountStorage.GetKeys(addrs);
  const auto count = static_cast<int64_t>(addrs.size());
  for (const Address& a : addrs) {
    auto read = storage.accountsStorage.accountStorage.Read<AccountPtr>(a);
    const Error err = read.ok() ? Error{} : read.error();
    store::DebugLog(false, tag, shard, 1, "count:%v, addr:%v, err:%v", count, first3(a), err);
  }
  std::vector<Address> lazy;
  (void)storage.accountsStorage.lazyAddrStorage.GetKeys(lazy);
  const auto lazyCount = static_cast<int64_t>(lazy.size());
  for (const Address& a : lazy) store::DebugLog(false, tag, shard, 1, "lazyCount:%v, addr:%v", lazyCount, first3(a));
}

}  // namespace qc::ledger::debug
