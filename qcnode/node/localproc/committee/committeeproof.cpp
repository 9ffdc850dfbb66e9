/*
 * Makes and checks the proofs by which a node shows its seat on a shard's committee. The maker
 * reads the round from the environment proof, signs the member id with the host's validation key
 * and packs the signature in ring or owner form. The verifier unpacks the same layout, refuses
 * proofs of unrelated shards, asks the environment about membership and keys, and tests the
 * signature last. The maker also runs the verifier, on an old proof, when the host has no seat at
 * the round. Nothing is kept between calls; node state comes in through the env argument.
 */
#include "node/localproc/committee/committeeproof.h"

#include "types/keys/ringkey_gmp.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::localproc::committee {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

std::string CommitteeChannelSeed(ShardNum shard) {
  return util::strfmt::Sprintf("<<SHARD:%d:RS COMMITTEE CHANNEL>>", shard);
}

Bytes MakeRoundEnvProof(RoundNum round) {
  types::Buffer w;
  (void)types::BinaryWrites(w, round);
  return w.Take();
}

Result<RoundNum> ReadRoundEnvProof(ByteView envProof) {
  types::BytesReader r(envProof);
  RoundNum round = 0;
  if (Error err = types::BinaryReads(r, round)) return err;
  return round;
}

// Maker and verifier both build the message here, so they agree whatever the machine's byte order.
// 0x01020304 gives 1, 2, 3, 4.
std::array<uint8_t, 4> MemberIdMessage(ChMemberID dna) {
  return {static_cast<uint8_t>(dna >> 24), static_cast<uint8_t>(dna >> 16), static_cast<uint8_t>(dna >> 8),
          static_cast<uint8_t>(dna)};
}

// The field order is the wire format and must stay in step with decodeCommitteeChannelMemberProof.
// The list order matters as well, since the verifier rebuilds the ring from it.
Result<Bytes> encodeCommitteeChannelMemberProof(const types::VRingSign& ringSign, ShardNum shard, RoundNum signRound,
                                                const std::vector<Address>& committee) {
  types::Buffer w;
  if (Error err = types::BinaryWrites(w, ringSign, shard, signRound)) return err;
  if (Error err = types::BinaryWriteFlatSlice(w, committee)) return err;
  return w.Take();
}

Error decodeCommitteeChannelMemberProof(ByteView proof, CommitteeRingProof& out) {
  types::BytesReader r(proof);
  out = CommitteeRingProof{};
  // Read into locals first, so that a proof cut inside the shard leaves out blank and not with a
  // signature alone.
  types::VRingSign sig;
  ShardNum shard = 0;
  RoundNum signRound = 0;
  if (Error err = types::BinaryReads(r, sig, shard, signRound)) return err;
  out.RingSign = std::move(sig);
  out.Shard = shard;
  out.SignRound = signRound;
  if (Error err = types::BinaryReadFlatSlice(r, out.Committee)) {
    // Drops addresses that may have been read before the failure, so a caller never sees part of a
    // list.
    out.Committee.clear();
    return err;
  }
  return {};
}

Bytes encodeCommitteeOwnerProof(const CommitteeOwnerProof& p) {
  types::Buffer w(OwnerMemberProofSize);
  (void)types::BinaryWrites(w, p.Sign, p.Shard, p.Owner);
  return w.Take();
}

Error decodeCommitteeOwnerProof(ByteView proof, CommitteeOwnerProof& out) {
  // The form has no variable part: 64 + 4 + 24 = 92. Testing the size first refuses longer input
  // as well as shorter.
  if (proof.size() != OwnerMemberProofSize)
    return Error::Text(util::strfmt::Sprintf("invalid owner member proof size : %d", proof.size()));
  types::BytesReader r(proof);
  return types::BinaryReads(r, out.Sign, out.Shard, out.Owner);
}

namespace {

// Checks a ring proof; every check is made at the proof's sign round.
class verifyCommitteeContextRingSign {
 public:
  // Takes the proof by value and moves its list and signature out. The environment is held by
  // reference and must outlive the object.
  verifyCommitteeContextRingSign(ICommitteeProofVerifyEnv& csc, CommitteeRingProof proof, ChMemberID dna)
      : csc(csc), addrs(std::move(proof.Committee)), shard(proof.Shard), signRound(proof.SignRound), dna(dna),
        ringsign(std::move(proof.RingSign)) {}
  bool isVerifiedAt(RoundNum round);

