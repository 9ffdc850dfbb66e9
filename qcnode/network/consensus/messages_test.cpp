/*
 * These tests fix the wire layout, the signed bytes and the failure behaviour of the consensus
 * message bodies. Sample builders fill messages with recognisable values, which are then
 * marshalled, read back, cut short or edited. Real validation keys show which edits break a
 * signature, and test hooks stand in for the vote object codec where a polka or reply needs one.
 * The tag switch is a global that shifts every offset in tagged bodies, so tests that vary it do
 * so through a scoped guard, while those that index bytes directly expect it to be off.
 */
#include "network/consensus/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "network/consensus/votetraits_test.h"
#include "types/core/switches.h"
#include "types/keys/validationkey.h"

namespace qc::network::consensus {
namespace {

using testing::MakeTestObject;
using testing::TestAddr;
using testing::TestSign;
using testing::TestVoteObjectTraits;

// A failed write is recorded without stopping the test, so the returned bytes may then be
// incomplete.
template <class M>
types::Bytes marshalMsg(const M& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

// Sets TF_USE_MSG_TAG for the scope.
struct MsgTagSwitch {
  // The member initialiser runs before the constructor body, so saved holds the value from before
  // the switch. The destructor puts it back even when an ASSERT leaves the test early.
  bool saved = types::TF_USE_MSG_TAG;
  explicit MsgTagSwitch(bool on) { types::TF_USE_MSG_TAG = on; }
  ~MsgTagSwitch() { types::TF_USE_MSG_TAG = saved; }
};

ledger::roundstate::VoteInfo carriedPrevote(uint8_t n, uint16_t weight) {
  ledger::roundstate::VoteInfo v;
  v.Voter = TestAddr(n);
  v.Weight = weight;
  v.Sign = TestSign(n);
  return v;
}

// Neighbouring fields get different non-default values, so a field that is skipped or swapped on
// the wire shows up in the comparison after reading.
msgProposeState sampleProposal() {
  msgProposeState m;
  m.tag.v = 0x1234;
  m.isPrimaryProposer = true;
  m.shard = 3;
  m.proposer = TestAddr(7);
  m.nextRound = 991;
  m.info = types::BinData{1, 2, 3};
  m.proof = types::BinData{9, 8};
  m.sign = TestSign(5);
  return m;
}

msgPrevoteState samplePrevote() {
  msgPrevoteState m;
  m.tag.v = 0x0102;
  m.shard = 2;
  m.stage = PREVOTE_STAGE_3rd;
  m.candidate[0] = 0xCA;
  m.nextRound = 44;
  m.voteSign = TestSign(1);
  m.sender = TestAddr(4);
  m.sign = TestSign(2);
  return m;
}

// The weights 100 and 87 add up to 187, the smallest total that passes the quorum check for a
// committee weight of 280.
msgPrecommitState samplePrecommit() {
  msgPrecommitState m;
  m.tag.v = 0x0203;
  m.shard = 1;
  m.candidate[31] = 0xFE;
  m.nextRound = 45;
  m.voteSign = TestSign(3);
  m.votes = {carriedPrevote(1, 100), carriedPrevote(2, 87)};
  m.stage = PREVOTE_STAGE_2nd;
  m.sender = TestAddr(9);
  m.sign = TestSign(4);
  return m;
}

msgRequestCandidate sampleRequest() {
  msgRequestCandidate m;
  m.tag.v = 7;
  for (size_t i = 0; i < m.senderVKey.size(); ++i) m.senderVKey[i] = static_cast<uint8_t>(i + 1);
  m.key.Candidate[5] = 0x55;
  m.key.NextRound = 12345;
  return m;
}

TEST(ConsensusMessages, WrittenSizesWithAndWithoutTheTag) {
  msgProposeState small;
  small.nextRound = 5;  // a non-primary proposal with empty info and proof
  struct Case {
    const char* name;
    std::function<types::Bytes()> write;
    size_t size;
  };
  // Each sum follows the wire order. In the proposal the two 2s are the length prefixes of the
  // empty info and proof; in the precommit the lone 1 after sign is the vote count, followed by
  // two 90-byte entries.
  const std::vector<Case> cases = {
      {"proposal", [&] { return marshalMsg(small); }, 1 + 4 + 24 + 4 + 2 + 2 + 64},
      {"prevote", [] { return marshalMsg(samplePrevote()); }, 4 + 1 + 32 + 4 + 64 + 24 + 64},
      {"precommit", [] { return marshalMsg(samplePrecommit()); }, 4 + 32 + 4 + 64 + 1 + 24 + 64 + 1 + 2 * 90},
      {"request", [] { return marshalMsg(sampleRequest()); }, 33 + 36},
  };
  for (bool tagOn : {false, true}) {
    MsgTagSwitch sw(tagOn);
    // The two tag bytes are the whole difference between the settings, so a prevote takes 193
    // bytes without the tag and 195 with it.
    for (const Case& c : cases) EXPECT_EQ(c.write().size(), c.size + (tagOn ? 2 : 0)) << c.name << " tag " << tagOn;
  }
  // Literal totals back up the sums above, so an edit to a term cannot quietly change the expected
  // format.
  EXPECT_EQ(cases[0].size, 101u);
  EXPECT_EQ(cases[1].size, 193u);
  EXPECT_EQ(cases[2].size, 374u);
  EXPECT_EQ(cases[3].size, 69u);
}

// Besides comparing fields, each block feeds every proper prefix of the encoding to a new message.
// All of them must fail, because no body has an optional tail: even a cut that removes just the
// last byte leaves a field or list entry incomplete.
TEST(ConsensusMessages, RoundTripsAndEveryCutFails) {
  for (bool tagOn : {false, true}) {
    MsgTagSwitch sw(tagOn);
    {
      const msgProposeState m = sampleProposal();
      const types::Bytes b = marshalMsg(m);
      msgProposeState back;
      types::BytesReader r(b);
      ASSERT_FALSE(back.Unmarshal(r));
      EXPECT_EQ(r.Len(), 0);
      // With the switch off the tag never reaches the wire, so the reader leaves it at its default
      // of 0 although the sample set it.
      EXPECT_EQ(back.tag.v, tagOn ? m.tag.v : 0);
      EXPECT_EQ(back.isPrimaryProposer, m.isPrimaryProposer);
      EXPECT_EQ(back.shard, m.shard);
      EXPECT_EQ(back.proposer, m.proposer);
      EXPECT_EQ(back.nextRound, m.nextRound);
      EXPECT_EQ(back.info, m.info);
      EXPECT_EQ(back.proof, m.proof);
      EXPECT_EQ(back.sign, m.sign);
      for (size_t n = 0; n < b.size(); ++n) {
        msgProposeState cut;
        types::BytesReader cr(types::ByteView(b.data(), n));
        EXPECT_TRUE(cut.Unmarshal(cr)) << "proposal cut " << n;
      }
    }
    {
      const msgPrevoteState m = samplePrevote();
      const types::Bytes b = marshalMsg(m);
      msgPrevoteState back;
      types::BytesReader r(b);
      ASSERT_FALSE(back.Unmarshal(r));
      EXPECT_EQ(back.tag.v, tagOn ? m.tag.v : 0);
      EXPECT_EQ(back.shard, m.shard);
      EXPECT_EQ(back.stage, m.stage);
      EXPECT_EQ(back.candidate, m.candidate);
      EXPECT_EQ(back.nextRound, m.nextRound);
      EXPECT_EQ(back.voteSign, m.voteSign);
      EXPECT_EQ(back.sender, m.sender);
      EXPECT_EQ(back.sign, m.sign);
      for (size_t n = 0; n < b.size(); ++n) {
        msgPrevoteState cut;
        types::BytesReader cr(types::ByteView(b.data(), n));
        EXPECT_TRUE(cut.Unmarshal(cr)) << "prevote cut " << n;
      }
    }
    {
      const msgPrecommitState m = samplePrecommit();
      const types::Bytes b = marshalMsg(m);
      // The carried prevotes come last on the wire, after stage, sender and sign.
      const size_t head = (tagOn ? 2 : 0) + 4 + 32 + 4 + 64;
      EXPECT_EQ(b[head], m.stage);
      EXPECT_EQ(b[head + 1 + 24 + 64], 2);  // the vote count
      msgPrecommitState back;
      types::BytesReader r(b);
      ASSERT_FALSE(back.Unmarshal(r));
      EXPECT_EQ(back.shard, m.shard);
      EXPECT_EQ(back.candidate, m.candidate);
      EXPECT_EQ(back.nextRound, m.nextRound);
      EXPECT_EQ(back.voteSign, m.voteSign);
      EXPECT_EQ(back.votes, m.votes);
      EXPECT_EQ(back.stage, m.stage);
      EXPECT_EQ(back.sender, m.sender);
      EXPECT_EQ(back.sign, m.sign);
      for (size_t n = 0; n < b.size(); ++n) {
        msgPrecommitState cut;
        types::BytesReader cr(types::ByteView(b.data(), n));
        EXPECT_TRUE(cut.Unmarshal(cr)) << "precommit cut " << n;
      }
    }
    {
      const msgRequestCandidate m = sampleRequest();
      const types::Bytes b = marshalMsg(m);
      msgRequestCandidate back;
      types::BytesReader r(b);
      ASSERT_FALSE(back.Unmarshal(r));
      EXPECT_EQ(back.senderVKey, m.senderVKey);
      EXPECT_EQ(back.key, m.key);
      for (size_t n = 0; n < b.size(); ++n) {
        msgRequestCandidate cut;
        types::BytesReader cr(types::ByteView(b.data(), n));
        EXPECT_TRUE(cut.Unmarshal(cr)) << "request cut " << n;
      }
    }
  }
}

TEST(ConsensusMessages, PrecommitRefusesAVoteCountBeyondTheBytesLeft) {
  msgPrecommitState m = samplePrecommit();
  types::Bytes b = marshalMsg(m);
  // Claim 3 entries where two (180 bytes) remain.
  const size_t countAt = 4 + 32 + 4 + 64 + 1 + 24 + 64;
  ASSERT_EQ(b[countAt], 2);
  b[countAt] = 3;
  msgPrecommitState back;
  types::BytesReader r(b);
  Error err = back.Unmarshal(r);
  // The message shows the comparison itself: 3 entries of 90 bytes need 270, but 180 are left. The
  // empty vote list afterwards shows that the count is judged before entries are stored.
  EXPECT_EQ(err.text(), "read overflow : 3*90>180");
  EXPECT_TRUE(back.votes.empty());
  // A huge count in several 7-bit groups is refused the same way.
  types::Bytes huge(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(countAt));
  // The buffer ends right after the count, so no bytes remain for entries and a reader that
  // reserved space by the count alone would ask for far too much.
  for (uint8_t g : {0xFF, 0xFF, 0xFF, 0x0F}) huge.push_back(g);
  msgPrecommitState back2;
  types::BytesReader r2(huge);
  EXPECT_NE(back2.Unmarshal(r2).text().find("read overflow : "), std::string::npos);
}

// Each message is signed once, then copies are edited while keeping the old signature. An edit to
// a covered field must make verification fail, and an edit to an uncovered one must leave it
// passing, so the test pins both what is in the signed form and what is not.
TEST(ConsensusMessages, SignedFormsCoverTheirFieldsOnly) {
  auto kp = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(kp.ok());
  auto verifies = [&](const Bytes& signedForm, const VSign& sig) {
    return types::VerifyByValidationKey(&kp->pk, signedForm, &sig);
  };
  auto signOf = [&](const Bytes& signedForm) { return *types::SignByValidationKey(&kp->sk, signedForm); };

  {
    msgProposeState m = sampleProposal();
    m.sign = signOf(m.serialize());
    // Fields 2 to 7, in the same encoding as on the wire.
    types::Buffer want;
    ASSERT_FALSE(types::BinaryWrites(want, m.isPrimaryProposer, m.shard, m.proposer, m.nextRound, m.info, m.proof));
    // Comparing bytes also fixes the field order, which the edits below could not detect on their
    // own.
    EXPECT_EQ(m.serialize(), want.Data());
    std::vector<std::pair<const char*, std::function<void(msgProposeState&)>>> signedEdits = {
        {"primary", [](msgProposeState& x) { x.isPrimaryProposer = !x.isPrimaryProposer; }},
        {"shard", [](msgProposeState& x) { ++x.shard; }},
        {"proposer", [](msgProposeState& x) { x.proposer[3] ^= 1; }},
        {"round", [](msgProposeState& x) { ++x.nextRound; }},
        {"info", [](msgProposeState& x) { x.info.push_back(0); }},
        {"proof", [](msgProposeState& x) { x.proof[0] ^= 1; }},
    };
    for (auto& [name, edit] : signedEdits) {
      msgProposeState x = m;
      edit(x);
      EXPECT_FALSE(verifies(x.serialize(), x.sign)) << name;
    }
    // Flipping all the tag bits keeps the signature valid, since serialize leaves the tag out.
    msgProposeState tagged = m;
    tagged.tag.v ^= 0xFFFF;
    EXPECT_TRUE(verifies(tagged.serialize(), tagged.sign));
  }
  {
    msgPrevoteState m = samplePrevote();
    m.sign = signOf(m.serialize());
    std::vector<std::pair<const char*, std::function<void(msgPrevoteState&)>>> signedEdits = {
        {"shard", [](msgPrevoteState& x) { ++x.shard; }},
        {"stage", [](msgPrevoteState& x) { x.stage = 0; }},
        {"candidate", [](msgPrevoteState& x) { x.candidate[9] ^= 1; }},
        {"round", [](msgPrevoteState& x) { --x.nextRound; }},
        {"voteSign", [](msgPrevoteState& x) { x.voteSign[0] ^= 1; }},
    };
    for (auto& [name, edit] : signedEdits) {
      msgPrevoteState x = m;
      edit(x);
      EXPECT_FALSE(verifies(x.serialize(), x.sign)) << name;
    }
    // The sender is bound by the key the receiver verifies with, not by the form.
    msgPrevoteState other = m;
    other.sender = TestAddr(99);
    EXPECT_EQ(other.serialize(), m.serialize());
  }
  {
    msgPrecommitState m = samplePrecommit();
    m.sign = signOf(m.serialize());
    // The list edits change the form in different ways: dropping or repeating an entry changes the
    // count as well as the length, while swapping two entries keeps both and changes just the byte
    // order. A receiver therefore cannot reorder or trim the votes and still verify the same
    // signature.
    std::vector<std::pair<const char*, std::function<void(msgPrecommitState&)>>> signedEdits = {
        {"shard", [](msgPrecommitState& x) { ++x.shard; }},
        {"candidate", [](msgPrecommitState& x) { x.candidate[0] ^= 1; }},
        {"round", [](msgPrecommitState& x) { ++x.nextRound; }},
        {"voteSign", [](msgPrecommitState& x) { x.voteSign[63] ^= 1; }},
        {"a carried weight", [](msgPrecommitState& x) { x.votes[1].Weight = 200; }},
        {"a carried signature", [](msgPrecommitState& x) { x.votes[0].Sign[1] ^= 1; }},
        {"a dropped prevote", [](msgPrecommitState& x) { x.votes.pop_back(); }},
        {"a repeated prevote", [](msgPrecommitState& x) { x.votes.push_back(x.votes[0]); }},
        {"the order of prevotes", [](msgPrecommitState& x) { std::swap(x.votes[0], x.votes[1]); }},
    };
    for (auto& [name, edit] : signedEdits) {
      msgPrecommitState x = m;
      edit(x);
      EXPECT_FALSE(verifies(x.serialize(), x.sign)) << name;
    }
    // Stage and sender travel in the message but outside its signed form, so replacing both leaves
    // verification passing.
    msgPrecommitState unsignedEdit = m;
    unsignedEdit.stage = PREVOTE_STAGE_3rd;
    unsignedEdit.sender = TestAddr(1);
    EXPECT_TRUE(verifies(unsignedEdit.serialize(), unsignedEdit.sign));
  }
}

// Follows a lock through the adaptor and back, then checks the ledger lists derived from it and
// the failing cases. The adaptor shares the lock with the test, so later changes to the lock show
// up in later writes.
TEST(ConsensusMessages, PolkaCarriesTheLockWithAllItsVotes) {
  TestVoteObjectTraits tr;
  auto lock = std::make_shared<LockedCandidate>();
  lock->Cand = std::make_shared<Candidate>();
  lock->Cand->Round = 30;
  lock->Cand->State = MakeTestObject(30, "locked");
  lock->Cand->vrfProof = types::BinData{4, 4};
  lock->Stage = PREVOTE_STAGE_2nd;
  // Address, signature and weight all derive from the stage number, so a vote filed under the
  // wrong stage is noticed. The precommit stage is 3, for example, which gives TestAddr(4) and
  // weight 63, the pair checked after reading.
  for (VoteStage st : {PREVOTE_STAGE_1st, PREVOTE_STAGE_2nd, PRECOMMIT_STAGE}) {
    auto v = std::make_shared<Vote>();
    v->Candidate[0] = st;
    v->Signature = TestSign(st);
    v->Weight = 60 + st;
    lock->Cand->GetVotes(st)[TestAddr(static_cast<uint8_t>(st + 1))] = v;
  }

  marshalAdaptor ad(msgInformPolka{5, lock}, &tr);
  types::Buffer b;
  ASSERT_FALSE(ad.Marshal(b));
  // The adaptor writes the live lock: a vote added after it was made goes out.
  auto late = std::make_shared<Vote>();
  late->Weight = 1;
  lock->Cand->GetVotes(PREVOTE_STAGE_2nd)[TestAddr(50)] = late;
  types::Buffer b2;
  ASSERT_FALSE(ad.Marshal(b2));
  // The second write is longer by exactly one voter entry: the late vote joins an existing stage,
  // so no new stage header is needed.
  EXPECT_EQ(b2.Len(), b.Len() + VoterEntrySize);

  msgInformPolka back;
  types::BytesReader r(b2.View());
  ASSERT_FALSE(back.unmarshalWithTraits(r, tr));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(back.shard, 5);
  ASSERT_NE(back.state, nullptr);
  // Reading must allocate its own record; sharing the sender's lock would make the comparisons
  // below pass without proving anything.
  ASSERT_NE(back.state, lock);
  EXPECT_EQ(back.state->Stage, PREVOTE_STAGE_2nd);
  EXPECT_EQ(back.state->Cand->Round, 30u);
  EXPECT_EQ(back.state->Cand->vrfProof, lock->Cand->vrfProof);
  EXPECT_EQ(back.state->Cand->votes.size(), 3u);
  EXPECT_EQ(back.state->Cand->GetVotes(PREVOTE_STAGE_2nd).size(), 2u);
  EXPECT_EQ(back.state->Cand->GetVotes(PRECOMMIT_STAGE).at(TestAddr(4))->Weight, 63);

  // The validator list of the lock: the locked stage, low 16 bits of weight.
  lock->Cand->GetVotes(PREVOTE_STAGE_2nd).at(TestAddr(2))->Weight = 65536 + 61;
  auto validators = lock->GetValidatorList();
  ASSERT_EQ(validators.size(), 2u);
  // Index 0 relies on the voter map yielding TestAddr(2) ahead of the late voter, TestAddr(50).
  EXPECT_EQ(validators[0].Voter, TestAddr(2));
  EXPECT_EQ(validators[0].Weight, 61);
  EXPECT_EQ(validators[0].Sign, TestSign(1));
  lock->Cand->AddSubProposers(TestAddr(8), types::BinData{1, 2});
  auto subs = lock->GetSubProposerList();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].Proposer, TestAddr(8));
  // The sub-proposer was added with a proof of two bytes, yet the ledger record carries the
  // address alone.
  EXPECT_TRUE(subs[0].VrfProof.empty());
  LockedCandidate unlocked;
  EXPECT_TRUE(unlocked.GetValidatorList().empty());

