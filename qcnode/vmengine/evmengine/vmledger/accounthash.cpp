// Values computed over one account's chain: the link hash at a round (the
// leaf of the accounts snapshot) and its proof step, processed-transaction
// counts, balances, state hash and code at a round, summaries and the
// contract state searches.
#include <algorithm>
#include <array>

#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/account.h"
#include "vmengine/evmengine/vmledger/storage.h"

namespace qc::vmengine::evmengine::vmledger {


namespace {

Digest sumOf(const Digest& a, const Digest& b) { return types::GetSumDigest({a.Byte(), b.Byte()}); }

// The address bytes go to the front of the digest and the rest stays zero, which makes an address
// usable as an operand of sumOf.
Digest addressHash(const Address& a) {
  Digest d{};
  std::copy(a.begin(), a.end(), d.begin());
  return d;
}

const Error& errSummaryPrunedOut() {
  static const Error e = Error::Text("summaryHash is pruned out");
  return e;
}

}  // namespace

// The bytes are laid out by hand, highest first, so the hash is the same on any host. Pos 258 with
// On 1 is hashed as 0, 0, 1, 2, 1.
Digest CalculateAliveFlagHash(const AliveEvent& ev) {
  std::array<uint8_t, 5> b{static_cast<uint8_t>(ev.Pos >> 24), static_cast<uint8_t>(ev.Pos >> 16),
                           static_cast<uint8_t>(ev.Pos >> 8), static_cast<uint8_t>(ev.Pos), ev.On};
  return types::GetDigest(b);
}

Digest VmAccount::calculateAliveflagHash(RoundNum round) const {
  // A flag counts from the round after it was set, hence round - 1. The event is dereferenced
  // unchecked, so one must exist there; both callers below return early when the account is not
  // alive.
  return CalculateAliveFlagHash(*aliveFlags.GetEventAtPos(round - 1, true).second);
}

// A summary of round 100 set at round 110 gives the blank digest at 99, PrevHash from 100 to 109
// and its own hash from 110. PrevHash keeps the leaves of the rounds in between as they were
// hashed before the summary was made.
Digest VmAccount::calculateSummaryHash(RoundNum round) const {
  if (!summary || round < summary->Round) return types::BlankDigest;
  if (round >= summary->SetRound) return summaryHash;
  // round is already at least summary->Round here, so this holds whenever that round is 5 or more.
  // Below 5 the subtraction wraps to a huge unsigned value and the result is blank.
  if (round >= static_cast<RoundNum>(summary->Round - 5)) return summary->PrevHash;
  return types::BlankDigest;
}

Digest VmAccount::getTxChainHash(RoundNum round, VmAccountsStorage* storage) {
  VmTxPtr tx = findTxAtRound(round, storage);
  // A record the summary already covers is passed over in favour of the summary's TxLink, so
  // ledgers that pruned and ledgers that did not agree on the hash.
  if (tx && (!summary || tx->Height() >= summary->Height)) return vmtypes::CalculateVmTxLinkHash(tx);
  return summary ? summary->TxLink : types::BlankDigest;
}

Digest VmAccount::calculateLinkHash(RoundNum round, VmAccountsStorage* storage) {
  if (!isAliveAt(round, storage)) return types::BlankDigest;
  // The nesting is address with (flag, summary), then the chain hash on the right.
  // generateProofFromTxChainHash rebuilds the same left part, so the two must change together.
  const Digest s = sumOf(addressHash(addr), sumOf(calculateAliveflagHash(round), calculateSummaryHash(round)));
  return sumOf(s, getTxChainHash(round, storage));
}

Result<MerkleProof> VmAccount::generateProofFromTxChainHash(MerkleProof proof, RoundNum round, VmAccountsStorage* storage) {
  if (!isAliveAt(round, storage)) return util::cerrors::New(util::cerrors::E_NoAccount);
  // These are the rounds for which calculateSummaryHash has a blank instead of the hash once used,
  // so a proof built on it would be worthless.
  if (summary && round >= summary->Round && round < summary->SetRound &&
      round < static_cast<RoundNum>(summary->Round - 5))
    return errSummaryPrunedOut();
  const Digest s = sumOf(addressHash(addr), sumOf(calculateAliveflagHash(round), calculateSummaryHash(round)));
  // Extends a proof that ends in the chain hash by the one step that leads to the account's leaf.
  proof.AddHash(1, s);
  return proof;
}

int32_t VmAccount::calculateProcessedTxCount(RoundNum from, RoundNum to, VmAccountsStorage* storage) {
  // The result is a flat list of start and end rounds, read two at a time below. The records of a
  // stretch are the chain height at its end minus that at its start.
  const std::vector<RoundNum> ranges =
      aliveFlags.GetRangeIntersection(from, to, [](const AliveEvent& e) { return afev_isAlive(e); });
  int32_t sum = 0;
  for (size_t i = 0; i + 1 < ranges.size(); i += 2) {
    auto [hs, ts, es] = getRoundTxHeight(ranges[i], false, storage);
    auto [he, te, ee] = getRoundTxHeight(ranges[i + 1], false, storage);
    (void)ts, (void)te;
    // A failed lookup at either end makes the whole count 0, including stretches already summed.
    if (es || ee) return 0;
    sum += he - hs;
  }
  return sum;
}

bool VmAccount::hasActivityBetweenRounds(RoundNum baseRound, RoundNum round, VmAccountsStorage* storage) {
  auto [h1, t1, e1] = getRoundTxHeight(baseRound, false, storage);
  (void)t1;
  // -1 stands for no record found before the round, which keeps it apart from real heights.
  // Activity then means that the two heights differ.
  if (e1) h1 = -1;
  TxHeight h2 = getTxChainHeight();
  if (round != 0xFFFFFFFFu) {
    auto [h, t2, e2] = getRoundTxHeight(round, false, storage);
    (void)t2;
    h2 = e2 ? -1 : h;
  }
  return h1 != h2;
}

Currency VmAccount::getBalanceFrom(const VmTxPtr& tx, VmAccountsStorage* storage) {
  if (!tx) return Currency();
  // Not all records carry a balance, so the walk goes down to the nearest one that does. If it
  // runs out, the summary's balance stands for the records below.
  for (VmTxPtr t = tx; t; t = getPrevTx(t, storage)) {
    auto [found, bal] = vmtypes::GetBalanceFromVmTx(t.get());
    if (found) return bal;
  }
  return summary ? summary->Balance : Currency();
}

Currency VmAccount::getLatestBalance(VmAccountsStorage* storage) {
  VmTxPtr latest = getLatestTx(storage);
  // With no record but a summary, getBalanceFrom would answer a null record with an empty amount,
  // so the summary is asked directly.
  if (latest || !summary) return getBalanceFrom(latest, storage);
  return summary->Balance;
}

Currency VmAccount::getBalance(RoundNum round, VmAccountsStorage* storage) {
  if (summary && summary->Round == round) return summary->Balance;
  if (VmTxPtr tx = findTxAtRound(round, storage)) return getBalanceFrom(tx, storage);
  if (summary && round >= summary->Round) return summary->Balance;
  return Currency();
}

Result<Digest> VmAccount::getVMStateHash(RoundNum round, VmAccountsStorage* storage) {
  // The state at a round is that of the nearest earlier record that carries a state hash. The
  // summary steps in when the walk finds none, but only for rounds from its own on.
  for (VmTxPtr t = findTxAtRound(round, storage); t; t = getPrevTx(t, storage))
    if (auto h = vmtypes::GetContractStateHashFromVmTx(t.get())) return *h;
  if (summary && round >= summary->Round) return summary->VMStateHash;
  return Error::Text("no stateHash");
}

Result<ContractCode> VmAccount::getContractCode(RoundNum round, VmAccountsStorage* storage) {
  // The summary comes first because pruning may have removed record 0, the one other place the
  // code is read from.
  if (summary && summary->Round <= round) return ContractCode{summary->SysType, summary->BakedCode};
  auto [tx, err] = getTx(0, storage);
  if (err || !tx) return util::cerrors::New(util::cerrors::E_NoContractAccount);
  const auto* open = dynamic_cast<const vmtypes::VmTxActivateOpenContract*>(tx.get());
  if (!open) return util::cerrors::New(util::cerrors::E_NoContractInfo);
  return ContractCode{open->SysType, open->BakedCode};
}

Error VmAccount::restoreSummaryInfo(VmSummaryPtr s) {
  if (!s) {
    summary.reset();
    summaryHash = types::BlankDigest;
    return {};
  }
  if (summary) {
    // Both refusals come before anything is assigned, so the old summary survives them. The same
    // round with the same TxLink is accepted and replaces it.
    if (s->Round < summary->Round) return Error::Text("vmSummary is too old");
    if (s->Round == summary->Round && s->TxLink != summary->TxLink) return Error::Text("conflicting vmSummary");
  }
  // The hash is taken before the move, which leaves s empty.
  summaryHash = s->CalculateHash();
  summary = std::move(s);
  return {};
}

Result<VmSummaryPtr> makeVmSummaryInfo(VmAccount& a, RoundNum round, RoundNum setRound, const Digest& prevHash,
                                       VmAccountsStorage* storage) {
  // The error is not needed: a null tx already says that no record was found, and the previous
  // summary may then supply it if its height matches.
  auto [h, tx, err] = a.getRoundTxHeight(round, true, storage);
  (void)err;
  auto s = std::make_shared<VmSummaryInfo>();
  if (tx) {
    s->TxLink = vmtypes::CalculateVmTxLinkHash(tx);
    s->Tx = tx;
    s->MarkTxLinkChecked();
  } else if (a.summary && a.summary->Height == h) {
    s->TxLink = a.summary->TxLink;
    s->Tx = a.summary->Tx;
  }
  // A summary without its record would not read back: refuse to make one.
  if (!s->Tx || s->TxLink == types::BlankDigest) {
    util::assert::Should(false, "invalid txLink");
    return ErrSummaryWithoutTx;
  }
  s->Round = round;
  s->Height = h;
  // These lookups still see the account's previous summary, so they must run before
  // prepareSummaryInfo replaces it.
  s->Balance = a.getBalance(round, storage);
  s->TokenBalances = a.getOrderedTokenList(round, storage);
  // Code and state hash are optional: when a lookup fails, the fields keep their defaults and the
  // summary is still made.
  if (auto code = a.getContractCode(round, storage); code.ok()) {
    s->SysType = code->SysType;
    s->BakedCode = code->BakedCode;
  }
  if (auto sh = a.getVMStateHash(round, storage); sh.ok()) s->VMStateHash = *sh;
  s->SetRound = setRound;
  s->PrevHash = prevHash;
  return VmSummaryPtr(std::move(s));
}

Result<VmSummaryPtr> prepareSummaryInfo(VmAccount& a, RoundNum round, RoundNum setRound, VmAccountsStorage* storage) {
  // A newer summary gives success with a null pointer, so callers must test the pointer as well as
  // ok().
  if (a.summary && a.summary->Round > round) return VmSummaryPtr();
  if (a.summary && a.summary->Round == round) return a.summary;
  // The current summaryHash becomes the new PrevHash, so it has to be passed on before the lines
  // below overwrite it. A failure returns with the account's summary unchanged.
  Result<VmSummaryPtr> s = makeVmSummaryInfo(a, round, setRound, a.summaryHash, storage);
  if (!s.ok()) return s.error();
  a.summaryHash = (*s)->CalculateHash();
  a.summary = *s;
  return s;
}

std::pair<VmTxPtr, std::optional<Digest>> searchContractStateDataKeyTxFromHeight(VmAccount& a, TxHeight height,
                                                                                 VmAccountsStorage* storage) {
  // An empty chain makes the callers pass n - 1 = -1, which ends here. Otherwise the record
  // returned is the nearest one at or below height that carries a state hash.
  if (!a.addr.IsContractAddress() || height < 0) return {nullptr, std::nullopt};
  for (VmTxPtr t = a.getTx(height, storage).first; t; t = a.getPrevTx(t, storage))
    if (auto h = vmtypes::GetContractStateHashFromVmTx(t.get())) return {t, h};
  return {nullptr, std::nullopt};
}

namespace {

// Lower-bound search over [0, n) for the first height whose state is missing
// (a height without a record counts as present); the highest present height
// probed and the lowest missing one, with their hashes.
VmAccount::MissingStateSearch searchMissing(VmAccount& a, TxHeight n, VmAccountsStorage* storage,
                                            const CheckStateExistFn& checkExist) {
  VmAccount::MissingStateSearch r;
  // n, one past the top, means nothing missing was found. The halving relies on present states
  // lying below missing ones. With n = 8 and states up to height 4 it probes 4 (present), 6 and 5
  // (missing) and ends with 4 and 5.
  r.heightFrom = n;
  TxHeight lo = 0, hi = n;
  while (lo < hi) {
    const TxHeight mid = lo + (hi - lo) / 2;
    auto [tx, hash] = searchContractStateDataKeyTxFromHeight(a, mid, storage);
    // The check gets the height of the record that set the state, which may be lower than mid,
    // while the result reports mid.
    const bool missing = tx && hash && !checkExist(a.addr, tx->Height(), *hash);
    if (missing) {
      hi = mid;
      if (mid < r.heightFrom) {
        r.heightFrom = mid;
        r.hashFrom = hash;
      }
    } else {
      lo = mid + 1;
      if (tx && hash && mid > r.heightLatestExist) {
        r.heightLatestExist = mid;
        r.hashExist = hash;
      }
    }
  }
  return r;
}

}  // namespace

std::pair<TxHeight, std::optional<Digest>> VmAccount::searchContractLatestExistingStateDataKey(
    VmAccountsStorage* storage, const CheckStateExistFn& checkExist) {
  if (!addr.IsContractAddress()) return {-1, std::nullopt};
  const TxHeight n = getTxChainHeight();
  auto [top, hash] = searchContractStateDataKeyTxFromHeight(*this, n - 1, storage);
  if (!top) return {-1, std::nullopt};
  // When the newest state is there the search is skipped, and the height returned is that of the
  // record holding it.
  if (hash && checkExist(addr, top->Height(), *hash)) return {top->Height(), hash};
  MissingStateSearch r = searchMissing(*this, n, storage, checkExist);
  return {r.heightLatestExist, r.hashExist};
}

VmAccount::MissingStateSearch VmAccount::searchContractFirstMissingStateDataKey(VmAccountsStorage* storage,
                                                                                const CheckStateExistFn& checkExist) {
  MissingStateSearch none;
  if (!addr.IsContractAddress()) return none;
  const TxHeight n = getTxChainHeight();
  auto [top, hash] = searchContractStateDataKeyTxFromHeight(*this, n - 1, storage);
  // An existing newest state is taken to mean that nothing is missing, so the default result is
  // returned without probing lower heights.
  if (!top || (hash && checkExist(addr, top->Height(), *hash))) return none;
  return searchMissing(*this, n, storage, checkExist);
}

}  // namespace qc::vmengine::evmengine::vmledger
