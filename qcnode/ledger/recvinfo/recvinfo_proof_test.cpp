// Entry, list and timeout proofs of the receive lists, and the rounds the
// ledger proves in.
#include "ledger/recvinfo/recvinfo_proof.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ledger/recvinfo/recvinfo_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::recvinfo {

using roundstate::RoundState;

namespace {

using namespace recvtest;

// Answers the prover's questions from sets that a test fills in, while round states are read
// through the referenced FakeRecvLedger. Both therefore see the same chain, and that ledger must
// outlive this object.
class FakeProofLedger final : public IRecvInfoProofLedger {
 public:
  explicit FakeProofLedger(FakeRecvLedger& l) : l_(l) {}
  std::set<RoundNum> selected;  // rounds in which this node is selected
  std::set<Address> accounts, outgoing, homeNotOpened;
  // Answers no for a percentage other than 10, so the tests also pin the share that the prover
  // asks for.
  bool IsRandomSelectedNode(RoundNum r, int percent) override { return percent == 10 && selected.count(r) != 0; }
  // The round is ignored here and in the next two answers: membership in a set holds for all
  // rounds of a test.
  bool HasAccountAt(const Address& a, RoundNum) override { return accounts.count(a) != 0; }
  bool IsAccountOutgoingAt(const Address& a, RoundNum) override { return outgoing.count(a) != 0; }
  bool IsHomeShardAndIsAccountNotOpened(const Address& a) override { return homeNotOpened.count(a) != 0; }
  std::shared_ptr<RoundState> getNextValidatedRoundStateAfter(RoundNum r) override {
    // upper_bound finds the first round strictly above r: with 8 to 16 in steps of 2, 9 gives 10
    // and 12 gives 14. For 16 nothing lies above, so the latest state, 16, is returned.
    auto it = l_.roundStates.upper_bound(r);
    if (it != l_.roundStates.end()) return it->second;
    return l_.roundStates.empty() ? nullptr : l_.roundStates.rbegin()->second;
  }

