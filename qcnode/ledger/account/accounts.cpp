/*
 * Looks up, changes, retires, revives and removes a ledger's accounts, and keeps the guest
 * histories of their hosts in step. Look-ups go through lookUpRawAccount, which tries the LRU
 * cache, then the objects held for the trie's flush, then storage; writeAccount updates the same
 * three places. Init has to run first, since it wires the storage, the ledger and the two optional
 * helpers. Guest changes mark the host for the trie with AddLazyAddress, while updateAccount and
 * disableAccount reconcile the trie themselves.
 */
#include "ledger/account/accounts.h"

#include "ledger/store/debuglog.h"
#include "ledger/store/failedwrites.h"
#include "util/clog/stack.h"

#include <algorithm>

#include "types/core/switches.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"
#include "util/strfmt/strfmt.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::account {

using store::AccountsStorage;
using store::AFPendingAddrStorage;
using store::debugFrameName;
using store::keysByPrefix;
using types::Address;
using types::Bytes;
using types::ByteView;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;

// Mixes the bytes one by one by xor and multiply, in the FNV-1a manner. The product is meant to
// wrap modulo 2^64, which unsigned arithmetic defines.
size_t AddressHash::operator()(const Address& a) const noexcept {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : a) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

void EvictRecord::setAccountEvictInfo(const Address& addr, ShardNum destShard, RoundNum round, int64_t tag) {
  util::clog::Printf(util::clog::CL_Ledger, 1, false, "N%02d setAccountEvictInfo:%.2x\n", tag, addr);
  // A second call for the same address replaces its shard and round.
  infos[addr] = evictAccountInfo{destShard, round};
}

std::vector<Address> EvictRecord::getOrderedAddrList() const {
  std::vector<Address> out;
  for (const auto& [a, i] : infos) out.push_back(a);  // a map: ascending bytes
  return out;
}

Error Accounts::Init(AccountsStorage* storage, IAccountsLedger* l, IAccountsRecvInfo* ri, IAccountsHoldChain* hc) {
  accountStorage = storage;
  ledger = l;
  recvInfo = ri;
  holdChain = hc;
  accountCache.Clear();
  // The hook drops the held objects along with the cache: left in place, they would be handed out
  // by the next look-up instead of the stored record. It captures `this`, so this object must stay
  // at its address for as long as the storage may call the hook.
  if (storage)
    storage->clearAccountCache = [this] {
      accountCache.Clear();
      accountMPT.lazyHeld.clear();
    };
  return accountMPT.Init(this);
}

// ---------------------------------------------------------------------------
// Look-up

Result<AccountPtr> Accounts::readAccountFromStorage(const Address& addr) {
  Result<AccountPtr> r = accountStorage->accountStorage.Read<AccountPtr>(addr);
  if (!r.ok()) return r.error();
  AccountPtr a = *r;
  // The record must be the one asked for.
  if (a->addr != addr) return cerrors::New(cerrors::E_DB_NotFound);
  // An account without a transaction index is valid and keeps its height list as read; any other
  // index error fails the whole look-up.
  Error e = accountStorage->txStorage.ReadTxIndex(addr, a->heightChunks);
  if (e && ErrCode(e) != cerrors::E_DB_NotFound) return e;
  return a;
}

// Folds "not stored" and "could not be read" into one false. Callers that must tell them apart use
// IsAccountStored, which passes a read failure on as an error.
std::pair<AccountPtr, bool> Accounts::getRawAccount(const Address& addr) {
  auto [a, err] = lookUpRawAccount(addr);
  if (err || !a) return {nullptr, false};
  return {a, true};
}

Result<bool> Accounts::IsAccountStored(const Address& addr) {
  auto [a, err] = lookUpRawAccount(addr);
  if (a) return true;
  if (err && !util::storage::IsNotStored(err)) return err;
  return false;
}

std::pair<AccountPtr, Error> Accounts::lookUpRawAccount(const Address& addr) {
  // Without storage both the pointer and the error are empty, so callers have to test the pointer
  // as well as the error.
  if (!accountStorage) return {nullptr, Error()};
  auto [a, err] = accountCache.GetLRUCachedValue(ACCOUNT_CACHE_LIMIT, addr, false, [this](const Address& k) {
    // An account evicted while its trie mark is pending comes back as the
    // object the flush will take: changes made to it after the lookup (its
    // chain, round heights, keys) reach the trie, not only a copy read from
    // its record.
    if (auto held = accountMPT.lazyHeld.find(k); held != accountMPT.lazyHeld.end() && held->second)
      return util::LRUcache::Fetched<AccountPtr>{held->second, true, Error()};
    Result<AccountPtr> r = readAccountFromStorage(k);
    if (!r.ok()) return util::LRUcache::Fetched<AccountPtr>{nullptr, false, r.error()};
    return util::LRUcache::Fetched<AccountPtr>{*r, true, Error()};
  });
  return {a, err};
}

