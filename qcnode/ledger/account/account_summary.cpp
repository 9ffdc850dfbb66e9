/*
 * Turns an account's summary and its user, contract and VM-engine parts into bytes and back, and
 * hashes the result. The top-level write notes in a flag byte which parts exist, and Read uses
 * that byte to rebuild the same parts in the same order. Hashing runs on those written bytes, so a
 * change of field order alters both stored records and summary hashes. The proof methods supply
 * the sibling hashes that lead from one leaf to the value of CalculateHash.
 */
#include "ledger/account/account_summary.h"

namespace qc::ledger::account {

using store::TokenBalances;
using types::ByteReader;
using types::RoundNum;
using types::Writer;

bool af_isAliveAtPos(const AliveFlags& list, RoundNum p) { return afev_isAlive(list.GetAtPos(p)); }

Digest CalculateAliveFlagHash(const AliveFlagEvent& ev) {
  types::Buffer b(sizeof(ev.Pos) + sizeof(ev.On));
  if (types::BinaryWrites(b, ev.Pos, ev.On)) return Digest{};
  return types::GetDigest(b.View());
}

// ---------------------------------------------------------------------------

Error UserSummaryInfo::Write(Writer& w) const {
  // IsReliableNode goes out before LockBalances although it is declared after it; Read relies on
  // this order, not on the struct's.
  if (Error e = types::BinaryWrites(w, Pkey, KeyBindHash, Vpkey, TargetRepresentative, BaseGrant, LinkVoteCredit,
                                    LinkVoteCastCount, SumBalance, SumBalanceCount, IsReliableNode))
    return e;
  return types::BinaryWriteSlice(w, LockBalances, types::IWriteFn);
}

Error UserSummaryInfo::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, Pkey, KeyBindHash, Vpkey, TargetRepresentative, BaseGrant, LinkVoteCredit,
                                   LinkVoteCastCount, SumBalance, SumBalanceCount, IsReliableNode))
    return e;
  return types::BinaryReadSlice(r, LockBalances, VmeLockBalanceMinSize, types::IReadFn);
}

Error ContractSummaryInfo::Write(Writer& w) const {
  return types::BinaryWrites(w, SysType, Code, SysId, VMStateHash, GatheredFuel, LastRewarded, TokenBalances);
}

Error ContractSummaryInfo::Read(ByteReader& r) {
  return types::BinaryReads(r, SysType, Code, SysId, VMStateHash, GatheredFuel, LastRewarded, TokenBalances);
}

Error VmEngineSummaryInfo::Write(Writer& w) const { return types::BinaryWrites(w, SysType, Creator, PrevBlock); }
Error VmEngineSummaryInfo::Read(ByteReader& r) { return types::BinaryReads(r, SysType, Creator, PrevBlock); }

// ---------------------------------------------------------------------------

Error SummaryInfo::write(Writer& w, bool readable) const {
  // The flag comes from the pointers that are set: user and VM-engine parts without a contract
  // part give 1 | 4 = 5.
  uint8_t flag = 0;
  if (UserInfo) flag |= summaryflag_UserInfo;
  if (ContractInfo) flag |= summaryflag_ContractInfo;
  if (VmEngineInfo) flag |= summaryflag_VmEngineInfo;
  if (Error e = types::BinaryWrites(w, flag, Round, Height, Balance, StoredDataHeight, TokenHash, AssetHash, SetRound,
                                    PrevHash))
    return e;
  // Leaving these two out keeps hx independent of them; they enter the summary hash through hd
  // alone.
  if (readable)
    if (Error e = types::BinaryWrites(w, TxLink, StoredDataHash)) return e;
  if (Error e = types::BinaryWriteFlatSlice(w, CreatedTokens)) return e;
  if (UserInfo)
    if (Error e = UserInfo->Write(w)) return e;
  if (ContractInfo)
    if (Error e = ContractInfo->Write(w)) return e;
  if (VmEngineInfo)
    if (Error e = VmEngineInfo->Write(w)) return e;
  return {};
}

// Accepts the readable form only, since TxLink and StoredDataHash are expected unconditionally. An
// error returns at once and leaves the fields read so far overwritten.
Error SummaryInfo::Read(ByteReader& r) {
  uint8_t flag = 0;
  if (Error e = types::BinaryReads(r, flag, Round, Height, Balance, StoredDataHeight, TokenHash, AssetHash, SetRound,
                                   PrevHash, TxLink, StoredDataHash))
    return e;
  if (Error e = types::BinaryReadFlatSlice(r, CreatedTokens, types::TokenIDSize)) return e;
  // Drops parts from an earlier use of this object, so one whose bit is clear ends up null.
  UserInfo.reset();
  ContractInfo.reset();
  VmEngineInfo.reset();
  if (flag & summaryflag_UserInfo) {
    UserInfo = std::make_shared<UserSummaryInfo>();
    if (Error e = UserInfo->Read(r)) return e;
  }
  if (flag & summaryflag_ContractInfo) {
    ContractInfo = std::make_shared<ContractSummaryInfo>();
    if (Error e = ContractInfo->Read(r)) return e;
  }
  if (flag & summaryflag_VmEngineInfo) {
    VmEngineInfo = std::make_shared<VmEngineSummaryInfo>();
    if (Error e = VmEngineInfo->Read(r)) return e;
  }
  return {};
}

Digest SummaryInfo::calculateHashExcludeDataHash() const {
  types::Buffer b;
  if (write(b, false)) return Digest{};
  return types::GetDigest(b.View());
}

namespace {
Digest sumDigest2(const Digest& a, const Digest& b) {
  return types::GetSumDigest({types::ByteView(a.data(), a.size()), types::ByteView(b.data(), b.size())});
}
}  // namespace

// The argument order fixes the tree: hx left of hd, and TxLink left of StoredDataHash. Both proof
// methods depend on it.
Digest SummaryInfo::CalculateHash() const {
  const Digest hx = calculateHashExcludeDataHash();
  const Digest hd = sumDigest2(TxLink, StoredDataHash);
  return sumDigest2(hx, hd);
}

MerkleProof& SummaryInfo::GenerateProofFromTxLink(MerkleProof& proof) const {
  // The first argument gives the sibling's side: StoredDataHash lies right of TxLink (0), then hx
  // lies left of hd (1).
  proof.AddHash(0, StoredDataHash);
  proof.AddHash(1, calculateHashExcludeDataHash());
  return proof;
}

MerkleProof& SummaryInfo::GenerateProofFromStoredDataHash(MerkleProof& proof) const {
  // Here both siblings lie on the left, hence 1 twice.
  proof.AddHash(1, TxLink);
  proof.AddHash(1, calculateHashExcludeDataHash());
  return proof;
}

types::TokenValues SummaryInfo::GetTokenBalances() const {
  return ContractInfo ? ContractInfo->TokenBalances : types::TokenValues{};
}

SummaryInfo SummaryInfo::DeepCopy() const {
  // The plain copy still shares the parts through their pointers; each one present is then
  // replaced, so edits to the copy don't reach the source.
  SummaryInfo c = *this;
  if (UserInfo) c.UserInfo = std::make_shared<UserSummaryInfo>(*UserInfo);
  if (VmEngineInfo) c.VmEngineInfo = std::make_shared<VmEngineSummaryInfo>(*VmEngineInfo);
  if (ContractInfo) c.ContractInfo = std::make_shared<ContractSummaryInfo>(*ContractInfo);
  return c;
}

}  // namespace qc::ledger::account
