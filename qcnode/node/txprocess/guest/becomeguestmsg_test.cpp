/*
 * Tests the byte forms of the become-guest request and what its two signatures cover. Requests
 * start with every optional field present, and the tests drop or change fields from there. The
 * round-trip tests write, read back and write again, then feed in shortened input that must be
 * refused. The signature tests alter one field at a time and state which signature survives.
 */
#include "node/txprocess/guest/becomeguestmsg.h"

#include <gtest/gtest.h>

#include <functional>

#include "types/tx/txsamples_test.h"

namespace qc::node::txprocess::guest {
namespace {

namespace tu = types::testutil;

types::VKeyPair bgKeys(uint64_t seed) {
  tu::SeededReader rnd(seed);
  return *types::GenerateValidationKey(&rnd);
}

// A full request: every optional present.
MsgRequestCreateBecomeGuest bgRequest(const types::VKeyPair& host) {
  MsgRequestCreateBecomeGuest m;
  m.Addr = tu::A(1);
  m.Round = 77;
  m.Target = tu::A(2);
  // The owner signature is filler bytes: these tests carry it through the codec and the outer
  // signed form, but don't verify it.
  m.Signature = types::FlexSignature{};
  m.Signature->alg = 5;
  m.Signature->v.assign(64, 0x5a);
  m.HostWorkingShard = 3;
  m.HostWorkingShardRound = 70;
  ledger::directory::AccountDirKeyInfo ki;
  ki.Round = 60;
  ki.Vpkey = host.pk;
  ki.Repr = tu::A(2);
  m.HostKeyInfo = ki;
  m.DirProof = tu::Proof1(9);
  m.DirProofRound = 75;
  // Not zero, so a reader that lost the height would be noticed.
  m.SignedHeight = 12;
  return m;
}

types::Bytes bgFormA(const MsgRequestCreateBecomeGuest& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

types::Bytes bgFormD(const MsgRequestCreateBecomeGuestForProof& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

TEST(BecomeGuestRequest, FormARoundTripsEveryPresenceCombination) {
  const auto keys = bgKeys(1);
  // Each bit keeps one optional field: mask 3 keeps Signature and HostKeyInfo and drops DirProof.
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    auto m = bgRequest(keys);
    if (!(mask & 1)) m.Signature.reset();
    if (!(mask & 2)) m.HostKeyInfo.reset();
    if (!(mask & 4)) m.DirProof.reset();
    // Different fill bytes for the two signatures would expose a codec that swapped them.
    m.ReqSign.fill(0x11);
    m.Sign.fill(0x22);
    const auto bytes = bgFormA(m);
    types::BytesReader r(bytes);
    MsgRequestCreateBecomeGuest back;
    ASSERT_FALSE(back.Unmarshal(r));
    EXPECT_EQ(r.Len(), 0);
    EXPECT_EQ(bgFormA(back), bytes);
    EXPECT_EQ(back.SignedHeight, 12);
    EXPECT_EQ(back.Sign, m.Sign);
    EXPECT_EQ(back.HostKeyInfo.has_value(), (mask & 2) != 0);
    // Form B is form A without its last two fields.
    const auto b = m.Serialize();
    // The 4 bytes are signedHeight and the 64 are sign.
    ASSERT_EQ(b.size() + 4 + 64, bytes.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin()));
    // Every cut of form A is refused.
    for (size_t cut : {size_t{0}, size_t{24}, size_t{100}, bytes.size() - 65, bytes.size() - 1}) {
      // The fixed fields before reqSign take 64 bytes, so a cut at 24 ends after addr and one at
      // 100 falls inside reqSign. Dropping 65 bytes cuts into signedHeight, and dropping 1 cuts
      // into sign.
      types::BytesReader rc(types::ByteView(bytes.data(), cut));
      MsgRequestCreateBecomeGuest m2;
      EXPECT_TRUE(m2.Unmarshal(rc)) << cut;
    }
  }
}

TEST(BecomeGuestRequest, FormDRoundTripsWithoutOwnerSignatureHeightOrSign) {
  const auto keys = bgKeys(2);
  for (int mask = 0; mask < 4; ++mask) {
    SCOPED_TRACE(mask);
    auto m = bgRequest(keys);
    if (!(mask & 1)) m.HostKeyInfo.reset();
    if (!(mask & 2)) m.DirProof.reset();
    m.ReqSign.fill(0x33);
    // Set so that the blank Sign expected after reading shows that the proof form leaves it out.
    m.Sign.fill(0x44);
    const auto d = bgFormD(m.Proof());
    // Fixed part: 24 + 4 + 24 + 4 + 4 + 1 + 1 + 4 + 64.
    const size_t fixed = 130;
    types::BytesReader r(d);
    MsgRequestCreateBecomeGuestForProof back;
    ASSERT_FALSE(back.Unmarshal(r));
    EXPECT_EQ(r.Len(), 0);
    EXPECT_EQ(bgFormD(back), d);
    EXPECT_FALSE(back.Signature);
    EXPECT_EQ(back.SignedHeight, 0);
    EXPECT_EQ(back.Sign, types::BlankVSign);
    EXPECT_EQ(back.ReqSign, m.ReqSign);
    EXPECT_EQ(back.HostKeyInfo, m.HostKeyInfo);
    EXPECT_EQ(back.DirProof.has_value(), m.DirProof.has_value());
    if (m.DirProof) {
      EXPECT_TRUE(back.DirProof->Equal(*m.DirProof));
    }
    // The hash survives the trip because addr, round, target and hostKeyInfo are all carried in
    // the proof form.
    EXPECT_EQ(back.ProofHash(), m.Proof().ProofHash());
    // With both optionals dropped, nothing follows the fixed part, so its size can be checked
    // exactly.
    if (mask == 0) {
      EXPECT_EQ(d.size(), fixed);
    }
    // Steps by 13 through the fixed part and lands on its end (10 * 13 = 130), then tries every
    // length inside the optional bodies.
    for (size_t cut = 0; cut < d.size(); cut += (cut < fixed ? 13 : 1)) {
      types::BytesReader rc(types::ByteView(d.data(), cut));
      MsgRequestCreateBecomeGuestForProof m2;
      EXPECT_TRUE(m2.Unmarshal(rc)) << cut;
    }
  }
}

TEST(BecomeGuestRequest, FormCIsAddrRoundTargetAndKeyInfoAndHashesToTheProofHash) {
  const auto keys = bgKeys(3);
  auto m = bgRequest(keys);
  // Built by hand instead of through Serialize, so a change in field order or an added presence
  // byte shows up as a difference.
  types::Buffer want;
  ASSERT_FALSE(types::BinaryWrites(want, m.Addr, m.Round, m.Target));
  ASSERT_FALSE(m.HostKeyInfo->Write(want));
  EXPECT_EQ(m.Proof().Serialize(), want.Data());
  EXPECT_EQ(m.Proof().ProofHash(), types::GetDigest(want.View()));
  m.HostKeyInfo.reset();
  // 24 + 4 + 24 bytes: an absent hostKeyInfo leaves no marker behind.
  EXPECT_EQ(m.Proof().Serialize().size(), 52u);
}

TEST(BecomeGuestRequest, SignaturesCoverTheirFormsOnly) {
  const auto keys = bgKeys(4);
  const auto other = bgKeys(5);
  auto signedReq = bgRequest(keys);
  // Signed with height 0, so the signedHeight case below really sets it after signing.
  signedReq.SignedHeight = 0;
  ASSERT_FALSE(signedReq.SignWith(&keys.sk));
  ASSERT_TRUE(signedReq.VerifySign(keys.pk));
  ASSERT_TRUE(signedReq.Proof().VerifyReqSign(keys.pk));
  EXPECT_FALSE(signedReq.VerifySign(other.pk));
  EXPECT_FALSE(signedReq.Proof().VerifyReqSign(other.pk));

  // Read back from the wire, both still verify.
  {
    const auto bytes = bgFormA(signedReq);
    types::BytesReader r(bytes);
    MsgRequestCreateBecomeGuest back;
    ASSERT_FALSE(back.Unmarshal(r));
    EXPECT_TRUE(back.VerifySign(keys.pk));
    EXPECT_TRUE(back.Proof().VerifyReqSign(keys.pk));
  }

  // Each entry holds one change and whether Sign and ReqSign should still verify after it. Fields
  // in the inner form break both, since the outer form holds them too. Fields found only in the
  // outer form, such as dirProofRound, break Sign alone. Altering reqSign breaks both: it is the
  // inner signature itself and also part of the outer signed bytes.
  struct Change {
    const char* name;
    std::function<void(MsgRequestCreateBecomeGuest&)> apply;
    bool signKept;
    bool reqSignKept;
  };
  const Change changes[] = {
      {"signedHeight", [](auto& m) { m.SignedHeight = 99; }, true, true},
      {"addr", [](auto& m) { m.Addr[0] ^= 1; }, false, false},
      {"round", [](auto& m) { m.Round += 1; }, false, false},
      {"target", [](auto& m) { m.Target[5] ^= 1; }, false, false},
      {"hostKeyInfo", [](auto& m) { m.HostKeyInfo->Round += 1; }, false, false},
      {"hostKeyInfo dropped", [](auto& m) { m.HostKeyInfo.reset(); }, false, false},
      {"hostWorkingShard", [](auto& m) { m.HostWorkingShard += 1; }, false, true},
      {"hostWorkingShardRound", [](auto& m) { m.HostWorkingShardRound += 1; }, false, true},
      {"dirProofRound", [](auto& m) { m.DirProofRound += 1; }, false, true},
      {"dirProof", [](auto& m) { m.DirProof = tu::Proof1(10); }, false, true},
      {"signature", [](auto& m) { m.Signature->v[0] ^= 1; }, false, true},
      {"signature dropped", [](auto& m) { m.Signature.reset(); }, false, true},
      {"reqSign", [](auto& m) { m.ReqSign[0] ^= 1; }, false, false},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so changes don't add up across cases.
    auto m = signedReq;
    c.apply(m);
    EXPECT_EQ(m.VerifySign(keys.pk), c.signKept);
    EXPECT_EQ(m.Proof().VerifyReqSign(keys.pk), c.reqSignKept);
  }
}

TEST(BecomeGuestRequest, SigningWithoutAKeyFails) {
  auto m = bgRequest(bgKeys(6));
  // The request itself can be written, so the error comes from the first signing call, and
  // SignWith returns it before changing either signature.
  EXPECT_TRUE(m.SignWith(nullptr));
}

}  // namespace
}  // namespace qc::node::txprocess::guest
