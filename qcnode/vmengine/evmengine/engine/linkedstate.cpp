/*
 * Follows the ledger's links from a transaction back to the one its state was built on, to find
 * which contract states are held here. One walk gathers the missing hashes down to the first held
 * state, another lists the hashes between two given transactions. Both ask hasStateData whether a
 * state is held, unless linkSource brings its own test. SyncContractStateData puts the same
 * question to the head of the chain alone and, if its state is absent, starts a sync whose success
 * empties chainUnread, which hasStateData reads. ViewContract and GetContractLog test storeRefused
 * before they reach an engine.
 */
#include <algorithm>
#include <set>

#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"

namespace qc::vmengine::evmengine::engine {

namespace clog = util::clog;

namespace {

// Visited links of one walk: a repeat means the chain is cyclic.
struct lsSeen {
  // Address and height alone identify a link. The remaining field of RefTxInfo stays out, as the
  // walk between two transactions starts with it empty.
  struct key {
    types::Address addr;
    TxHeight height;
    bool operator<(const key& o) const { return addr != o.addr ? addr < o.addr : height < o.height; }
  };
  std::set<key> links;
  // false when the link was met before or the walk is too long
  bool add(const RefTxInfo& l) {
    // Tested before the insert, so a walk visits at most MaxLinkedStateWalk links.
    if (links.size() >= MaxLinkedStateWalk) return false;
    return links.insert(key{l.RefAddr, l.RefIndex}).second;
  }
};

const Error lsErrCycle = Error::Text("linked contract state repeats a link");
const Error lsErrTooLong = Error::Text("linked contract state walk too long");

// Call only after add returned false. At the size limit the walk counts as too long, even if the
// refused link was also a repeat; below it only a repeat can have been refused.
Error lsWalkError(const lsSeen& seen) { return seen.links.size() >= MaxLinkedStateWalk ? lsErrTooLong : lsErrCycle; }

}  // namespace

// A hash in chainUnread counts as absent whatever evmc would say, and so does the state of a
// contract whose code can't be found.
bool Context::hasStateData(const types::Address& contract, const types::Digest& hash) {
  if (chainUnread.count(hash)) return false;
  std::optional<vmledger::ContractCode> code = getContractCode(contract);
  if (!code) {
    clog::Printf(clog::CL_Contract, 5, false, "[%.2x] EVM : ERROR : Context.hasStateData : GetContractCode\n",
                 getNodeID());
    return false;
  }
  return evmc && evmc->hasStateDB(hash);
}

// Returns the missing hashes, newest first, and the state they build on. With states C, B, A from
// the head back and only A held, the result is {C, B} and A. The second value is BlankDigest when
// the links end at the zero address with nothing held, and empty when the walk stopped early: at
// the limit, at a transaction with no link or hash, or on an error. The hashes gathered so far
// come back even with an error.
std::tuple<std::vector<types::Digest>, std::optional<types::Digest>, Error> Context::getMissingLinkedStateHashs(
    size_t limit) {
  // Each linkSource hook is optional by itself: one that is unset falls back to the ledger or to
  // hasStateData.
  auto check = [this](const types::Address& a, const types::Digest& h) {
    return linkSource.hasState ? linkSource.hasState(a, h) : hasStateData(a, h);
  };
  const RefTxInfo head = linkSource.head ? linkSource.head() : vmLedger->GetLatestExecutedTxLink();
  auto search = [this](const types::Address& a, TxHeight h, const std::function<bool(const types::Address&, const types::Digest&)>& c) {
    return linkSource.search ? linkSource.search(a, h, c) : vmLedger->SearchContractState(a, h, c);
  };
  RefTxInfo link = head;
  lsSeen seen;
  (void)seen.add(link);
  VmLedger::ContractStateSearch s = search(link.RefAddr, link.RefIndex, check);
  if (!s.hash) return {{}, std::nullopt, Error{}};
  bool present = s.found;
  std::optional<types::Digest> h = s.hash;
  std::optional<RefTxInfo> prev = s.ref;
  types::Digest last{};
  std::vector<types::Digest> missing;
  while (!present && h) {
    // Transactions of one block share its state hash, so neighbours with an equal hash give one
    // entry.
    if (*h != last) {
      missing.push_back(*h);
      last = *h;
      // Tested after the push, so even a limit of 0 yields one hash.
      if (missing.size() >= limit) return {std::move(missing), std::nullopt, Error{}};
    }
    if (!prev) return {std::move(missing), std::nullopt, Error{}};
    link = *prev;
    if (link.RefAddr == types::Address{}) return {std::move(missing), types::BlankDigest, Error{}};
    if (!seen.add(link)) return {std::move(missing), std::nullopt, lsWalkError(seen)};
    VmLedger::ContractStateSearch n = search(link.RefAddr, link.RefIndex, nullptr);
    h = n.hash;
    prev = n.ref;
    // A hash equal to the last one was already found absent and is not checked again; the loop
    // goes on to the next link.
    present = h && *h != last && check(link.RefAddr, *h);
  }
  return {std::move(missing), h, Error{}};
}

// Lists the state hashes from the older transaction to the goal, both ends included. The walk runs
// backwards from the goal, so links visited as 2, 1, 0 are returned as 0, 1, 2. An entry is empty
// where the search gave no hash.
Result<std::vector<std::optional<types::Digest>>> Context::getLinkedStateDataKeyBetween(
    const types::Address& fromAddr, const types::Address& goalAddr, TxHeight fromHeight, TxHeight goalHeight) {
  auto check = [this](const types::Address& a, const types::Digest& h) {
    return linkSource.hasState ? linkSource.hasState(a, h) : hasStateData(a, h);
  };
  RefTxInfo link{goalAddr, goalHeight, {}};
  std::vector<std::optional<types::Digest>> list;
  lsSeen seen;
  for (;;) {
    if (!seen.add(link)) return lsWalkError(seen);
    VmLedger::ContractStateSearch s = linkSource.search ? linkSource.search(link.RefAddr, link.RefIndex, check)
                                                        : vmLedger->SearchContractState(link.RefAddr, link.RefIndex, check);
    list.push_back(s.hash);
    if (link.RefAddr == fromAddr && link.RefIndex == fromHeight) break;
    if (!s.ref) return Error::Text("not found state hash data");
    // The chain's start ends the walk without an error, even though fromAddr and fromHeight were
    // not met.
    if (s.ref->RefAddr == types::Address{}) break;
    link = *s.ref;
  }
  std::reverse(list.begin(), list.end());
  return list;
}

Result<Bytes> Context::readLinkedStateData(const types::Address& fromAddr, const types::Address& goalAddr,
                                           const types::Digest&, const types::Digest&, TxHeight fromHeight,
                                           TxHeight goalHeight, bool) {
  auto keys = getLinkedStateDataKeyBetween(fromAddr, goalAddr, fromHeight, goalHeight);
  if (!keys.ok()) return Error::Text("not found state hash data");
  return Bytes{};
}

std::pair<std::optional<Bytes>, Error> Context::ViewContract(const types::Address& contract,
                                                             const types::Address& sender, const Bytes& callFunc,
                                                             const Bytes& arg) {
  // A store refused at the start serves no view: its refusal is the answer.
  if (storeRefused) return {std::nullopt, storeRefused};
  // Contracts of Ethereum transactions live in the EVM state alone, with no
  // account in the VM ledger: the EVX mode views them itself.
  if (exVmeContext && GetEvxContext()) return exVmeContext->ViewContract(contract, sender, callFunc, arg);
  // No account here: the contract is another engine's, and this one gives
  // no answer (an empty result would pass for the contract's).
  if (!vmLedger->HasAccount(contract)) return {std::nullopt, Error{}};
  // Reached only for contracts with an account in the VM ledger.
  if (exVmeContext) return exVmeContext->ViewContract(contract, sender, callFunc, arg);
  return viewContractCode(contract, sender, callFunc, arg);
}

std::pair<std::optional<Bytes>, Error> Context::viewContractCode(const types::Address& contract,
                                                                 const types::Address& sender, const Bytes& callFunc,
                                                                 const Bytes& arg) {
  std::optional<vmledger::ContractCode> code = getContractCode(contract);
  if (!code) return {std::nullopt, util::cerrors::New(40)};
  const Bytes& st = code->SysType;
  // Code made for another engine type must not reach evmc.
  if (std::string(st.begin(), st.end()) != SysType) return {std::nullopt, Error::Text("sysType not matched")};
  if (!evmc) return {std::nullopt, Error::Text("no evm context")};
  // A view opens the state it reads when none is open: only the one the
  // latest executed transaction stands on. A contract database behind the
  // ledger (an older copy put back) serves nothing as current until the
  // contract states' sync brings it up.
  if (IVmExecState* es = ExecState(); es && !exVmeContext && !es->IsOpen() && !standsOnLatestExecutedState())
    return {std::nullopt, Error::Text(evxrpc::ErrorStringVmeNotReady)};
  return evmc->ViewContract(contract, code->BakedCode, sender, callFunc, arg);
}

Result<Bytes> Context::GetContractLog(const types::Address& contract, const types::Digest& hash, uint64_t fromRound,
                                      uint64_t toRound) {
  if (storeRefused) return storeRefused;
  if (!evmc) return Error::Text("no evm context");
  return evmc->GetEventLogJson(contract, hash, fromRound, toRound);
}

Result<Bytes> Context::RequestVmeRpc(const Bytes& msg) {
  if (!rpcInfo) return Error::Text("RemoteRPC not ready");
  auto r = rpcInfo->RemoteProcess(std::vector<uint8_t>(msg.begin(), msg.end()));
  if (!r.ok()) return r.error();
  return Bytes(r.value().begin(), r.value().end());
}

// Calls done at once with true when nothing was executed yet or the head's state is held;
// otherwise the outcome of the sync decides.
void Context::SyncContractStateData(std::function<void(bool)> done) {
  const RefTxInfo head = linkSource.head ? linkSource.head() : vmLedger->GetLatestExecutedTxLink();
  if (head.RefAddr == types::Address{}) return done(true);
  auto held = [this](const types::Address& a, const types::Digest& h) {
    return linkSource.hasState ? linkSource.hasState(a, h) : hasStateData(a, h);
  };
  const VmLedger::ContractStateSearch s = linkSource.search
                                              ? linkSource.search(head.RefAddr, head.RefIndex, held)
                                              : vmLedger->SearchContractState(head.RefAddr, head.RefIndex, held);
  if (s.found) return done(true);
  // Without a hash there is no goal to sync to. The error of the request below can be dropped,
  // since it also reaches done as false.
  if (!s.hash) return done(false);
  (void)requestContractStateSync(*s.hash, std::move(done));
}

Error Context::requestContractStateSync(const types::Digest& goal, std::function<void(bool)> done) {
  // Once the blocks came again, their states count as stored.
  std::weak_ptr<int> w = life_;
  // The callback may run after this Context is gone, so life_ is checked before chainUnread is
  // touched. Without the clear, hasStateData would go on reporting the synced states as absent.
  done = [this, w, done = std::move(done)](bool ok) {
    if (ok && w.lock()) chainUnread.clear();
    done(ok);
  };
  Error err = syncStateBlock ? syncStateBlock(goal, done) : SyncStateBlock(goal, done);
  // A sync that could not start is reported twice, through done(false) and the returned error, so
  // a caller should act on one of them.
  if (err) {
    contractLog(types::Address{}, err.text());
    done(false);
  }
  return err;
}

// Adds to executedTxList without clearing it. A link already there takes the new timeout limit,
// and null entries are skipped.
void Context::restoreExecutedTxList(const types::Address&, const std::vector<vmledger::VmTxPtr>& txs) {
  for (const vmledger::VmTxPtr& tx : txs) {
    if (!tx) continue;
    const types::VmTxState& core = tx->GetCore();
    executedTxList[core.RefLink] = core.RefTimeoutLimit;
  }
}

}  // namespace qc::vmengine::evmengine::engine
