/*
 * Writes, reads, hashes and compares the outcome records of contract calls, and builds them from
 * the engine's plain lists. VtxBuilder first puts the contract's own change at the front of its
 * transfers, then Build gathers the token ids into one sorted table and replaces ids by positions
 * in it. The written forms share one writer style, and the hashes digest a form from a temporary
 * buffer. Questions about receivers and totals depend on AccessType, because a blank target stands
 * for the contract itself only under write access. The wrapper records and engine blocks at the
 * end follow the same write and read pattern.
 */
#include "types/tx/vmtxstate.h"

#include <algorithm>

#include "util/cerrors/cerrors.h"

namespace qc::types::inline tx {

namespace cerrors = util::cerrors;

// Tokens holds table positions rather than ids, so the answer means something only when both sides
// use the same TokenIdTable. VmTxState::Equal compares the tables as well.
bool TransferInfo::Equal(const TransferInfo& o) const {
  return Target == o.Target && Amount.Equal(o.Amount) && Tokens.Equal(o.Tokens);
}

// Order counts: the same transfers in another sequence are different. The size check also keeps
// b[i] in range.
bool IsSameTransferInfos(const std::vector<TransferInfo>& a, const std::vector<TransferInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i].Equal(b[i])) return false;
  return true;
}

// The field order is the wire order and Read repeats it, so the two must change together.
// TokenIdTable comes after the balance and return lists that point into it. Leaving ExecIndex out
// means a state keeps its hash whatever position it is given.
Error VmTxState::WriteForHash(Writer& w) const {
  if (Error err = BinaryWrites(w, RefLink, RefTxRound, RefTimeoutLimit, VmRound, AccessType, Height, VMStateHash,
                               Balance, TokenBalances, NewTokens, RetFuel, RetAmount, RetTokens, Result, Error_))
    return err;
  if (Error err = BinaryWriteFlatSlice(w, TokenIdTable)) return err;
  return BinaryWriteSlice(w, Transfers, IWriteFn);
}

Error VmTxState::Write(Writer& w) const {
  if (Error err = WriteForHash(w)) return err;
  return BinaryWrites(w, ExecIndex);
}

// Balances enter this form according to the access type. A write puts in the contract's change
// instead of its balance: going from 100 to 160 or from 500 to 560 writes 60 in both cases. A read
// puts in the balances themselves, and with no access neither is written.
Error VmTxState::WriteForPreviewHash(Writer& w) const {
  if (Error err = BinaryWrites(w, RefLink, RefTxRound, RefTimeoutLimit, AccessType, NewTokens, RetFuel, RetAmount,
                               RetTokens, Result, Error_))
    return err;
  if (Error err = BinaryWriteFlatSlice(w, TokenIdTable)) return err;
  if (AccessType == AccessType_Write) {
    // The blank address finds the entry that AddIncAmountInfoToSelf puts first. Without such an
    // entry a zero amount and an empty list are written, so the form keeps its shape.
    const Address blank{};
    if (Error err = BinaryWrites(w, GetReceivedAmountTo(blank), GetReceivedTokenAmountsTo(blank))) return err;
  } else if (AccessType == AccessType_Read) {
    if (Error err = BinaryWrites(w, Balance, TokenBalances)) return err;
  }
  return BinaryWriteSlice(w, Transfers, IWriteFn);
}

Error VmTxState::Read(ByteReader& r) {
  if (Error err = BinaryReads(r, RefLink, RefTxRound, RefTimeoutLimit, VmRound, AccessType, Height, VMStateHash,
                              Balance, TokenBalances, NewTokens, RetFuel, RetAmount, RetTokens, Result, Error_))
    return err;
  if (Error err = BinaryReadFlatSlice(r, TokenIdTable)) return err;
  // The minimum size lets a count be checked against the bytes left, so it must not exceed the
  // true smallest transfer or valid input is refused.
  if (Error err = BinaryReadSlice(r, Transfers, TransferInfoMinSize, IReadFn)) return err;
  return BinaryReads(r, ExecIndex);
}

namespace {
// Both hashes run through here and differ only in the form that the callable writes.
template <class F>
qc::Result<Digest> hashOf(F&& write) {
  Buffer b(256);
  if (Error err = write(b)) return err;
  return GetDigest(b.View());
}
}  // namespace

qc::Result<Digest> VmTxState::CalculateHash() const {
  return hashOf([&](Writer& w) { return WriteForHash(w); });
}

qc::Result<Digest> VmTxState::CalculatePreviewHash() const {
  return hashOf([&](Writer& w) { return WriteForPreviewHash(w); });
}

// This is not equality of written bytes: VmRound and RetAmount take no part, while ExecIndex does,
// although the hash form omits it. Transfers must match in order.
bool VmTxState::Equal(const VmTxState& o) const {
  if (this == &o) return true;
  return RefLink == o.RefLink && RefTxRound == o.RefTxRound && RefTimeoutLimit == o.RefTimeoutLimit &&
         TokenIdTable == o.TokenIdTable && AccessType == o.AccessType && Height == o.Height &&
         VMStateHash == o.VMStateHash && Balance.Equal(o.Balance) && TokenBalances.Equal(o.TokenBalances) &&
         NewTokens.Equal(o.NewTokens) && IsSameTransferInfos(Transfers, o.Transfers) && RetFuel.Equal(o.RetFuel) &&
         RetTokens.Equal(o.RetTokens) && Result == o.Result && Error_ == o.Error_ && ExecIndex == o.ExecIndex;
}

