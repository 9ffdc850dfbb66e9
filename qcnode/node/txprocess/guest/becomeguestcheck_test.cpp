/*
 * Tests the request checks by starting from one request that passes and breaking a single thing
 * per case. The fixture builds keys, request, directory hash and view so that they agree with each
 * other, and each case then alters the request, the view or both. Where a change would also break
 * the outer signature, the case signs again so that the intended check is the one reached. The
 * last test reads the requester proof back from its bytes and verifies it.
 */
#include "node/txprocess/guest/becomeguestcheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ledger/directory/directory.h"
#include "types/tx/txsamples_test.h"

namespace qc::node::txprocess::guest {
namespace {

namespace tu = types::testutil;

// A fixed seed gives the same key pair on each run; different seeds keep the host and the other
// signer apart.
types::VKeyPair bcKeys(uint64_t seed) {
  tu::SeededReader rnd(seed);
  return *types::GenerateValidationKey(&rnd);
}

// A signed request whose directory proof reaches `dirHash` of a home-shard
// round state with next round 75, and a view that accepts it.
struct BcFixture {
  types::VKeyPair host = bcKeys(21);
  types::VKeyPair other = bcKeys(22);
  ledger::directory::AccountDirKeyInfo targetKeys;
  MsgRequestCreateBecomeGuest req;
  types::Digest dirHash{};

  BcFixture() {
    targetKeys.Round = 60;
    targetKeys.Vpkey = host.pk;
    targetKeys.Repr = tu::A(2);
    req.Addr = tu::A(1);
    req.Round = 77;
    req.Target = tu::A(2);
    req.HostWorkingShard = 1;
    req.HostWorkingShardRound = 70;
    // This is a copy, so a case can change the request's key information while the view still
    // points at the untouched targetKeys.
    req.HostKeyInfo = targetKeys;
    req.DirProof = tu::Proof1(9);
    req.DirProofRound = 75;
    // The hash depends on the target, working shard, key information and proof, so it is taken
    // once these are set. Signing comes last because the signatures cover the finished fields.
    dirHash = proofGoal(req);
    EXPECT_FALSE(req.SignWith(&host.sk));
  }
  // Hashes the directory leaf the request describes and folds it through the proof, giving the
  // root that the view must hold. HostKeyInfo and DirProof must be present, as both are
  // dereferenced.
  static types::Digest proofGoal(const MsgRequestCreateBecomeGuest& r) {
    ledger::directory::accountDirectorySnapshotInfo leaf;
    leaf.addr = r.Target;
    leaf.shardInfo.WorkingShard = {r.HostWorkingShard, r.HostWorkingShardRound};
    leaf.keyInfo = *r.HostKeyInfo;
    auto [h, err] = leaf.calculateHash();
    EXPECT_FALSE(err);
    return r.DirProof->ComputeProof(h, false);
  }
  BecomeGuestCheckView view() const {
    BecomeGuestCheckView v;
    // Points into the fixture, so the view must not outlive it.
    v.TargetKeyInfo = &targetKeys;
    v.TargetHomeRS = std::make_pair(types::RoundNum{75}, dirHash);
    // One round behind CurrentRound, the largest lag that is still accepted (79 + 1 = 80).
    v.TargetShardNextRound = 79;
    v.CurrentRound = 80;
    return v;
  }
  void resign(const types::VKeyPair& k) { EXPECT_FALSE(req.SignWith(&k.sk)); }
};

TEST(BecomeGuestCheck, EveryCheckDeclinesInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(BcFixture&, BecomeGuestCheckView&)> apply;
    bool declined;
    std::string err;
  };
  const Case cases[] = {
      {"valid", [](auto&, auto&) {}, false, ""},
      {"height set after signing", [](auto& f, auto&) { f.req.SignedHeight = 40; }, false, ""},
      {"no target key information", [](auto&, auto& v) { v.TargetKeyInfo = nullptr; }, true, ""},
      {"target validation key blank",
       [](auto& f, auto& v) {
         // Static because the view keeps a pointer to it after this lambda has returned.
         static ledger::directory::AccountDirKeyInfo k;
         k = f.targetKeys;
         k.Vpkey = types::BlankVPublicKey;
         v.TargetKeyInfo = &k;
       },
       true, ""},
      {"signed by another host", [](auto& f, auto&) { f.resign(f.other); }, true, ""},
      {"sign broken by a changed field", [](auto& f, auto&) { f.req.HostWorkingShardRound += 1; }, true, ""},
      {"key information of another key",
       [](auto& f, auto&) {
         // Signing again with the host key gets the request past the outer signature check, so the
         // decline comes from the key comparison.
         f.req.HostKeyInfo->Vpkey = f.other.pk;
         f.resign(f.host);
       },
       true, ""},
      {"no key information",
       [](auto& f, auto&) {
         f.req.HostKeyInfo.reset();
         f.resign(f.host);
       },
       true, ""},
      {"no proof",
       [](auto& f, auto&) {
         f.req.DirProof.reset();
         f.resign(f.host);
       },
       true, "dir proof is nil"},
      {"no validated home-shard state", [](auto&, auto& v) { v.TargetHomeRS.reset(); }, true, ""},
      // A proof of an older validated state is declined even when it verifies.
      {"proof of an older state", [](auto&, auto& v) { v.TargetHomeRS->first = 76; }, true, ""},
      {"proof of another directory", [](auto&, auto& v) { v.TargetHomeRS->second = tu::D(1); }, true,
       "failed to verify dir proof"},
      {"request proof signature broken",
       [](auto& f, auto&) {
         // A valid sign over a wrong reqSign: re-sign form B only.
         f.req.ReqSign[3] ^= 1;
         // SignWith would recompute ReqSign and undo the flipped bit. Signing only the outer form
         // lets the request pass each earlier check and fail at the inner signature.
         f.req.Sign = *types::SignByValidationKey(&f.host.sk, f.req.Serialize());
       },
       true, "sign for proof is invalid"},
      {"target shard unknown", [](auto&, auto& v) { v.TargetShardNextRound.reset(); }, true, "unstable target shard"},
      {"target shard two rounds behind", [](auto&, auto& v) { v.TargetShardNextRound = 78; }, true,
       "unstable target shard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one case's changes out of the next.
    BcFixture f;
    auto v = f.view();
    c.apply(f, v);
    const auto got = CheckBecomeGuestRequest(f.req, v);
    EXPECT_EQ(got.Declined, c.declined);
    // An empty text is compared too, so a silent decline that gained a message would fail here.
    EXPECT_EQ(got.Err.text(), c.err);
  }
}

TEST(BecomeGuestCheck, RequesterProofIsFormDAndHashOfFormC) {
  BcFixture f;
  auto got = MakeRequesterProof(f.req);
  ASSERT_TRUE(got.ok());
  const auto& [d, hash] = *got;
  EXPECT_EQ(hash, types::GetDigest(f.req.Proof().Serialize()));
  types::BytesReader r(d);
  MsgRequestCreateBecomeGuestForProof back;
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(back.ProofHash(), hash);
  // The stored proof still proves the target's key: its reqSign verifies.
  EXPECT_TRUE(back.VerifyReqSign(f.host.pk));
  EXPECT_FALSE(back.VerifyReqSign(f.other.pk));
}

}  // namespace
}  // namespace qc::node::txprocess::guest
