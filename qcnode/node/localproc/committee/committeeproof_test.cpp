/*
 * Tests the byte layouts of both proof forms, then makes proofs and checks them against a fake
 * environment. cpFakeEnv holds real key pairs and a set of seats by address, round and shard, so a
 * test changes one fact and sees whether the same proof still passes. The fixture seats four
 * accounts at round 98 and the host at round 100 too, which lets a ring signed at 98 serve
 * environment round 100. Checks go through cpVerify, which also counts the callbacks.
 */
#include "node/localproc/committee/committeeproof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "util/cerrors/cerrors.h"

namespace qc::node::localproc::committee {
namespace {

// Different values of b give different addresses; the byte at addressClassOffset is 0 in all of
// them.
Address cpAddr(uint8_t b) {
  Address a{};
  a.fill(b);
  a[types::addressClassOffset] = 0;
  return a;
}

// A committee of accounts with keys, membership per (address, round, shard).
class cpFakeEnv : public ICommitteeProofMakeEnv {
 public:
  // Both the shard being verified against and the shard IsCommittee looks up, so changing it moves
  // the node and leaves the stored seats where they are.
  ShardNum local = 5;
  std::pair<bool, ShardNum> sibling{false, 0};
  RoundNum bottom = 1;
  std::optional<Address> host;
  // Not split by round: an account has the same key at every round, so tests of rounds turn on
  // members alone.
  std::map<Address, types::VKeyPair> keys;
  std::set<std::tuple<Address, RoundNum, ShardNum>> members;
  // Handed out as it stands by GetNewCommitteeListFor, together with committeeRound, whatever host
  // and round are asked for.
  std::vector<Address> committee;
  RoundNum committeeRound = 0;

  void Add(const Address& a) {
    auto kp = types::GenerateValidationKey(nullptr);
    keys[a] = *kp;
  }
  void Member(const Address& a, RoundNum r, ShardNum s) { members.insert({a, r, s}); }

  ShardNum GetLocalShard() override { return local; }
  std::pair<bool, ShardNum> GetLocalSiblingShard() override { return sibling; }
  RoundNum GetCommitteeBottomRound(RoundNum) override { return bottom; }
  bool IsShardCommittee(const Address& a, RoundNum r, ShardNum s) override { return members.count({a, r, s}) > 0; }
  Error FindVpkList(RoundNum, const std::vector<Address>& list, std::vector<VPublicKey>& out) override {
    out.clear();
    for (const auto& a : list) {
      auto it = keys.find(a);
      // One account without a key fails the whole lookup; out may then hold the keys found before
      // it.
      if (it == keys.end()) return Error::Text("no key");
      out.push_back(it->second.pk);
    }
    return {};
  }
  std::optional<VPublicKey> ReqAccountValidateKey(const Address& a, RoundNum) override {
    auto it = keys.find(a);
    if (it == keys.end()) return std::nullopt;
    return it->second.pk;
  }
  Bytes LogNodeId() override { return {0xab, 0xcd}; }
  std::optional<Address> GetHost() override { return host; }
  bool IsCommittee(const Address& a, RoundNum r) override { return members.count({a, r, local}) > 0; }
  bool HasAccountAtRound(const Address& a, RoundNum) override { return keys.count(a) > 0; }
  // The map's at() throws for a host that was never added. The maker avoids this by asking
  // HasAccountAtRound first.
  const types::VSecretKey* GetHostValidateSecretKey() override { return host ? &keys.at(*host).sk : nullptr; }
  Error GetNewCommitteeListFor(const Address&, RoundNum, std::vector<Address>& list, RoundNum& signRound) override {
    list = committee;
    signRound = committeeRound;
    return {};
  }
  Error FindVpkListWithIndex(RoundNum r, const std::vector<Address>& list, const Address& h,
                             std::vector<VPublicKey>& out, int& index) override {
    // Stays -1 when the host is not listed. The key lookup still runs and can succeed, so the
    // maker has to test the index itself.
    index = -1;
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i] == h) index = static_cast<int>(i);
    return FindVpkList(r, list, out);
  }
};

// Returns the verifier's answer and fails the test if the callback ran zero times or more than
// once.
bool cpVerify(cpFakeEnv& env, bool ring, ChMemberID dna, const Bytes& proof, RoundNum envRound) {
  int calls = 0;
  bool got = false;
  VerifyCommitteeChannelMemberProof(env, ring, dna, proof, MakeRoundEnvProof(envRound), [&](bool ok) {
    ++calls;
    got = ok;
  });
  EXPECT_EQ(calls, 1);
  return got;
}