  // Nothing to send without a lock or a writer; a refused object fails the read.
  EXPECT_TRUE(marshalAdaptor(msgInformPolka{5, nullptr}, &tr).Marshal(b));
  EXPECT_TRUE(marshalAdaptor(msgInformPolka{5, lock}, nullptr).Marshal(b));
  // The test hooks write this object without complaint and reject it on reading, so the failure
  // arises on the receiving side. Its text must come back unchanged through the candidate, the
  // lock and the polka.
  lock->Cand->State = MakeTestObject(30, "refuse");
  types::Buffer rb;
  ASSERT_FALSE(ad.Marshal(rb));
  msgInformPolka refused;
  types::BytesReader rr(rb.View());
  EXPECT_EQ(refused.unmarshalWithTraits(rr, tr).text(), "refused vote object");
}

// The hooks pointer is local to each side and never sent, so a receiver has to set it before
// reading. The test covers a read without hooks, a full read, all truncated reads and a write from
// an unset message.
TEST(ConsensusMessages, CandidateReplyNeedsItsHooksAndCarriesTheCandidate) {
  TestVoteObjectTraits tr;
  msgReplyCandidate m;
  m.tr = &tr;
  m.state = MakeTestObject(8, "reply");
  m.backup = true;
  m.blank = false;
  m.vrfProof = types::BinData{7, 7, 7};
  const types::Bytes b = marshalMsg(m);
  // backup, blank, proof, then the object.
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0);

