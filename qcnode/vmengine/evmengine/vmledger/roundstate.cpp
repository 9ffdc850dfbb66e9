/*
 * Stores, reads back and hashes the state of a VM round: a core, its sign info and a proposer.
 * VmRoundState runs Core first, then SignInfo, then the proposer if there are signs, and each Read
 * has to follow the field order of its Write. TF_USE_VMRS_MULTI_SIGN changes both the byte layout
 * and the choice of hash, so a record must be read under the setting it was written with.
 */
#include "vmengine/evmengine/vmledger/roundstate.h"

#include <algorithm>

#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::vmengine::evmengine::vmledger {


Error RSCore::Write(Writer& w) const {
  const size_t n = RewardCount();
  // Checked before any output, so a refused core leaves the writer untouched; the count also has
  // to fit the single byte written below.
  if (n > static_cast<size_t>(types::MaxVmRewardCount)) return ErrInvalidRewardCount;
  if (Error err = types::BinaryWrites(w, Height, NextRound, Hash, TotalAddedTxCount, CStateHash, PrevLink, PrevNextRound,
                                      static_cast<uint8_t>(n)))
    return err;
  if (n == 0) return {};
  return types::BinaryWrites(w, *Rewards);
}

Error RSCore::Read(ByteReader& r) {
  uint8_t n = 0;
  if (Error err = types::BinaryReads(r, Height, NextRound, Hash, TotalAddedTxCount, CStateHash, PrevLink, PrevNextRound, n))
    return err;
  // Bounds the count before the vector is allocated from it.
  if (n > types::MaxVmRewardCount) return ErrInvalidRewardCount;
  // Drops rewards of an earlier read, so a count of 0 leaves a null pointer, not stale entries.
  Rewards.reset();
  if (n == 0) return {};
  std::vector<VmReward> rewards(n);
  if (Error err = types::BinaryReads(r, rewards)) return err;
  Rewards = std::make_shared<const std::vector<VmReward>>(std::move(rewards));
  return {};
}

// Height and NextRound take no part: cores differing only there compare equal. Rewards are
// compared by position, so the same rewards in another order are unequal.
bool RSCore::Equal(const RSCore& o) const {
  if (Hash != o.Hash || TotalAddedTxCount != o.TotalAddedTxCount || CStateHash != o.CStateHash || PrevLink != o.PrevLink ||
      PrevNextRound != o.PrevNextRound)
    return false;
  if (RewardCount() != o.RewardCount()) return false;
  for (size_t i = 0; i < RewardCount(); ++i)
    if (!((*Rewards)[i] == (*o.Rewards)[i])) return false;
  return true;
}

namespace {

Error writeVotes(Writer& w, const std::vector<VoteInfo>& votes) { return types::BinaryWriteSlice(w, votes, types::IWriteFn); }
Error readVotes(ByteReader& r, std::vector<VoteInfo>& votes) {
  return types::BinaryReadSlice(r, votes, VoteInfoSize, types::IReadFn);
}

// Assigns out only after all n bytes have arrived; a short read leaves it as it was.
Error readRaw(ByteReader& r, size_t n, std::shared_ptr<const Bytes>& out) {
  Bytes b(n);
  if (Error err = types::ReadFull(r, b)) return err;
  out = std::make_shared<const Bytes>(std::move(b));
  return {};
}

}  // namespace

Error VmRSSignInfo::Write(Writer& w) const {
  if (!Validators.empty() && MultiSign) {
    util::clog::Printf(util::clog::CL_MultiSign, 1, false, "VmRS-MS: ERROR: This struct has a multi-sign but also old signs.\n");
    return ErrMultiAndOldSigns;
  }
  if (Error err = writeVotes(w, Validators)) return err;
  // With the switch off the record ends after the votes, without even the presence byte.
  if (!types::TF_USE_VMRS_MULTI_SIGN) return {};
  const uint8_t present = MultiSign ? 1 : 0;
  if (Error err = types::BinaryWrites(w, present)) return err;
  if (!present) return {};
  // The reader takes exactly these sizes; anything else could not read back.
  if (!AggregatedNonce || AggregatedNonce->size() != AggregatedNonceSize || MultiSign->size() != MultiSignSize)
    return Error::Text("invalid multi-sign size");
  if (Error err = w.Write(*AggregatedNonce)) return err;
  if (Error err = w.Write(*MultiSign)) return err;
  return types::BinaryWriteFlatSlice(w, Cosigners);
}

Error VmRSSignInfo::Read(ByteReader& r) {
  if (Error err = readVotes(r, Validators)) return err;
  // Cleared ahead of the switch test, so a reused object keeps no multi-sign data from an earlier
  // read in either mode.
  AggregatedNonce.reset();
  MultiSign.reset();
  Cosigners.clear();
  if (!types::TF_USE_VMRS_MULTI_SIGN) return {};
  uint8_t present = 0;
  if (Error err = types::BinaryReads(r, present)) return err;
  if (present == 1) {
    if (Error err = readRaw(r, AggregatedNonceSize, AggregatedNonce)) return err;
    if (Error err = readRaw(r, MultiSignSize, MultiSign)) return err;
    if (Error err = types::BinaryReadFlatSlice(r, Cosigners)) return err;
  }
  if (!Validators.empty() && MultiSign) {
    util::clog::Printf(util::clog::CL_MultiSign, 2, false, "Error: This struct has a multi-sign but also old signs.\n");
    return ErrMultiAndOldSigns;
  }
  return {};
}