TEST(CommitteeProof, SeedAndEnvironmentProof) {
  EXPECT_EQ(CommitteeChannelSeed(12), "<<SHARD:12:RS COMMITTEE CHANNEL>>");
  // 258 is 1 * 256 + 2, which shows the byte order.
  EXPECT_EQ(MakeRoundEnvProof(258), (Bytes{0x00, 0x00, 0x01, 0x02}));
  // The top bit is set here, so a round that went through a signed type on the way would show.
  EXPECT_EQ(*ReadRoundEnvProof(MakeRoundEnvProof(0xfedcba98)), 0xfedcba98u);
  EXPECT_FALSE(ReadRoundEnvProof(Bytes{1, 2, 3}).ok());
  EXPECT_EQ(MemberIdMessage(0x01020304), (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

TEST(CommitteeProof, RingFormLayoutAndPartialDecode) {
  types::VRingSign sig{9, 8, 7};
  std::vector<Address> list{cpAddr(1), cpAddr(2)};
  Bytes b = *encodeCommitteeChannelMemberProof(sig, -2, 0x10203, list);
  // Length 3 in two bytes, the signature 9 8 7, shard -2 as ff ff ff fe, the round in four bytes,
  // then the count 2. That makes 14 bytes, with 2 * 24 = 48 bytes of addresses after them.
  Bytes head{0x00, 0x03, 9, 8, 7, 0xff, 0xff, 0xff, 0xfe, 0x00, 0x01, 0x02, 0x03, 0x02};
  ASSERT_EQ(b.size(), head.size() + 48);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  CommitteeRingProof p;
  ASSERT_FALSE(decodeCommitteeChannelMemberProof(b, p));
  EXPECT_EQ(p.RingSign, sig);
  EXPECT_EQ(p.Shard, -2);
  EXPECT_EQ(p.SignRound, 0x10203u);
  EXPECT_EQ(p.Committee, list);

  // A list that claims more addresses than there are bytes keeps the head.
  Bytes cut(b.begin(), b.end() - 1);
  EXPECT_TRUE(decodeCommitteeChannelMemberProof(cut, p));
  EXPECT_EQ(p.Shard, -2);
  EXPECT_EQ(p.SignRound, 0x10203u);
  EXPECT_TRUE(p.Committee.empty());
  // A short head gives the blank fields.
  Bytes shortHead(b.begin(), b.begin() + 7);
  EXPECT_TRUE(decodeCommitteeChannelMemberProof(shortHead, p));
  EXPECT_EQ(p.Shard, -1);
  EXPECT_EQ(p.SignRound, 0u);
  EXPECT_TRUE(p.Committee.empty());
  // A huge count is refused before anything is allocated.
  Bytes huge(head.begin(), head.end() - 1);
  for (uint8_t c : {0xff, 0xff, 0xff, 0xff, 0x0f}) huge.push_back(c);
  // rfind with position 0 gives 0 only when the text begins with these words.
  EXPECT_EQ(decodeCommitteeChannelMemberProof(huge, p).text().rfind("read overflow", 0), 0u);
}

TEST(CommitteeProof, OwnerFormIsExactly92Bytes) {
  CommitteeOwnerProof o;
  o.Sign.fill(3);
  o.Shard = 7;
  o.Owner = cpAddr(4);
  Bytes b = encodeCommitteeOwnerProof(o);
  ASSERT_EQ(b.size(), OwnerMemberProofSize);
  // The shard follows the 64 signature bytes, so its highest byte is at 64 and its lowest at 67.
  EXPECT_EQ(b[64], 0);
  EXPECT_EQ(b[67], 7);
  CommitteeOwnerProof back;
  ASSERT_FALSE(decodeCommitteeOwnerProof(b, back));
  EXPECT_EQ(back.Owner, o.Owner);
  EXPECT_EQ(back.Shard, 7);
  // 93 bytes here and 91 below, one to each side of the accepted size.
  b.push_back(0);
  EXPECT_TRUE(decodeCommitteeOwnerProof(b, back));
  b.resize(91);
  EXPECT_TRUE(decodeCommitteeOwnerProof(b, back));
}

class CommitteeProofEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint8_t i = 1; i <= 4; ++i) {
      env.Add(cpAddr(i));
      env.committee.push_back(cpAddr(i));
    }
    // The ring is signed at 98 while the tests ask for round 100, so a mix-up of the two rounds
    // would fail.
    env.committeeRound = 98;
    for (const auto& a : env.committee) env.Member(a, 98, env.local);
    env.host = cpAddr(2);
    // This seat makes IsCommittee true at 100; without it the maker would not sign.
    env.Member(cpAddr(2), 100, env.local);
  }
  cpFakeEnv env;
};

TEST_F(CommitteeProofEnv, RingProofOfAMemberVerifiesInsideTheWindow) {
  Result<Bytes> proof = MakeCommitteeChannelMemberProof(env, true, 77, MakeRoundEnvProof(100), {});
  ASSERT_TRUE(proof.ok()) << proof.error().text();
  CommitteeRingProof p;
  ASSERT_FALSE(decodeCommitteeChannelMemberProof(*proof, p));
  EXPECT_EQ(p.SignRound, 98u);
  EXPECT_EQ(p.Shard, 5);
  EXPECT_TRUE(cpVerify(env, true, 77, *proof, 100));
  EXPECT_FALSE(cpVerify(env, true, 78, *proof, 100)) << "another member id";
  // Now above the sign round 98, while all seats are still in place.
  env.bottom = 99;
  EXPECT_FALSE(cpVerify(env, true, 77, *proof, 100)) << "the ring's committee left the window";
  env.bottom = 1;
  // Account 3 did not sign, but as a listed account it must hold a seat too.
  env.members.erase({cpAddr(3), 98, env.local});
  EXPECT_FALSE(cpVerify(env, true, 77, *proof, 100)) << "a listed account is no member";
}