  msgReplyCandidate back;
  types::BytesReader noHooks(b);
  // Unmarshal refuses a null tr before it reads anything. The same message can then be used again
  // once the hooks are set, here with a new reader over the same bytes.
  EXPECT_TRUE(back.Unmarshal(noHooks));
  back.tr = &tr;
  types::BytesReader r(b);
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_TRUE(back.backup);
  EXPECT_FALSE(back.blank);
  EXPECT_EQ(back.vrfProof, m.vrfProof);
  EXPECT_EQ(testing::AsTestObject(back.state).payload, testing::AsTestObject(m.state).payload);
  for (size_t n = 0; n < b.size(); ++n) {
    msgReplyCandidate cut;
    cut.tr = &tr;
    types::BytesReader cr(types::ByteView(b.data(), n));
    EXPECT_TRUE(cut.Unmarshal(cr)) << "reply cut " << n;
  }
  // A default message has neither hooks nor object, and the missing hooks are reported first,
  // before any byte is written.
  msgReplyCandidate unset;
  types::Buffer ub;
  EXPECT_TRUE(unset.Marshal(ub));
}

// With a total weight of 280, two thirds is about 186.67. A sum of 186 therefore fails (3 * 186 =
// 558, below 560) and 187 passes (561). How the weight is split does not matter, as the single
// vote of 187 shows, and an empty list counts as 0.
TEST(ConsensusMessages, PrecommitJustificationNeedsMoreThanTwoThirds) {
  // The carried prevotes as they arrive; the receiver weighs them.
  struct Case {
    std::vector<uint16_t> weights;
    bool blank;
    const char* err;
  };
  const std::vector<Case> cases = {
      {{100, 86}, false, "insufficient precommit votes"},
      {{100, 87}, false, ""},
      {{187}, false, ""},
      {{}, false, "insufficient precommit votes"},
      {{100, 86}, true, ""},  // a blank candidate needs no quorum of prevotes
  };
  for (const Case& c : cases) {
    msgPrecommitState m = samplePrecommit();
    m.votes.clear();
    for (size_t i = 0; i < c.weights.size(); ++i) m.votes.push_back(carriedPrevote(static_cast<uint8_t>(i + 1), c.weights[i]));
    msgPrecommitState back;
    types::Bytes b = marshalMsg(m);
    types::BytesReader r(b);
    ASSERT_FALSE(back.Unmarshal(r));
    // The weights are summed after the round trip, so the check sees what a receiver would read;
    // the 64-bit total leaves ample room for adding 16-bit weights.
    int64_t total = 0;
    for (const auto& v : back.votes) total += v.Weight;
    Candidate cand;
    cand.Blank = c.blank;
    // An empty error text stands for success, which lets one comparison cover both accepted and
    // refused cases.
    EXPECT_EQ(CheckPrecommitJustification(cand, total, 280).text(), c.err) << total << " blank " << c.blank;
  }
}

}  // namespace
}  // namespace qc::network::consensus