  ICommitteeProofVerifyEnv& csc;
  std::vector<Address> addrs;
  ShardNum shard;
  RoundNum signRound;
  ChMemberID dna;
  types::VRingSign ringsign;
  // Empty until a signature check has run. When filled, a later call on the same object passes it
  // in place of the keys and skips FindVpkList.
  std::vector<types::RingPoint> convertedPkList;
};

// Checks an owner proof at r, then r + 1, then (r above 1) r - 1.
class verifyCommitteeContextOwnerSign {
 public:
  // Copies the fields, because verifyMemberProofOnce decodes the proof in a block that ends before
  // the check runs.
  verifyCommitteeContextOwnerSign(ICommitteeProofVerifyEnv& csc, const CommitteeOwnerProof& p, ChMemberID dna)
      : csc(csc), addr(p.Owner), shard(p.Shard), dna(dna), vsign(p.Sign) {}
  bool isVerifiedAt(RoundNum round);

  ICommitteeProofVerifyEnv& csc;
  Address addr;
  ShardNum shard;
  ChMemberID dna;
  types::VSign vsign;

 private:
  bool isVerifiedAt_(RoundNum t);
};

// The round argument is unnamed because membership and keys are looked up at signRound: a proof
// signed at 98 and checked for round 100 asks about 98. One listed account without a seat refuses
// the whole ring.
bool verifyCommitteeContextRingSign::isVerifiedAt(RoundNum) {
  // With an empty list the loop below would pass without testing a single member.
  if (addrs.empty()) return false;
  for (const Address& a : addrs)
    if (!csc.IsShardCommittee(a, signRound, shard)) return false;
  const auto msg = MemberIdMessage(dna);
  if (!convertedPkList.empty()) return types::VerifyRingSignByValidationKey(ringsign, {}, convertedPkList, msg).first;
  std::vector<VPublicKey> keys;
  if (Error err = csc.FindVpkList(signRound, addrs, keys)) return false;
  // Keys pair with addresses by position, so a shorter or longer key list cannot stand for this
  // ring.
  if (keys.size() != addrs.size()) return false;
  auto [ok, ring] = types::VerifyRingSignByValidationKey(ringsign, keys, {}, msg);
  convertedPkList = std::move(ring);
  return ok;
}

// Membership and key are both taken at t, so a seat at one round is never combined with the key of
// another.
bool verifyCommitteeContextOwnerSign::isVerifiedAt_(RoundNum t) {
  if (!csc.IsShardCommittee(addr, t, shard)) return false;
  std::optional<VPublicKey> key = csc.ReqAccountValidateKey(addr, t);
  if (!key) return false;
  const auto msg = MemberIdMessage(dna);
  return types::VerifyByValidationKey(&*key, msg, &vsign);
}

// For round 50 this tries 50, 51 and 49, and stops at the first success. For round 1 it tries 1
// and 2; the guard keeps round 0 from being asked.
bool verifyCommitteeContextOwnerSign::isVerifiedAt(RoundNum r) {
  if (isVerifiedAt_(r)) return true;
  if (isVerifiedAt_(r + 1)) return true;
  return r > 1 && isVerifiedAt_(r - 1);
}

// Every failure, from a short environment proof to a bad signature, ends as false. Exactly one of
// ring and owner is filled, according to ringForm, and the final choice relies on that.
bool verifyMemberProofOnce(ICommitteeProofVerifyEnv& env, bool ringForm, ChMemberID dna, ByteView proof,
                           ByteView envProof) {
  Result<RoundNum> e = ReadRoundEnvProof(envProof);
  if (!e.ok()) return false;
  const RoundNum envRound = *e;
  std::optional<verifyCommitteeContextRingSign> ring;
  std::optional<verifyCommitteeContextOwnerSign> owner;
  ShardNum proofShard = -1;
  if (ringForm) {
    CommitteeRingProof p;
    if (decodeCommitteeChannelMemberProof(proof, p)) return false;
    // Refuses rings whose committee is no longer in force: with a bottom round of 99, a proof
    // signed at 98 fails. The owner form carries no round, so it has no such test.
    if (p.SignRound < env.GetCommitteeBottomRound(envRound)) return false;
    proofShard = p.Shard;
    ring.emplace(env, std::move(p), dna);
  } else {
    CommitteeOwnerProof p;
    if (decodeCommitteeOwnerProof(proof, p)) return false;
    proofShard = p.Shard;
    owner.emplace(env, p, dna);
  }
  const ShardNum local = env.GetLocalShard();
  const auto [hasSibling, sibling] = env.GetLocalSiblingShard();
  // The flag must be read with the sibling number, since the pair holds a number even when there
  // is no sibling.
  if (proofShard == local || (hasSibling && sibling == proofShard))
    return ring ? ring->isVerifiedAt(envRound) : owner->isVerifiedAt(envRound);
  const std::optional<Address> host = env.GetHost();
  clog::Printf(clog::CL_Channel, 3, false,
               "CHL: K[%s] : N[%.2x] : verifyCommitteeChannelMemberProof : different shard : host(%.2x), "
               "ownerShard(%d) != shard(%d)\n",
               RSCommitteeKindName, env.LogNodeId(), host.value_or(Address{}), proofShard, local);
  return false;
}

}  // namespace