// Position matters as well as the blank target, since the builder keeps the own change at index 0.
bool VmTxState::isSelfChange(size_t i) const {
  return i == 0 && AccessType == AccessType_Write && !Transfers.empty() && Transfers[0].Target.IsBlank();
}

// The caller is answered from RetAmount before the transfers are looked at. For others the first
// matching transfer decides and amounts are not summed; an address with no match gets zero.
Currency VmTxState::GetReceivedAmountTo(const Address& addr) const {
  if (IsCaller(addr)) return RetAmount;
  for (const auto& t : Transfers)
    if (t.Target == addr) return t.Amount;
  return Currency();
}

// Follows the same order as GetReceivedAmountTo. The returned indexes refer to this state's
// TokenIdTable and need it to be turned into ids.
IndexedTokenValues VmTxState::GetReceivedTokenAmountsTo(const Address& addr) const {
  if (IsCaller(addr)) return RetTokens;
  for (const auto& t : Transfers)
    if (t.Target == addr) return t.Tokens;
  return {};
}

bool VmTxState::IsTransferTarget(const Address& addr) const {
  for (size_t i = 0; i < Transfers.size(); ++i) {
    if (isSelfChange(i)) continue;
    if (Transfers[i].Target == addr) return true;
  }
  return false;
}

// The caller comes first, even if nothing was returned to it. An address named by several
// transfers appears once for each.
std::vector<Address> VmTxState::GetReceivers() const {
  std::vector<Address> out;
  out.reserve(Transfers.size() + 1);
  out.push_back(RefLink.RefAddr);
  for (size_t i = 0; i < Transfers.size(); ++i)
    if (!isSelfChange(i)) out.push_back(Transfers[i].Target);
  return out;
}

Currency VmTxState::CalculateTotalBalance() const {
  Currency sum = Balance;
  for (const auto& t : Transfers) {
    // The own change is already contained in Balance, so adding it would count it twice. With
    // Balance 100, an own change of 10, a transfer of 1 and RetAmount 3, the total is 104.
    if (AccessType == AccessType_Write && t.Target.IsBlank()) continue;
    sum.Add_Set(t.Amount);
  }
  return sum.Add(RetAmount);
}

// Indexes are turned back into ids through TokenIdTable, so the result stands without this state.
// Blank targets are passed over under write access for the same reason as in
// CalculateTotalBalance; NewTokens is not added.
TokenValues VmTxState::CalculateTotalTokenBalances() const {
  TokenValues sum = TokenBalances.ToTokenValues(TokenIdTable);
  for (const auto& t : Transfers) {
    if (AccessType == AccessType_Write && t.Target.IsBlank()) continue;
    sum = AddTokenValuesWithIndexedTokenValues(sum, t.Tokens, TokenIdTable);
  }
  return AddTokenValuesWithIndexedTokenValues(sum, RetTokens, TokenIdTable);
}

// Needs Balance and TokenBalances to hold their final values, since the change is their difference
// from the previous ones. A second call replaces the first entry: with Balance 100, a previous 40
// records 60, and a later call with 90 leaves 10.
void VtxBuilder::AddIncAmountInfoToSelf(const Currency& prevBalance, const TokenValues& prevTokenBalances) {
  if (AccessType != AccessType_Write) return;
  BuilderTransferInfo self;
  self.Amount = Balance.Sub(prevBalance);
  self.Tokens = SubTokenValues(TokenBalances, prevTokenBalances, false).first;
  // A blank first target is an own change from an earlier call. A first entry with a real target
  // must survive, so the new one goes in front of it, where isSelfChange looks.
  if (!Transfers.empty() && Transfers[0].Target.IsBlank())
    Transfers[0] = std::move(self);
  else
    Transfers.insert(Transfers.begin(), std::move(self));
}