// Two addresses conflict when their first KeyAddressSize bytes agree and the rest differs. The
// address itself does not count, nor does `besides`, which lets a caller allow one known
// neighbour. A range scan that fails counts as no conflict.
bool Accounts::isConflictingAddress(const Address& addr, const Address* besides) {
  if (!accountStorage) return false;
  // Only the records under the address's key part can conflict with it: a
  // look-up of that range, not a listing of the whole table (this runs for
  // every receiver of every pushed transfer).
  auto [keys, err] = keysByPrefix(accountStorage->accountStorage, ByteView(addr.data(), types::KeyAddressSize));
  if (err) return false;
  for (const Bytes& k : keys) {
    // Keys of another length are skipped first, which also keeps the comparison with addr within
    // bounds.
    if (k.size() != addr.size() || std::equal(k.begin(), k.end(), addr.begin())) continue;
    if (besides && std::equal(k.begin(), k.end(), besides->begin())) continue;
    return true;
  }
  return false;
}

AccountPtr Accounts::getAccountAtRound(const Address& addr, RoundNum round) {
  auto [a, ok] = getRawAccount(addr);
  if (!ok || !a->isAliveAt(round)) return nullptr;
  return a;
}

uint64_t Accounts::getAliveCount(RoundNum round) {
  auto s = GetAccountsSnapshot(round);
  return s ? s->GetCount() : 0;
}

bool Accounts::IsHostForSomeNode(const Address& addr, RoundNum round) {
  AccountPtr a = getAccountAtRound(addr, round);
  if (!a) return false;
  // The test is whether the account is its own representative at the round; its guest list is not
  // consulted, so a host without guests also gives true.
  return a->getTargetRepresentativeWithTx(round, *accountStorage).first == addr;
}

bool Accounts::IsAccountAwakeAt(const Address& addr, RoundNum round) {
  auto [a, ok] = getRawAccount(addr);
  return ok && a->isAwakeAt(round);
}

bool Accounts::IsAccountAliveAtLeastOnceBetween(const Address& addr, RoundNum from, RoundNum to) {
  auto [a, ok] = getRawAccount(addr);
  return ok && a->isAliveAtLeastOnceBetween(from, to);
}

// ---------------------------------------------------------------------------
// Enumeration

Error Accounts::_enumAccounts(bool ordered, bool all, RoundNum lastRound,
                              const std::function<Error(const AccountPtr&)>& cb) {
  // With `all`, the storage keys are walked, accounts that are not alive included, and lastRound
  // is ignored. Otherwise the snapshot of lastRound is walked and `ordered` has no effect. An
  // error from cb ends either walk, while a key whose account cannot be read is asserted on and
  // passed over.
  if (all) {
    std::vector<Address> keys;
    if (Error e = accountStorage->accountStorage.GetKeys(keys)) return e;
    if (ordered || types::TF_DETERMINISTIC_RANDOM_FOR_TEST) std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      auto [a, ok] = getRawAccount(k);
      if (!ok) {
        util::assert::Should(false, "Account key exists but body is unreadable");
        continue;
      }
      if (Error e = cb(a)) return e;
    }
    return {};
  }
  auto s = GetAccountsSnapshot(lastRound);
  if (!s || !s->extmpt) return Error::Text("unable to get account snapshot for the round");
  return s->EnumAccounts(cb);
}

Error Accounts::enumChangedAccounts(RoundNum baseRound, RoundNum round,
                                    const std::function<Error(const AccountPtr&)>& cb) {
  // Accounts are filtered by being alive at the current world round, not at `round`: one that
  // changed in the range but is off by now is left out.
  const RoundNum now = ledger->WorldRound();
  return EnumChangedBetween(baseRound, round, [&](const AccountPtr& a) -> Error {
    if (!a->isAliveAt(now)) return {};
    return cb(a);
  });
}