TEST_F(CommitteeProofEnv, ProofsOfOtherShardsAreRefusedUnlessTheSibling) {
  Result<Bytes> proof = MakeCommitteeChannelMemberProof(env, true, 5, MakeRoundEnvProof(100), {});
  ASSERT_TRUE(proof.ok());
  env.local = 4;  // the verifier sits in another shard
  // The seats are under shard 5, the proof's shard, because the verifier asks about that one and
  // not about its own shard 4.
  for (const auto& a : env.committee) env.Member(a, 98, 5);
  EXPECT_FALSE(cpVerify(env, true, 5, *proof, 100));
  env.sibling = {true, 5};
  EXPECT_TRUE(cpVerify(env, true, 5, *proof, 100));
}

TEST_F(CommitteeProofEnv, OwnerProofAcceptsTheNeighbourRounds) {
  Result<Bytes> proof = MakeCommitteeChannelMemberProof(env, false, 9, MakeRoundEnvProof(100), {});
  ASSERT_TRUE(proof.ok()) << proof.error().text();
  ASSERT_EQ(proof->size(), OwnerMemberProofSize);
  const Address h = cpAddr(2);
  struct Case {
    RoundNum memberAt, envRound;
    bool want;
  } cases[] = {{50, 50, true}, {51, 50, true}, {49, 50, true}, {48, 50, false}, {0, 1, false}, {2, 1, true}};
  for (const auto& c : cases) {
    // Each case leaves the host a single seat, so a pass can come from that round alone. The one
    // proof serves all cases, as the owner form carries no round.
    env.members.clear();
    env.Member(h, c.memberAt, env.local);
    EXPECT_EQ(cpVerify(env, false, 9, *proof, c.envRound), c.want) << c.memberAt << " at " << c.envRound;
  }
  // Gives the host a seat at the round asked for, so a missing seat there is not what refuses the
  // proof.
  env.Member(h, 50, env.local);
  EXPECT_FALSE(cpVerify(env, true, 9, *proof, 50)) << "a ring verifier does not read the owner form";
}

TEST_F(CommitteeProofEnv, MakerFailuresAndOldProofs) {
  const Bytes envProof = MakeRoundEnvProof(100);
  Result<Bytes> fresh = MakeCommitteeChannelMemberProof(env, true, 3, envProof, {});
  ASSERT_TRUE(fresh.ok());

  // Without the seat at 100 the maker cannot sign afresh and turns to the old proof, whose ring at
  // 98 is untouched.
  env.members.erase({cpAddr(2), 100, env.local});
  Result<Bytes> again = MakeCommitteeChannelMemberProof(env, true, 3, envProof, *fresh);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *fresh) << "a still-valid old proof is given back";
  EXPECT_EQ(MakeCommitteeChannelMemberProof(env, true, 3, envProof, {}).error().text(),
            "no qualification @makeCommitteeChannelMemberProof");
  // The old ring of round 98 now lies below the bottom round, so it is no longer given back.
  env.bottom = 99;
  EXPECT_EQ(MakeCommitteeChannelMemberProof(env, true, 3, envProof, *fresh).error().text(),
            "no qualification @makeCommitteeChannelMemberProof");

  env.Member(cpAddr(2), 100, env.local);
  // The host has its seat at 100 again but is missing from the ring list, so the index stays -1.
  env.committee = {cpAddr(1), cpAddr(3)};
  EXPECT_EQ(MakeCommitteeChannelMemberProof(env, true, 3, envProof, {}).error().text(), "host is not in committee");
  // One byte is too short for a round; the maker replaces the codec's error with its own text.
  EXPECT_EQ(MakeCommitteeChannelMemberProof(env, true, 3, Bytes{1}, {}).error().text(),
            "no qualification @makeCommitteeChannelMemberProof");
  env.host = cpAddr(9);  // a member without an account at the round
  env.Member(cpAddr(9), 100, env.local);
  EXPECT_EQ(MakeCommitteeChannelMemberProof(env, true, 3, envProof, {}).error().text(),
            "no account at this round (ledger is not normal)");
  // The host is tested before anything else, so the seats and keys set above play no part.
  env.host.reset();
  Error noHost = MakeCommitteeChannelMemberProof(env, true, 3, envProof, {}).error();
  EXPECT_EQ(noHost.code(), 44);
  EXPECT_EQ(noHost.text(), "no host @makeCommitteeChannelMemberProof");
}

}  // namespace
}  // namespace qc::node::localproc::committee