 private:
  FakeRecvLedger& l_;
};

// A holder with leads to several receivers and validated round states 8 to
// 16 whose receive hashes are the holder's; the receiver's shard view is
// the same chain.
class ProofTest : public HolderFixture {
 protected:
  void SetUp() override {
    HolderFixture::SetUp();
    // Round 13 is left out on purpose of the limits below: 12 falls on a validated round, 13
    // between two of them.
    l.validated = {8, 10, 12, 14, 16};
    limit12 = lead(ProvideScript(receiver, sender, 0, 9, 3), sender, 8);
    limit13 = lead(ProvideScript(receiver, sender, 1, 10, 3), sender, 8);
    plain = lead(Transfer(receiver, 2, 7), sender, 8);
    // These two leads go to other receivers, so the root tree has several leaves and a list proof
    // has siblings to fold through.
    lead(Transfer(RAddr(4), 3, 7), sender, 8);
    lead(Transfer(RAddr(5), 0, 7), RAddr(6), 8);
    sealRounds();
  }
  // Makes the round states agree with the holder's present lists. Run it again after changing an
  // entry directly, or the proof builders meet trees that do not match the stored receive hash.
  void sealRounds() {
    l.roundStates.clear();
    // Cached trees have to go before the hashes are computed, since they may reflect the entries
    // as they were.
    h.ClearAllRecvHashMerkleTree();
    for (RoundNum r : l.validated) {
      auto rs = std::make_shared<RoundState>();
      rs->Core.NextRound = r;
      rs->Core.RecvHash = h.CalculateHashWithPolka(l.GetRecvHashConfirmedRound(r), r);
      l.roundStates[r] = rs;
      // The ledger and the shard view share one object per round, so a change made through one
      // shows in the other.
      view.shards[1][r] = rs;
    }
  }
  FakeShardRSView view;
  FakeProofLedger pl{l};
  // Keeps plain pointers to the fixture's members, so entries and round states changed by a test
  // are seen at its next call.
  RecvInfoProver prover{&l, &pl, &h};
  TxRecvInfoPtr limit12, limit13, plain;
};

TEST_F(ProofTest, TimeoutProofsCountFromTheSecondValidatedRoundAfterTheLimit) {
  // The latest round is 16 and the one before it 14. Limit 12 is itself validated, so the next
  // round, 14, is chosen; limit 13 first moves up to 14 and then to 16.
  ASSERT_EQ(prover.GetConfirmingRoundOfRecvInfo(*limit12).value(), 14u);
  ASSERT_EQ(prover.GetConfirmingRoundOfRecvInfo(*limit13).value(), 16u);
  struct Case {
    const char* name;
    TxRecvInfoPtr entry;
    RoundNum confirming;
    bool verified;
    int code;  // -1: no error
  } cases[] = {{"limit 12 at 12", limit12, 12, false, util::cerrors::E_InvalidRound},
               {"limit 12 at 14", limit12, 14, true, -1},
               {"limit 12 at 16", limit12, 16, true, -1},
               {"limit 13 at 14", limit13, 14, false, util::cerrors::E_InvalidRound},
               {"limit 13 at 16", limit13, 16, true, -1}};
  for (const Case& c : cases) {
    // A proof is made even for the rounds that come too early, because the entry counts in their
    // hash as well; refusing them is left to Verify.
    std::optional<TxTimeoutProof> p = prover.MakeTimeoutProof(receiver, *c.entry, c.confirming);
    ASSERT_TRUE(p) << c.name;
    // It travels as a MsgRecvInfoProof.
    types::Buffer b;
    ASSERT_FALSE(p->Write(b)) << c.name;
    MsgRecvInfoProof msg;
    types::BytesReader br(b.Data());
    ASSERT_FALSE(msg.Unmarshal(br)) << c.name;
    EXPECT_EQ(msg.Shard, 1);
    EXPECT_EQ(msg.RecvInfoProof.ConfirmingRound, c.confirming);
    EXPECT_EQ(msg.RecvInfoProof.ConfirmedRound, p->RecvInfoProof.ConfirmedRound);
    EXPECT_TRUE(msg.RecvInfo->isEqual(*c.entry)) << c.name;
    TxTimeoutProof back;
    // TxTimeoutProof adds no fields, so assigning the base part fills it completely. The entry is
    // shared with msg, not copied.
    static_cast<MsgRecvInfoProof&>(back) = msg;
    auto [ok, err] = back.Verify(view);
    EXPECT_EQ(ok, c.verified) << c.name;
    EXPECT_EQ(err ? util::cerrors::ErrCode(err) : -1, c.code) << c.name;
    EXPECT_EQ(back.GetTimeoutTx(), msg.RecvInfo->TxiLead->Tx);
    // The tampering checks below mean something only where the untouched proof verifies.
    if (!c.verified) continue;
    // A changed sibling or entry state does not verify.
    TxTimeoutProof bent = back;
    // One flipped bit changes the folded root, so verification gives false.
    bent.RecvInfoProof.RecvInfoProof.Siblings[0][0] ^= 1;
    EXPECT_FALSE(bent.Verify(view).first) << c.name;
    TxTimeoutProof activated = back;
    // Cloned before the follow is set; otherwise back and msg, which share the entry, would change
    // too.
    activated.RecvInfo = back.RecvInfo->clone();
    activated.RecvInfo->TxiFollow = std::make_shared<TxiState>(Activate(0, 11, sender, c.entry->TxiLead->Tx->Height), 0);
    auto [aok, aerr] = activated.Verify(view);
    EXPECT_FALSE(aok) << c.name;
    // The text shows that the entry was turned away for its state, before rounds or hashes were
    // looked at.
    EXPECT_EQ(aerr ? aerr.text() : "", "no timeout entry") << c.name;
  }
  // A shard this node knows no round state of.
  std::optional<TxTimeoutProof> p = prover.MakeTimeoutProof(receiver, *limit12, 14);
  ASSERT_TRUE(p);
  // The view holds states for shard 1 alone, so the lookup fails before the Merkle proof is
  // checked.
  p->Shard = 7;
  auto [ok, err] = p->Verify(view);
  EXPECT_FALSE(ok);
  EXPECT_EQ(util::cerrors::ErrCode(err), util::cerrors::E_NoRS);

  // Limit 12 now lies below the pruned round, so an error is returned although round 14 would
  // still be available.
  l.pruned = 13;
  Result<RoundNum> pruned = prover.GetConfirmingRoundOfRecvInfo(*limit12);
  ASSERT_FALSE(pruned.ok());
  EXPECT_EQ(pruned.error().text(), "timeout round is smaller than pruned round");
}

TEST_F(ProofTest, EntryProofsAndTheRoundsTheyAreMadeIn) {
  // A pending transfer is proven at the latest validated round.
  EXPECT_EQ(prover.GetConfirmingRoundOfRecvInfo(*plain).value(), 16u);
  // Needed for GenerateRecvInfoProof to answer: with no account and no unopened home address, the
  // node would decline.
  pl.accounts.insert(receiver);
  auto [p, err] = prover.GenerateRecvInfoProof(receiver, *plain);
  ASSERT_FALSE(err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ConfirmingRound, 16u);
  EXPECT_TRUE(p->VerifyRecvInfoProof(*plain, l.roundStates[16]->Core.RecvHash));
  // Both entries are in the same tree, yet the path belongs to the leaf of plain, so the hash of
  // limit12 does not fold to the root.
  EXPECT_FALSE(p->VerifyRecvInfoProof(*limit12, l.roundStates[16]->Core.RecvHash));
  // Outgoing at R: this node does not prove.
  pl.outgoing.insert(receiver);
  EXPECT_FALSE(prover.GenerateRecvInfoProof(receiver, *plain).first);
  pl.outgoing.clear();

  // A follow confirmed before C - 1 takes the entry out of the hash: the
  // round moves on, and in a round where it no longer counts no proof is
  // made and no error given.
  plain->TxiFollow = std::make_shared<TxiState>(Activate(0, 9, sender, 2), 9);
  // The new follow changes which rounds the entry counts in, so hashes and trees are made anew
  // before asking for a round.
  sealRounds();
  // Two validated rounds before 16 is 12, and the follow's 9 is at most 11, so the first validated
  // round above 9 is used.
  EXPECT_EQ(prover.GetConfirmingRoundOfRecvInfo(*plain).value(), 10u);
  auto [none, noErr] = prover.generateRecvInfoProofInRound(receiver, *plain, 16);
  EXPECT_FALSE(none);
  EXPECT_FALSE(noErr);
}

TEST_F(ProofTest, ReceiverListProofs) {
  Result<AccountRecvListProof> p = h.GenerateRecvListProof(receiver, 14);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->confirmingRound, 14u);
  // The confirmed round for 14 lies two validated rounds back, past 12.
  EXPECT_EQ(p->confirmedRound, 10u);
  AccountRecvList mine{h.accountInfos[receiver]};
  const Digest goal = l.roundStates[14]->Core.RecvHash;
  EXPECT_TRUE(p->VerifyRecvList(mine, goal));
  // A deep copy, because mine shares the holder's lists and removing an entry there would change
  // the holder as well.
  AccountRecvList fewer{mine.accountInfo->DeepCopy()};
  fewer.accountInfo->txRecvInfos.pop_back();
  EXPECT_FALSE(p->VerifyRecvList(fewer, goal));
  // Without lists the hash is blank, which is refused before any folding.
  EXPECT_FALSE(p->VerifyRecvList(AccountRecvList{}, goal));

