// Account and contract queries of the VM ledger and the two checks that
// guard an account's chain: the check before a record goes on top and the
// rewind.
#include "ledger/account/account_summarize.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::vmledger {

namespace ce = util::cerrors;

// Aliveness is not asked for, so the records of an account that was switched off stay readable.
std::pair<VmTxPtr, Error> VmLedger::GetAccountTx(const Address& addr, TxHeight height) {
  VmAccountPtr a = getRawAccount(addr);
  if (!a) return {nullptr, ce::New(ce::E_InvalidAccount)};
  return a->getTx(height, accountsStorage());
}

// A position of -1 without an error means a live account that has no record stored. After pruning
// the result is above 0: with records 0 to 9 deleted it is 10.
std::pair<TxHeight, Error> VmLedger::GetAccountTxBlockStoreStartPosition(const Address& addr) {
  auto [a, alive] = getAccount(addr);
  if (!alive) return {-1, ce::New(ce::E_InvalidAccount)};
  if (a->heightChunks.GetChunkCount() == 0) return {-1, Error()};
  return {a->heightChunks.GetBottomPos(), Error()};
}

// The end is exclusive: records 0 to 2 give 3, the height the next record will take.
std::pair<TxHeight, Error> VmLedger::GetAccountTxBlockEndPosition(const Address& addr) {
  VmAccountPtr a = getRawAccount(addr);
  if (!a) return {-1, ce::New(ce::E_InvalidAccount)};
  return {a->getTxChainHeight(), Error()};
}

// A token the account never listed gives a zero balance and no error; the error is kept for a
// missing or switched-off account.
std::pair<Currency, Error> VmLedger::GetAccountTokenBalance(const Address& addr, const types::TokenID& tokenID) {
  auto [a, alive] = getAccount(addr);
  if (!alive) return {Currency(), ce::New(ce::E_NoAccount)};
  return {a->getLatestTokenBalance(tokenID, accountsStorage()), Error()};
}

Error VmLedger::EnumAccountTokenBalances(const Address& addr, const VmAccount::TokenBalanceFn& cb) {
  auto [a, alive] = getAccount(addr);
  if (!alive) return ce::New(ce::E_NoAccount);
  a->enumLatestTokenBalances(accountsStorage(), cb);
  return {};
}

Result<ContractCode> VmLedger::GetContractCode(const Address& contract) {
  VmAccountPtr a = getRawAccount(contract);
  if (!a) return ce::New(ce::E_NoContractAccount);
  // The largest 32-bit round stands for no upper limit, so the newest code is asked for.
  return a->getContractCode(0xFFFFFFFFu, accountsStorage());
}

// Collects state hash, balance and height as of the given round. If only the height lookup fails,
// the error is set while hash and balance are already filled, so callers must check the error
// first.
VmLedger::ContractInfo VmLedger::GetContractInfo(const Address& contract, RoundNum round) {
  ContractInfo out;
  VmAccountPtr a = getRawAccount(contract);
  if (!a || !a->isAliveAtRound(round)) {
    out.err = ce::New(ce::E_NoContractAccount);
    return out;
  }
  Currency balance = a->getBalance(round, accountsStorage());
  Result<Digest> sh = a->getVMStateHash(round, accountsStorage());
  if (!sh.ok()) {
    out.err = sh.error();
    return out;
  }
  out.stateHash = *sh;
  out.balance = std::move(balance);
  auto [h, tx, err] = a->getRoundTxHeight(round, false, accountsStorage());
  (void)tx;
  // When no record answers for the round, a summary from that round or earlier gives the height,
  // and the lookup error is dropped.
  if (err && a->summary && a->summary->Round <= round) {
    out.height = a->summary->Height;
  } else {
    out.height = h;
    out.err = err;
  }
  return out;
}

// An unknown account gives -1 and no key, without an error to tell it from a search that found
// nothing.
std::pair<TxHeight, std::optional<Digest>> VmLedger::SearchContractLatestExistingStateDataKey(
    const Address& contract, const CheckStateExistFn& checkExist) {
  VmAccountPtr a = getRawAccount(contract);
  if (!a) return {-1, std::nullopt};
  return a->searchContractLatestExistingStateDataKey(accountsStorage(), checkExist);
}

VmAccount::MissingStateSearch VmLedger::SearchContractFirstMissingStateDataKey(const Address& contract,
                                                                               const CheckStateExistFn& checkExist) {
  VmAccountPtr a = getRawAccount(contract);
  if (!a) return {};
  return a->searchContractFirstMissingStateDataKey(accountsStorage(), checkExist);
}

// Hash and reference come from the same record; without a record both are empty.
std::pair<std::optional<Digest>, std::optional<RefTxInfo>> VmLedger::GetContractState(const Address& addr,
                                                                                      TxHeight height) {
  auto [tx, err] = GetAccountTx(addr, height);
  if (err || !tx) return {std::nullopt, std::nullopt};
  return {vmtypes::GetContractStateHashFromVmTx(tx.get()), tx->GetBaseInfo().PrevExecutedTxLink};
}

// Says which state a record names and whether the caller holds it. checkExist is asked only once a
// hash is known. Without a checkExist, found stays false while hash and reference are still
// filled.
VmLedger::ContractStateSearch VmLedger::SearchContractState(
    const Address& addr, TxHeight height, const std::function<bool(const Address&, const Digest&)>& checkExist) {
  ContractStateSearch out;
  auto [hash, ref] = GetContractState(addr, height);
  if (!hash) return out;
  out.found = checkExist ? checkExist(addr, *hash) : false;
  out.hash = hash;
  out.ref = ref;
  return out;
}