// With the switch off this writes the votes alone and, unlike Write, does not refuse a struct that
// also holds a multi-sign.
Error VmRSSignInfo::WriteSignInfo(Writer& w) const {
  if (types::TF_USE_VMRS_MULTI_SIGN) return Write(w);
  return writeVotes(w, Validators);
}

// With the switch off only Validators is read; the multi-sign fields keep their previous values,
// whereas Read clears them.
Error VmRSSignInfo::ReadSignInfo(ByteReader& r) {
  if (types::TF_USE_VMRS_MULTI_SIGN) return Read(r);
  return readVotes(r, Validators);
}

// Sorting by voter makes the digest independent of the order in which votes were collected: voters
// 3, 1, 2 hash as 1, 2, 3. Entries of the same voter keep their input order. Pointers are sorted,
// so the caller's vector stays unchanged.
Digest calculateValidatorsHash(const std::vector<VoteInfo>& votes) {
  std::vector<const VoteInfo*> sorted;
  sorted.reserve(votes.size());
  for (const auto& v : votes) sorted.push_back(&v);
  std::stable_sort(sorted.begin(), sorted.end(), [](const VoteInfo* a, const VoteInfo* b) { return a->Voter < b->Voter; });
  types::Buffer buf(votes.size() * VoteInfoSize);
  for (const VoteInfo* v : sorted) (void)v->Write(buf);
  return types::GetDigest(buf.View());
}

Digest calculateMultiSignHash(const Bytes& multiSign, const Bytes& aggNonce, const std::vector<Address>& cosigners) {
  types::Buffer buf(multiSign.size() + aggNonce.size() + cosigners.size() * 24);
  (void)buf.Write(multiSign);
  (void)buf.Write(aggNonce);
  // Cosigners are hashed as listed, without sorting, so their order changes the digest.
  for (const auto& c : cosigners) (void)buf.Write(c);
  return types::GetDigest(buf.View());
}

// A multi-sign counts only while the switch is on; otherwise the votes are hashed, even if there
// are none. A missing nonce enters as empty bytes.
Digest VmRSSignInfo::CalculateHash() const {
  if (types::TF_USE_VMRS_MULTI_SIGN && MultiSign)
    return calculateMultiSignHash(*MultiSign, AggregatedNonce ? *AggregatedNonce : Bytes{}, Cosigners);
  return calculateValidatorsHash(Validators);
}

Error VmRoundState::Write(Writer& w) const {
  if (Error err = Core.Write(w)) return err;
  if (Error err = SignInfo.Write(w)) return err;
  // Comes after the sign info because the reader must know whether there are signs before it can
  // tell if a proposer follows.
  if (SignInfo.HasSigns()) return types::BinaryWrites(w, Proposer);
  return {};
}

Error VmRoundState::Read(ByteReader& r) {
  if (Error err = Core.Read(r)) return err;
  if (Error err = SignInfo.Read(r)) return err;
  // A record without signs thus reads back with a zero proposer, even into a reused object.
  Proposer = Address{};
  if (SignInfo.HasSigns()) return types::BinaryReads(r, Proposer);
  return {};
}

// Appends to what buf already holds. The proposer goes first and is included even without signs,
// unlike in the stored record.
Bytes& SerializeRSInfo(Bytes& buf, const Address& proposer, const RSCore& core) {
  buf.insert(buf.end(), proposer.begin(), proposer.end());
  types::Buffer b(RSCoreBaseSize + core.RewardCount() * VmRewardSize);
  if (!core.Write(b)) buf.insert(buf.end(), b.Data().begin(), b.Data().end());
  return buf;
}

Digest VmRoundState::_calculateHash(bool includeVoteInfo) const {
  Bytes buf;
  buf.reserve(RSCoreBaseSize + 24 + 32 + Core.RewardCount() * VmRewardSize);
  SerializeRSInfo(buf, Proposer, Core);
  // Without the vote info the hash does not depend on who signed; with it, the sign info enters as
  // one digest behind the core.
  if (includeVoteInfo) {
    const Digest d = SignInfo.CalculateHash();
    buf.insert(buf.end(), d.begin(), d.end());
  }
  return types::GetDigest(buf);
}

Digest VmRoundState::CalculateLinkHash() const {
  const Digest s = CalculateMerkleSiblingHash();
  return types::GetSumDigest({s.Byte(), Core.PrevLink.Byte()});
}

// Looks at three fields only; height, rewards and signs may be set on a blank state.
bool VmRoundState::IsBlank() const {
  return Core.Hash == types::BlankDigest && Core.CStateHash == types::BlankDigest && Proposer == Address{};
}

}  // namespace qc::vmengine::evmengine::vmledger