// Works in two passes: collect every token id used, then rewrite each list against the finished
// table. Ids 3, 1, 3, 2 give the table 1, 2, 3, and an entry for token 3 gets index 2. The builder
// is left unchanged.
std::shared_ptr<VmTxState> VtxBuilder::Build(TxHeight height) const {
  std::vector<TokenID> ids;
  auto collect = [&](const TokenValues& l) {
    for (const auto& e : l) ids.push_back(e.TokenID);
  };
  collect(TokenBalances);
  collect(NewTokens);
  for (const auto& t : Transfers) collect(t.Tokens);
  collect(RetTokens);
  std::sort(ids.begin(), ids.end(), TokenIDLess);
  // unique drops only neighbouring duplicates, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  auto s = std::make_shared<VmTxState>();
  s->RefLink = RefLink;
  s->RefTxRound = RefTxRound;
  s->RefTimeoutLimit = RefTimeoutLimit;
  s->VmRound = VmRound;
  s->AccessType = AccessType;
  s->VMStateHash = VMStateHash;
  s->Balance = Balance;
  s->RetFuel = RetFuel;
  s->RetAmount = RetAmount;
  s->Result = Result;
  s->Error_ = Error_;
  s->ExecIndex = 0;
  s->Height = height;
  auto index = [&](const TokenValues& l) {
    IndexedTokenValues out;
    out.reserve(l.size());
    for (const auto& e : l) {
      // The search assumes the id is in the table. Any list indexed here must therefore also be
      // collected above, or the position found would belong to another token or lie past the end.
      auto pos = std::lower_bound(ids.begin(), ids.end(), e.TokenID, TokenIDLess);
      out.push_back(IndexValuePair{static_cast<uint16_t>(pos - ids.begin()), e.TokenValue});
    }
    return out;
  };
  s->TokenBalances = index(TokenBalances);
  s->NewTokens = index(NewTokens);
  s->RetTokens = index(RetTokens);
  s->Transfers.reserve(Transfers.size());
  for (const auto& t : Transfers) s->Transfers.push_back(TransferInfo{t.Target, t.Amount, index(t.Tokens)});
  // Moved last because index looks ids up by reference; moving it earlier would leave the lookups
  // an empty table.
  s->TokenIdTable = std::move(ids);
  return s;
}

// The state is checked before the proof is written, so a record without one leaves the writer
// untouched.
Error VtxRec::Write(Writer& w) const {
  if (!Vtx) return ErrNilValue("VtxRec.Vtx");
  if (Error err = BinaryWriteOptional(w, Proof, IWriteFn)) return err;
  return Vtx->Write(w);
}

Error VtxRec::Read(ByteReader& r) {
  if (Error err = BinaryReadOptional(r, Proof, IReadFn)) return err;
  Vtx = std::make_shared<VmTxState>();
  return Vtx->Read(r);
}

// The pointer comparison is true here only when both are null. Proofs are compared by their
// written bytes, and a proof that cannot be written counts as unequal.
bool Equal(const VtxRec* a, const VtxRec* b) {
  if (!a || !b) return a == b;
  if ((a->Proof == nullptr) != (b->Proof == nullptr)) return false;
  if (a->Proof) {
    Buffer pa, pb;
    if (a->Proof->Write(pa) || b->Proof->Write(pb) || pa.Data() != pb.Data()) return false;
  }
  if (!a->Vtx || !b->Vtx) return a->Vtx == b->Vtx;
  return a->Vtx->Equal(*b->Vtx);
}

Error PreviewVtxList::Write(Writer& w) const {
  if (Error err = BinaryWrites(w, Addr)) return err;
  return BinaryWritePtrSlice(w, VtxList);
}

Error PreviewVtxList::Read(ByteReader& r) {
  if (Error err = BinaryReads(r, Addr)) return err;
  return BinaryReadPtrSlice(r, VtxList, VmTxStateMinSize);
}

Error VmEngineBlock::Write(Writer& w) const {
  // Checked before the cast to one byte, where a size of 256 would turn into 0. An empty block
  // takes 45 bytes and each reward 26 more.
  if (Rewards.size() > static_cast<size_t>(MaxVmRewardCount)) return cerrors::New(cerrors::E_InvalidRewardCount);
  const auto count = static_cast<uint8_t>(Rewards.size());
  if (Error err = BinaryWrites(w, Height, RootHash, VmRound, PrevVmRound, count)) return err;
  for (const auto& rw : Rewards)
    if (Error err = BinaryWrites(w, rw)) return err;
  return {};
}

Error VmEngineBlock::Read(ByteReader& r) {
  uint8_t count = 0;
  if (Error err = BinaryReads(r, Height, RootHash, VmRound, PrevVmRound, count)) return err;
  if (count > MaxVmRewardCount) return cerrors::New(cerrors::E_InvalidRewardCount);
  if (count == 0) return {};
  if (Error err = CheckListCount(r, count, SizeOf<VmReward>())) return err;
  // Filled on the side, so a failure midway leaves Rewards as it was.
  std::vector<VmReward> rewards(count);
  for (auto& rw : rewards)
    if (Error err = BinaryReads(r, rw)) return err;
  Rewards = std::move(rewards);
  return {};
}

bool VmEngineBlock::Equal(const VmEngineBlock& o) const {
  return Height == o.Height && VmRound == o.VmRound && PrevVmRound == o.PrevVmRound && RootHash == o.RootHash &&
         Rewards == o.Rewards;
}

// Both comparisons order by SysId alone and ignore LockBalance, so a list sorted with one can be
// searched with the other.
int CmpKeyVmeLockBalance(const Address& key, const VmeLockBalance& b) { return key.Compare(b.SysId); }
int CmpVmeLockBalance(const VmeLockBalance& a, const VmeLockBalance& b) { return a.SysId.Compare(b.SysId); }

}  // namespace qc::types::tx