Error VmLedger::EnumContractInfos(const std::function<Error(const Address&, const Digest&, const Currency&)>& cb) {
  return _enumAccounts(false, false, lastRound(), [&](VmAccount& a) -> Error {
    if (!a.addr.IsContractAddress()) return {};
    Currency balance = a.getLatestBalance(accountsStorage());
    Result<Digest> sh = a.getVMStateHash(0xFFFFFFFFu, accountsStorage());
    // An account without a state hash is passed over and the walk goes on; an error from the
    // callback is returned to the walk.
    if (!sh.ok()) return {};
    return cb(a.addr, *sh, balance);
  });
}

void VmLedger::EnumNewTxsBetweenRounds(RoundNum round0, RoundNum round1,
                                       const std::function<void(const Address&, const VmTxPtr&)>& cb) {
  (void)enumChangedAccounts(round0, round1, [&](VmAccount& a) -> Error {
    // Walks down from the newest record and stops at the first one before round0. This relies on
    // rounds never falling going up the chain, which verifyTxBlock checks. The range is half open
    // and the newest record comes first: rounds 3 and 4 as limits give just the records of round
    // 3.
    for (VmTxPtr t = a.getLatestTx(accountsStorage()); t && t->GetBaseInfo().Round >= round0;
         t = a.getPrevTx(t, accountsStorage()))
      if (t->GetBaseInfo().Round < round1) cb(a.addr, t);
    return {};
  });
}

// Decides whether a record can go on the chain and makes room for it. It passes when it is the
// next record, repeats the held one, or replaces unlocked ones. The checks run before the rewind,
// so a refused record leaves the chain as it was. After a rewind the record itself is still to be
// pushed by the caller.
VmLedger::TxBlockCheck VmLedger::verifyTxBlock(const Address& addr, const VmTxData& tx) {
  TxBlockCheck out;
  VmAccountPtr a = getRawAccount(addr);
  const RoundNum round = tx.GetBaseInfo().Round;
  if (!a || !VmAccount::af_isAliveAtPos(a->aliveFlags, round - 1)) {
    out.err = ce::New(ce::E_InvalidAccount);
    return out;
  }
  VmAccountsStorage* st = accountsStorage();
  const TxHeight height = tx.Height();
  const TxHeight top = a->getTxChainHeight();
  // The chain height is the next free position. With 4 records, height 4 appends, 5 would leave a
  // gap and 3 meets a held record.
  if (top < height) {
    out.err = ce::New(ce::E_WrongPosition);
    return out;
  }
  bool rewind = false;
  if (top > height) {
    auto [held, err] = a->getTx(height, st);
    if (err || !held) {
      out.err = Error::Text("ledger is broken");
      return out;
    }
    // Tested before the lock, so repeating a locked record succeeds.
    if (vmtypes::IsSameVmTx(held.get(), &tx)) {
      out.account = a;
      return out;
    }
    // Records of rounds below the lock are final, while one of the lock round itself can still be
    // replaced. The held record is handed back for comparison.
    if (held->GetBaseInfo().Round < consensusLock) {
      out.oldTx = held;
      out.err = ce::New(ce::E_LockedBlockExists);
      return out;
    }
    rewind = true;
  }
  // The record below stays whatever is rewound: check against it first.
  if (height - 1 >= 0) {
    auto [below, err] = a->getTx(height - 1, st);
    if (!err && below) {
      if (tx.GetBaseInfo().PrevLink != vmtypes::CalculateVmTxLinkHash(below)) {
        out.err = ce::New(ce::E_PrevLinkMismatched);
        return out;
      }
      // Two neighbouring records may share a round; only a step back is refused.
      if (round < below->GetBaseInfo().Round) {
        out.err = ce::New(ce::E_InvalidRound);
        return out;
      }
    }
  }
  if (rewind) {
    // Removes the held record at this height and those above it, so the chain height becomes the
    // height of the new record.
    if (Error err = a->rewindTxChain(height, st, nullptr)) {
      out.err = err;
      return out;
    }
    (void)storeAccount(*a);
    // Cached snapshots may still include the removed records.
    snapshotCache.Clear();
  }
  out.account = a;
  return out;
}

// Cuts the chain of a live account back to the given height. The consensus lock and the latest
// validated round are both consulted before anything changes; afterwards the snapshot cache is
// dropped and the shortened account stored.
Error VmLedger::RewindAccountChain(const Address& addr, TxHeight index) {
  auto [a, alive] = getAccount(addr);
  if (!alive) return ce::New(ce::E_InvalidAccount);
  VmAccountsStorage* st = accountsStorage();
  if (index >= 0) {
    auto [tx, err] = a->getTx(index, st);
    if (!err && tx && tx->GetBaseInfo().Round < consensusLock) return Error::Text("cannot rewind consensus locked tx");
  }
  const RoundNum r = GetLatestValidatedRound();
  auto [h, tx, err] = a->getRoundTxHeight(r, false, st);
  (void)tx;
  if (!err && index < h) return Error::Text("cannot rewind validated tx");
  if (Error e = a->rewindTxChain(index, st, nullptr)) return e;
  snapshotCache.Clear();
  return storeAccount(*a);
}

// A token exists once its creator's chain or summary holds it.
bool VmLedger::IsExistingToken(const types::TokenID& tokenID) {
  // The creator's address is derived from the id itself. For a class 5 id it is the same bytes
  // with byte 19 cleared and class 2; an id that yields no address names no token.
  std::optional<Address> creator = ledger::account::tokenCreatorOf(tokenID);
  if (!creator) return false;
  auto [acc, alive] = getAccount(*creator);
  return alive && acc->isCreatedToken(tokenID, accountsStorage());
}

}  // namespace qc::vmengine::evmengine::vmledger