  Result<types::MerkleProof> bare = h.GenerateAccountRecvProof(receiver, 14);
  ASSERT_TRUE(bare.ok());

  struct Case {
    const char* name;
    Address owner;
    RoundNum round;
    std::string want;
  } cases[] = {{"a round without its own round state", receiver, 15, "no RS"},
               {"an owner without lists", RAddr(9), 14, "owner does not exist"}};
  for (const Case& c : cases) {
    Result<AccountRecvListProof> r = h.GenerateRecvListProof(c.owner, c.round);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // Breaks the stored hash while the lists stay as they were; with the cached trees cleared, the
  // rebuilt root no longer equals it.
  l.roundStates[14]->Core.RecvHash[0] ^= 1;
  h.ClearAllRecvHashMerkleTree();
  Result<AccountRecvListProof> mismatch = h.GenerateRecvListProof(receiver, 14);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "recvList does not match to RS");

  // The only contributor of its shard: a proof without siblings.
  RecvInfoHolder lone;
  FakeRecvLedger ll;
  ll.current = 20;
  ll.validated = {8, 10, 12};
  lone.Reset(nullptr, &ll);
  ll.Push(sender, Transfer(receiver, 0, 5));
  // Confirms the lead at round 8 directly on the stored entry, before the hash for round 12 is
  // computed.
  lone.addTxLead(RI_RECEIVE, sender, ll.chains[sender][0]).first->TxiLead->ConfirmedRound = 8;
  auto rs = std::make_shared<RoundState>();
  rs->Core.NextRound = 12;
  rs->Core.RecvHash = lone.CalculateHashWithPolka(ll.GetRecvHashConfirmedRound(12), 12);
  ll.roundStates[12] = rs;
  Result<AccountRecvListProof> single = lone.GenerateRecvListProof(receiver, 12);
  ASSERT_TRUE(single.ok());
  // With a single leaf the receiver's root is itself the shard's receive hash, so there is nothing
  // to fold.
  EXPECT_EQ(single->Proof.GetCount(), 0);
  EXPECT_TRUE(single->VerifyRecvList(AccountRecvList{lone.accountInfos[receiver]}, rs->Core.RecvHash));
}

TEST_F(ProofTest, WhoProves) {
  const Address synth = RAddr(7, 1);
  pl.selected = {14};
  pl.accounts = {RAddr(1)};
  pl.outgoing = {RAddr(3)};
  // RAddr(3) is both held and outgoing, which shows that an outgoing account gives no even in
  // round 14, where the node is selected.
  pl.accounts.insert(RAddr(3));
  pl.homeNotOpened = {RAddr(4)};
  struct Case {
    Address receiver;
    RoundNum round;
    // RAddr(1) proves at 16 without being selected, because it is held and not outgoing. RAddr(4)
    // depends on the selection, so 14 passes and 16 does not. RAddr(5) is neither held nor an
    // unopened home address, so being selected at 14 does not help.
    bool want;
  } cases[] = {{synth, 14, true},    {synth, 16, false},   {RAddr(1), 16, true},
               {RAddr(3), 14, false}, {RAddr(4), 14, true}, {RAddr(4), 16, false},
               {RAddr(5), 14, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(prover.CanSendRecvInfoProof(c.receiver, c.round), c.want) << int(c.receiver[0]) << " " << c.round;
  }
}

}  // namespace
}  // namespace qc::ledger::recvinfo