void VerifyCommitteeChannelMemberProof(ICommitteeProofVerifyEnv& env, bool ringForm, ChMemberID dna, ByteView proof,
                                       ByteView envProof, const std::function<void(bool)>& result) {
  // All outcomes are gathered into one bool first, which is what keeps the callback to a single
  // call. An empty std::function is skipped, as calling it would throw.
  const bool ok = verifyMemberProofOnce(env, ringForm, dna, proof, envProof);
  if (result) result(ok);
}

Result<Bytes> MakeCommitteeChannelMemberProof(ICommitteeProofMakeEnv& env, bool ringForm, ChMemberID dna,
                                              ByteView envProof, ByteView oldProof) {
  const std::optional<Address> host = env.GetHost();
  if (!host) return cerrors::Newf(44, "no host @makeCommitteeChannelMemberProof");
  Result<RoundNum> e = ReadRoundEnvProof(envProof);
  if (!e.ok()) return Error::Text("no qualification @makeCommitteeChannelMemberProof");
  const RoundNum round = *e;
  const auto msg = MemberIdMessage(dna);
  if (env.IsCommittee(*host, round)) {
    // Comes before the secret key is fetched, so the environment is not asked for the key of an
    // account it does not have.
    if (!env.HasAccountAtRound(*host, round)) return Error::Text("no account at this round (ledger is not normal)");
    const types::VSecretKey* sk = env.GetHostValidateSecretKey();
    if (!ringForm) {
      Result<types::VSign> sig = types::SignByValidationKey(sk, msg);
      if (!sig.ok()) return sig.error();
      return encodeCommitteeOwnerProof({*sig, env.GetLocalShard(), *host});
    }
    std::vector<Address> list;
    RoundNum signRound = 0;
    if (Error err = env.GetNewCommitteeListFor(*host, round, list, signRound)) return err;
    // An empty list becomes a ring of one, the host itself.
    if (list.empty()) list.push_back(*host);
    std::vector<VPublicKey> keys;
    int index = -1;
    // Keys are taken at signRound and not at the environment round, because the verifier looks
    // them up there too.
    if (Error err = env.FindVpkListWithIndex(signRound, list, *host, keys, index)) return err;
    // The index tells the signer which ring key belongs to sk, so it must lie inside keys; -1
    // means the host is absent from the list.
    if (index < 0 || static_cast<size_t>(index) >= keys.size()) return Error::Text("host is not in committee");
    Result<types::RingSignResult> rs = types::RingSignByValidationKey(sk, index, keys, {}, msg);
    if (!rs.ok()) return rs.error();
    return encodeCommitteeChannelMemberProof(rs->rSign, env.GetLocalShard(), signRound, list);
  }
  // Reached when the host has no seat at the round. The old proof must pass for this member id and
  // this environment round, not just for those it was made with.
  if (!oldProof.empty()) {
    bool valid = false;
    // Capturing valid by reference works because the verifier calls back before it returns.
    VerifyCommitteeChannelMemberProof(env, ringForm, dna, oldProof, envProof, [&](bool ok) { valid = ok; });
    if (valid) return Bytes(oldProof.begin(), oldProof.end());
  }
  return Error::Text("no qualification @makeCommitteeChannelMemberProof");
}

}  // namespace qc::node::localproc::committee