Error Accounts::EnumAccountIBLT(const std::function<void(const Address&, const Digest&)>& insert) {
  // Every stored account with its raw hash. The trie's leaf hashes come
  // from one walk of the trie, not a look-up per account, and no record is
  // read for them; only an account the trie has no leaf for is read and
  // its link hash computed.
  // The keys in one scan of the table (GetKeys walks it twice and copies
  // every key).
  std::vector<Address> keys;
  if (const auto& store = accountStorage->accountStorage.GetDataStorage()) {
    keys.reserve(static_cast<size_t>(accountMPT.extmpt ? accountMPT.extmpt->GetCount() : 0));
    store->ScanAll([&keys](types::ByteView k, types::ByteView) -> Error {
      // Keys of any other length are not addresses and are skipped; copying a longer one would
      // overrun the array.
      if (k.size() == types::AddressSize) {
        Address a{};
        std::copy(k.begin(), k.end(), a.begin());
        keys.push_back(a);
      }
      return {};
    });
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<Address, Digest>> leaves;
  leaves.reserve(keys.size());
  if (accountMPT.extmpt)
    for (auto it = accountMPT.extmpt->Begin(); it.Next();)
      if (std::optional<Digest> h = it.GetHash()) leaves.emplace_back(it.GetKey(), *h);
  std::sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Both lists are sorted, so one forward pass pairs them. With keys A, B, D and leaves A, C, D: A
  // takes its leaf; B finds the cursor on C, so its account is read and hashed; D moves the cursor
  // past C and takes its leaf. Leaf C has no stored key and is not inserted.
  auto leaf = leaves.begin();
  for (const Address& k : keys) {
    while (leaf != leaves.end() && leaf->first < k) ++leaf;
    if (leaf != leaves.end() && leaf->first == k) {
      insert(k, leaf->second);
      continue;
    }
    auto [a, ok] = getRawAccount(k);
    if (!ok) {
      util::assert::Should(false, "Account key exists but body is unreadable");
      continue;
    }
    insert(k, getRawAccountHash(a));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Changes

AccountPtr Accounts::newAccount(const Address& addr) { return std::make_shared<Account>(addr); }

// The flag tells whether the account was already there. A new one exists only in memory until
// writeAccount is called with it.
std::pair<AccountPtr, bool> Accounts::createAccount(const Address& addr) {
  auto [a, ok] = getRawAccount(addr);
  if (ok) return {a, true};
  return {newAccount(addr), false};
}

Error Accounts::writeAccount(const AccountPtr& account) {
  if (types::TF_USE_STRING_ACCOUNT_KEY) debugAccounts[util::strfmt::Sprintf("%x", account->addr)] = account;
  accountCache.PutValue(ACCOUNT_CACHE_LIMIT, account->addr, account, true);
  // While an address waits for the trie flush, the held object must be the one written last, or
  // the flush would take an older state.
  if (accountMPT.lazyAddresses.count(account->addr)) accountMPT.lazyHeld[account->addr] = account;
  AccountPtr a = account;
  // The cache and the held object are already set at this point, so an error here speaks of the
  // storage alone.
  return accountStorage->accountStorage.Write(account->addr, a);
}

Error Accounts::updateAccount(const AccountPtr& account, RoundNum round) {
  // The trie comes first: if it cannot be reconciled, the record is not written.
  if (Error e = reconcileMPT(round, 0, {account->addr}, nullptr)) return e;
  return writeAccount(account);
}

void Accounts::setAccountAliveFlagAtRound(const AccountPtr& account, OnOffState state, RoundNum round) {
  // Changes below the consensus lock are dropped without a sign to the caller. With the lock at
  // 100, round 99 is ignored and 100 is taken; round 0 passes whatever the lock is.
  if (round != 0 && round < ledger->ConsensusLock()) return;
  if (state == AF_off && recvInfo) recvInfo->ResetConfirmedRoundIfFromOffRound(account->addr, round);
  account->aliveFlags.SetAtPos(state, round, false);
  if (holdChain) (void)holdChain->SetAccountAFHash(account->addr, state, round);
  // Cached snapshots may rest on the flags as they were. The account itself is not written here;
  // that is left to the caller.
  accountMPT.dbg_snapshotCache.Clear();
}

Error Accounts::disableAccount(const AccountPtr& account, RoundNum round) {
  setAccountAliveFlagAtRound(account, AF_off, round);
  // A failed write is remembered rather than returned, so that the receive info, the conflicting
  // transactions and the trie are still dealt with. The write error then takes precedence over the
  // trie's.
  Error first = writeAccount(account);
  if (recvInfo) {
    recvInfo->clearUnconfirmedLeadOfDisabledAccount(account->addr, round);
    recvInfo->deleteAccountMontInfos(account->addr);
  }
  ledger->ForgetConflictingTxs(account->addr);
  Error e = reconcileMPT(round, 0, {account->addr}, nullptr);
  return first ? first : e;
}

Error Accounts::removeAccountRecords(const Address& addr) {
  auto [a, ok] = getRawAccount(addr);
  if (!ok) return cerrors::New(cerrors::E_NoAccount);
  if (a->HasGuests())
    if (Error e = accountStorage->accountStorage.DelGuests(addr)) return e;
  // The local pointer keeps the account alive after both memory copies are dropped, as its height
  // list is still needed below. Both must go: a held object left behind would bring the account
  // back on the next look-up.
  accountCache.DelValue(addr);
  accountMPT.lazyHeld.erase(addr);
  // GetTopPos is asked only when there is a chunk to have a top.
  if (a->heightChunks.GetChunkCount() > 0) {
    const TxHeight top = a->heightChunks.GetTopPos();
    // The enumeration's own result is discarded, so the first failed delete is carried out through
    // err; returning it also stops the enumeration.
    Error err;
    (void)a->heightChunks.EnumRange(0, top, [&](TxHeight h) -> Error {
      if (Error e = accountStorage->txStorage.Del(addr, h)) err = e;
      return err;
    });
    if (err) return err;
  }
  if (Error e = accountStorage->txStorage.DelTxIndex(addr)) return e;
  // The record goes last, so an error in the steps before leaves an account that can still be
  // found.
  return accountStorage->accountStorage.Del(addr);
}

Error Accounts::removeAccount(const Address& addr, bool removeRecvList) {
  // Taken before the records go, because the class is still needed afterwards to drop a contract's
  // entry.
  auto [a, ok] = getRawAccount(addr);
  if (Error e = removeAccountRecords(addr)) return e;
  accountMPT.dbg_snapshotCache.Clear();
  util::clog::Printf(util::clog::CL_Ledger, 1, false, "N%02d removeAccountEvictInfo:%.2x\n", ledger->Tag(), addr);
  evictRecord.infos.erase(addr);
  if (ok && a->Class() == 2) ledger->RemoveContractEntry(*a);
  // With false, the receive info and the conflicting transactions are kept and just the account's
  // own data goes.
  if (removeRecvList) {
    if (recvInfo) {
      recvInfo->removeAccount(addr, false);
      recvInfo->deleteAccountMontInfos(addr);
    }
    ledger->ForgetConflictingTxs(addr);
  }
  return {};
}

void Accounts::DelAllAccounts() {
  std::vector<Address> keys;
  (void)accountStorage->accountStorage.GetKeys(keys);
  // The keys were copied beforehand, so deleting does not disturb a running scan. Single failures
  // are passed over, and the trie is then reset as a whole.
  for (const auto& k : keys) (void)removeAccount(k, true);
  store::NoteFailedWrite("accmpt", accountMPT.Reset(this));
}

// ---------------------------------------------------------------------------
// Retirement and revival

std::vector<types::TxKey> Accounts::collectRetireAccounts(const types::RetireChecker& checker) {
  std::vector<types::TxKey> out;
  // Room for one account in 50, merely a starting size: 5000 alive accounts reserve 100 places.
  out.reserve(static_cast<size_t>(getAliveCount(ledger->WorldRound()) / 50));
  const RoundNum now = ledger->WorldRound();
  const RoundNum validated = ledger->LatestValidatedRound();
  (void)_enumAccounts(false, false, now, [&](const AccountPtr& a) -> Error {
    TxPtr latest = a->getLatestTx(*accountStorage);
    // A closed account is listed at once, without the activity and balance tests.
    if (latest && latest->Type == types::TX_CLOSE_ACCOUNT) {
      out.push_back(types::TxKey{a->addr, a->getTxChainHeight()});
      return {};
    }
    RoundNum last = a->getLatestRoundOfActivity(*accountStorage);
    // A pending receive makes an otherwise idle account count as active now, so that it is not
    // judged by its old last round.
    if (last < validated && recvInfo && recvInfo->HasPendingRecvInfo(a->addr)) last = now;
    auto [retireable, lost] = checker.IsRetireable(a->addr, last);
    // Being idle is not enough: the latest balance must also be no more than the amount the
    // checker returns as lost.
    if (retireable && a->getLatestBalance(*accountStorage).Cmp(lost) <= 0)
      out.push_back(types::TxKey{a->addr, a->getTxChainHeight()});
    return {};
  });
  // The snapshot walk promises no order here; sorting makes the list independent of it.
  std::sort(out.begin(), out.end(), types::TxKeyLess);
  return out;
}

void Accounts::RetireAccounts(RoundNum round, const std::vector<RetireAccountInfo>& orders,
                              const std::function<void(const Address&)>& removeGuest) {
  for (const auto& o : orders) {
    if (round < o.RetireRound) continue;
    if (o.RetireShard == ledger->Shard()) {
      // An alive-flag event at or after the retire round leaves the account alone. With
      // RetireRound 50, a latest event at 49 lets it be disabled and one at 50 does not, so an
      // order given again after it took effect does not disable the account twice.
      if (AccountPtr a = getAccount(o.Addr); a && a->aliveFlags.GetLatestPos() < o.RetireRound) {
        store::NoteFailedWrite("acc", UpdateGuestHistory(a, round, true, false));
        (void)disableAccount(a, round);
        if (removeGuest) removeGuest(o.Addr);
      }
    }
    // Runs for every order that is due, whichever shard it names, and also when the account was
    // left alone.
    ledger->AddRetireAccountInfo(o, round, ledger->CalculateHomeShard(o.Addr));
  }
}

// Brings an account back as reviving, from its stored record if there is one, else from the given
// summary. The refusals come before any change to the account, so a blocked call leaves it as it
// was.
Result<AccountPtr> Accounts::ReviveAccount(const Address& addr, RoundNum round,
                                           const std::shared_ptr<SummaryInfo>& summary) {
  if (round != 0 && round < ledger->ConsensusLock()) return Error::Text("blocked to revive account by consensus lock");
  // While the shard count is below its goal, the shard next in line to split refuses revivals from
  // the validated add-shard round on. An add round of 1 or less does not block.
  if (auto add = ledger->ValidatedAddShardRound(round);
      add && *add > 1 && round >= *add && ledger->SplitShardCount() < ledger->GoalShardCount()) {
    Result<ShardNum> next = ledger->NextSplittingShard();
    if (next.ok() && *next == ledger->Shard()) return Error::Text("blocked to revive account by shard split");
  }
  auto [stored, ok] = getRawAccount(addr);
  // A stored account is judged by its own summary; the one passed in counts only when nothing is
  // stored.
  const SummaryInfo* s = ok ? stored->summary.get() : summary.get();
  if (s && s->UserInfo && ledger->IsAccountEvicted(s->UserInfo->TargetRepresentative, round))
    return Error::Text("blocked to revive account because representative was evict");
  AccountPtr a;
  if (ok) {
    // The new event must lie after the latest one: with the latest at 40, round 40 is refused and
    // 41 is accepted.
    if (stored->aliveFlags.GetEventCount() > 0 && stored->aliveFlags.GetLatestPos() >= round)
      return Error::Text("blocked to revive account by revive block round");
    a = stored;
  } else {
    a = newAccount(addr);
    a->roundHeight.Initialize();
    if (Error e = a->restoreSummaryInfo(summary)) return e;
  }
  a->aliveFlags.SetAtPos(AF_reviving, round, false);
  if (Error e = writeAccount(a)) return e;
  if (Error e = UpdateGuestHistory(a, round, false, true)) return e;
  // Noted only once the account and its host's guest history have been written.
  revivedAddress[addr] = round;
  return a;
}

void Accounts::EnumRevivedAddress(RoundNum round, const std::function<void(const Address&)>& cb) const {
  // An address revived in round 100 is reported up to round 105. ClearOldRevivedAddress uses the
  // exact opposite test and drops it from 106 on, so the two must be changed together.
  for (const auto& [a, r] : revivedAddress)
    if (static_cast<uint64_t>(r) + 5 >= round) cb(a);
}

void Accounts::ClearOldRevivedAddress(RoundNum round) {
  std::erase_if(revivedAddress, [round](const auto& kv) { return static_cast<uint64_t>(kv.second) + 5 < round; });
}

// Also tidies the table: a key whose account is not found, or is on again, is deleted instead of
// being reported. The keys are listed first, so deleting inside the loop is harmless to the walk.
void Accounts::EnumAFPendingAccounts(AFPendingAddrStorage& table,
                                     const std::function<void(const Address&, OnOffState)>& cb) {
  std::vector<Address> keys;
  if (table.GetKeys(keys)) return;
  for (const auto& k : keys) {
    AccountPtr a = getAccount(k);
    if (!a || a->aliveFlags.GetLatestV() == AF_on) {
      store::NoteFailedWrite("afpnd", table.Del(k));
      continue;
    }
    cb(k, a->aliveFlags.GetLatestV());
  }
}

// ---------------------------------------------------------------------------
// Reliable nodes and keys

bool Accounts::isReliableNodeHostAtPivotRound(const Address& addr, RoundNum pivotRound) {
  const Address* genesis = ledger->GenesisAddr();
  if (!types::TF_USE_RELIABLE_NODE || !genesis) return false;
  // The genesis address passes before the alive check, so it counts even when its account cannot
  // be found.
  if (addr == *genesis) return true;
  AccountPtr a = getAccountAtRound(addr, pivotRound);
  if (!a) return false;
  // An answer from the pivot summary settles the matter without a walk of the chain.
  if (auto r = ledger->PivotSummaryReliable(addr, pivotRound)) return *r;
  std::optional<TokenID> token;
  TokenID t{};
  std::copy(genesis->begin(), genesis->end(), t.begin());
  // The token id is the genesis address with some bytes replaced: last byte 0 becomes 4; last byte
  // 2 becomes 5, with byte 19 set to 1. For any other last byte no token is passed, and
  // isReliableNodeAtRound falls back on the summary's flag.
  if ((*genesis)[23] == 0) {
    t[23] = 4;
    token = t;
  } else if ((*genesis)[23] == 2) {
    t[19] = 1;
    t[23] = 5;
    token = t;
  }
  return a->isReliableNodeAtRound(token ? &*token : nullptr, pivotRound, *accountStorage);
}

std::pair<types::VPublicKey, Error> Accounts::GetAccountValidateKey_WithSplitOff(const Address& addr, RoundNum round) {
  // The raw look-up does no alive check, so an account that is off at the round can still give its
  // key.
  auto [a, ok] = getRawAccount(addr);
  if (!ok) return {types::VPublicKey{}, cerrors::New(cerrors::E_InvalidAccount)};
  types::VPublicKey k = a->getValidatePublicKey(round, *accountStorage).first;
  if (k == types::VPublicKey{}) return {types::VPublicKey{}, cerrors::New(cerrors::E_InvalidAccount)};
  return {k, Error()};
}

// The keys stand in the order of addrs, so hostIndex serves for both lists. A single address
// without a key fails the whole call. hostIndex is the first match, or -1 when host is null or not
// listed.
std::tuple<std::vector<types::VPublicKey>, int, Error> Accounts::FindVpkList(RoundNum round,
                                                                             const std::vector<Address>& addrs,
                                                                             const Address* host) {
  std::vector<types::VPublicKey> keys;
  int hostIndex = -1;
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto [k, err] = GetAccountValidateKey_WithSplitOff(addrs[i], round);
    if (err) return {{}, -1, err};
    keys.push_back(k);
    if (host && hostIndex < 0 && addrs[i] == *host) hostIndex = static_cast<int>(i);
  }
  return {keys, hostIndex, Error()};
}

// ---------------------------------------------------------------------------
// Guests

namespace {
// Up to six calling functions of the guest operation, farthest first.
__attribute__((noinline)) std::string guestPath() {
  std::vector<std::string> names;
  // The skip count of 2 relies on this function having a frame of its own, hence noinline: merged
  // into its caller, it would lose a real name from the path.
  for (const util::clog::StackFrame& f : util::clog::CallStack(2, 64)) {
    if (names.size() >= 6 || f.function.empty()) break;
    std::string n = debugFrameName(f.function);
    if (!n.empty()) names.push_back(std::move(n));
  }
  std::string out;
  // The names were gathered nearest first and are joined backwards: a, b, c gives "c > b > a".
  for (size_t i = names.size(); i-- > 0;) {
    out += names[i];
    if (i > 0) out += " > ";
  }
  return out;
}
}  // namespace

void Accounts::PrintGuestHistory(const Address& host, const Address& guest, RoundNum round, OnOffState state) {
  if (!types::TF_DEBUG_NEW_EVICT_CHECK) return;
  util::clog::Printf(util::clog::CL_Ledger, 1, false, "N%d#%02d ghpr %s - host:%v, guest:%v, round:%v, state:%v\n",
                     ledger->Tag(), ledger->Shard(), guestPath(), util::strfmt::Sprintf("%x", host),
                     util::strfmt::Sprintf("%x", guest), round, static_cast<int>(state));
}

void Accounts::PrintGuestHistoryAll(const AccountPtr& host, const std::string& label) {
  if (!types::TF_DEBUG_NEW_EVICT_CHECK || !host || !host->guestsHolder) return;
  const std::string path = guestPath();
  for (const auto& g : host->guestsHolder->guests)
    util::clog::Printf(util::clog::CL_Ledger, 1, false, "N%d#%02d ghpr %s %s - host:%v, guest:%v\n", ledger->Tag(),
                       ledger->Shard(), path, label, util::strfmt::Sprintf("%x", host->addr),
                       util::strfmt::Sprintf("%x", g.addr));
}

// Records that a guest goes on or off at its host from a round, creating the holder and the
// guest's history as needed, then writes the host and marks it for the trie.
Error Accounts::insertGuestHistoryRecord(const AccountPtr& host, const Address& guest, RoundNum round,
                                         OnOffState state) {
  // An account that represents itself is not kept as its own guest.
  if (guest == host->addr) return {};
  Result<GuestsHolderPtr> h = host->GetGuestHolder(*accountStorage);
  if (!h.ok()) return h.error();
  if (!*h) host->MakeGuestHolder();
  GuestsHolder& holder = *host->guestsHolder;
  AliveFlags* hist = holder.Lookup(guest);
  if (!hist) {
    holder.Update(guest, AliveFlags{});
    // Looked up again because the history is held inside the holder, and the earlier pointer was
    // null.
    hist = holder.Lookup(guest);
  }
  auto [i, ev] = hist->GetEventAtPos(round, false);
  (void)i;
  // The state already holds at this round, so nothing is written and the trie is not marked.
  if (ev && ev->On == state) return {};
  PrintGuestHistory(host->addr, guest, round, state);
  hist->SetAtPos(state, round, true);
  // Hashes cached for later rounds were computed from the old history.
  holder.DelHashCacheAfter(round);
  const bool empty = hist->GetEventCount() == 0;
  host->needWriteGuests = true;
  // Called without writing, since the host is written just below. The call may drop the holder, so
  // holder and hist must not be used after it.
  if (empty) {
    AliveFlags none;
    if (Error e = delUnnecessaryGuest(host, guest, &none, false)) return e;
  }
  if (Error e = writeAccount(host)) return e;
  return AddLazyAddress(host->addr);
}

Error Accounts::UpdateGuestHistory(const AccountPtr& guest, RoundNum round, bool updateOld, bool updateNew) {
  if (!guest->IsUser()) return {};
  std::optional<Address> oldRepr, newRepr;
  if (updateOld) oldRepr = guest->getTargetRepresentativeWithTx(round, *accountStorage).first;
  // The new representative is asked for at round + 1 and the old one at round, which sets the two
  // sides of a change at `round` apart.
  if (updateNew) newRepr = guest->getTargetRepresentativeWithTx(round + 1, *accountStorage).first;
  if (oldRepr && newRepr && *oldRepr == *newRepr) {
    util::assert::Should(false, "oldRepr == newRepr ?");
    return {};
  }
  // Leaves the old host before joining the new one. A host that is not stored is skipped without
  // an error.
  if (oldRepr)
    if (auto [h, ok] = getRawAccount(*oldRepr); ok)
      if (Error e = insertGuestHistoryRecord(h, guest->addr, round, AF_off)) return e;
  if (newRepr)
    if (auto [h, ok] = getRawAccount(*newRepr); ok)
      if (Error e = insertGuestHistoryRecord(h, guest->addr, round, AF_on)) return e;
  return {};
}

Error Accounts::rewindGuestHistory(const Address& hostAddr, const Address& guest, RoundNum round) {
  auto [host, ok] = getRawAccount(hostAddr);
  if (!ok) return {};
  Result<GuestsHolderPtr> h = host->GetGuestHolder(*accountStorage);
  if (!h.ok()) return h.error();
  if (!*h) host->MakeGuestHolder();
  GuestsHolder& holder = *host->guestsHolder;
  AliveFlags* hist = holder.Lookup(guest);
  // With nothing at or after the round there is nothing to undo, and the host is not rewritten.
  if (!hist || hist->GetEventCount() == 0 || hist->GetLatestPos() < round) return {};
  PrintGuestHistoryAll(host, "rewind before");
  // With events at 10, 20 and 30, rewinding to 20 leaves the one at 10. A guest left without
  // events is removed, and a host left without guests loses its holder.
  hist->CutFrom(round);
  if (hist->GetEventCount() == 0) holder.Del(guest);
  if (holder.GetCount() == 0)
    host->RestoreGuests(nullptr, 0);
  else
    holder.DelHashCacheAfter(round);
  host->needWriteGuests = true;
  if (Error e = writeAccount(host)) return e;
  return AddLazyAddress(host->addr);
}

// Undoes in the hosts' guest histories what a transaction did there. The transaction type decides
// which hosts are touched; one that names no representative for this guest touches none.
Error Accounts::RewindGuestHistory(const AccountPtr& guest, const TxPtr& tx) {
  if (!guest->IsUser() || !tx) return {};
  const Address* named = types::GetRepresentativeFromTx(guest->addr, tx.get());
  if (!named) return {};
  const RoundNum round = tx->Round;
  auto currentRepr = [&]() -> std::optional<Address> {
    Address a = guest->getTargetRepresentativeWithTx(round, *accountStorage).first;
    if (a == Address{}) return std::nullopt;
    return a;
  };
  switch (tx->Type) {
    case types::TX_OPEN_ACCOUNT:
      return rewindGuestHistory(*named, guest->addr, round);
    case types::TX_BECOME_HOST:
      if (auto r = currentRepr()) return rewindGuestHistory(*r, guest->addr, round);
      return {};
    case types::TX_BECOME_GUEST: {
      // Changing host touches two histories: that of the host the transaction names and that of
      // the representative the guest's chain gives at the same round.
      if (Error e = rewindGuestHistory(*named, guest->addr, round)) return e;
      if (auto r = currentRepr()) return rewindGuestHistory(*r, guest->addr, round);
      return {};
    }
    default:
      return {};
  }
}

Error Accounts::delUnnecessaryGuest(const AccountPtr& host, const Address& guest, const AliveFlags* history,
                                    bool write) {
  // A null history means remove regardless; a history that still has events keeps the guest.
  if (history && history->GetEventCount() > 0) return {};
  Result<GuestsHolderPtr> h = host->GetGuestHolder(*accountStorage);
  if (!h.ok()) return h.error();
  host->needWriteGuests = true;
  PrintGuestHistoryAll(host, "remove before");
  if (*h) (*h)->Del(guest);
  if (!host->guestsHolder || host->guestsHolder->GetCount() == 0) host->RestoreGuests(nullptr, 0);
  // With write false the host is changed in memory only, and the caller has to write it and mark
  // it for the trie.
  if (write) {
    if (Error e = writeAccount(host)) return e;
    return AddLazyAddress(host->addr);
  }
  return {};
}

std::pair<bool, Error> Accounts::PruneGuests(const AccountPtr& host, RoundNum p, bool write) {
  if (!host->guestsHolder) return {false, Error()};
  Result<GuestsHolderPtr> h = host->GetGuestHolder(*accountStorage);
  if (!h.ok()) return {false, h.error()};
  bool updated = false;
  // The addresses are copied because guests may be removed from the list during the loop.
  std::vector<Address> visit;
  for (const auto& g : (*h)->guests) visit.push_back(g.addr);
  for (const auto& addr : visit) {
    // Removing the last guest drops the holder, so it is tested anew on every pass.
    if (!host->guestsHolder) break;
    AliveFlags* hist = host->guestsHolder->Lookup(addr);
    if (!hist) continue;
    auto [i, ev] = hist->GetEventAtPos(p - 1, false);
    if (!ev || i <= 0) continue;
    // Keeps what is in force at p - 1 and cuts what came before. Take on at 10, off at 20, on at
    // 30: with p 35 the cut is before 30 and that event stays; with p 25 the off event at 20 goes
    // too, as having no event says the same, and on at 30 stays.
    const bool dropped = ev->On != AF_off ? hist->CutBefore(ev->Pos) : hist->CutBefore(ev->Pos + 1);
    if (!dropped) continue;
    updated = true;
    if (hist->GetEventCount() == 0) {
      AliveFlags none;
      if (Error e = delUnnecessaryGuest(host, addr, &none, write)) return {updated, e};
    }
  }
  return {updated, Error()};
}

std::vector<Address> Accounts::GetAllGuestsAtRound(const Address& repr, RoundNum round) {
  std::vector<Address> out;
  auto [host, ok] = getRawAccount(repr);
  if (!ok) return out;
  Result<GuestsHolderPtr> h = host->GetGuestHolder(*accountStorage);
  if (!h.ok() || !*h) return out;
  for (const auto& g : (*h)->guests) {
    if (g.history.GetEventCount() == 0) util::assert::Should(false, "empty history");
    // Lists guests whose history is on at this round, so guests that have since left, or join
    // later, are judged by the round asked for.
    if (g.history.GetAtPos(round) == AF_on) out.push_back(g.addr);
  }
  return out;
}

std::pair<std::vector<Guest>, bool> Accounts::GetGuestsOf(const Address& hostAddr) {
  auto [host, ok] = getRawAccount(hostAddr);
  // False stands for an unknown host, one without guests and a holder that cannot be read alike.
  // On success the caller gets a copy of the list.
  if (!ok || !host->HasGuests()) return {{}, false};
  Result<GuestsHolderPtr> h = host->GetGuestHolder(*accountStorage);
  if (!h.ok() || !*h) return {{}, false};
  return {(*h)->guests, true};
}

Result<GuestsHolderPtr> Accounts::GetGuestsHolder(const Address& addr) {
  auto [a, ok] = getRawAccount(addr);
  if (!ok) return cerrors::New(cerrors::E_InvalidAccount);
  // The result can be good and still hold a null holder when the account has no guests, so callers
  // test both.
  return a->GetGuestHolder(*accountStorage);
}

}  // namespace qc::ledger::account
