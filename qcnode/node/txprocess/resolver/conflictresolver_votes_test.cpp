// Conflict decisions over a real ledger: a colliding proposal opens a
// record and the votes move the ledger's chain between the competitors.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ledger/account/pivotstate.h"
#include "ledger/ledger.h"
#include "node/txprocess/resolver/txprocess_ledgershard_test.h"
#include "types/core/constants.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::txprocess::resolver {
namespace {

// A voter of the given task class (low four bits of the first byte).
types::Address cvVoter(uint8_t taskClass, uint16_t n) {
  types::Address a{};
  // The full n sits in bytes 1 and 2, so no two voters with different n share an address; its bits
  // 4 to 7 are also mixed into the first byte, leaving the low half free for the class. For class
  // 5 and n = 0x0123 the bytes are 0x25, 0x01, 0x23, 0x77.
  a[0] = static_cast<uint8_t>((n & 0xF0) | (taskClass & 0x0F));
  a[1] = static_cast<uint8_t>(n >> 8);
  a[2] = static_cast<uint8_t>(n);
  a[3] = 0x77;
  return a;
}

// The conflict is staged on node 2 of a three-node shard. Member order matters: cr, tx1 and tx2
// are initialised from s, so s has to be declared first. Both transfers are built without a
// predecessor argument and differ in amount, which makes them competitors for the same height of
// U.
struct ConflictRig {
  tptest::LedgerShard s{3};
  ConflictResolver& cr = *s.crs[2];
  types::TxPtr tx1 = s.Transfer(5);
  types::TxPtr tx2 = s.Transfer(7);
  ConflictRig() {
    // The order of the two proposals fixes the roles used by the tests: tx1 enters the ledger and
    // becomes the first chain, which keeps the win on a tie, and tx2 is the challenger. The
    // colliding proposal is not an error for the caller, hence the second EXPECT_FALSE.
    EXPECT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(tx1), 1, true, true, nullptr, nullptr));
    EXPECT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(tx2), 1, true, true, nullptr, nullptr));
  }
  uint8_t ownerClass() const { return s.U[0] & 0x0F; }
  // The mask wraps the class within four bits, so an owner of class 15 gets 0 here and the result
  // differs from the owner's class for each possible value.
  uint8_t otherClass() const { return static_cast<uint8_t>((ownerClass() + 1) & 0x0F); }
};

TEST(ConflictDecisions, ACollisionOpensARecordThatKeepsTheLedgersTransaction) {
  ConflictRig r;
  ConflictInfo* rec = r.cr.Conflicts().Get(r.s.U, r.tx1->Height);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Chains().size(), 2u);
  // With no votes both chains weigh the same, so the election falls to the first chain.
  EXPECT_TRUE(types::IsSameTx(rec->Election().Winner.get(), r.tx1.get()));
  EXPECT_TRUE(r.s.Holds(2, r.tx1)) << "no votes: the ledger's transaction stays";
  EXPECT_TRUE(r.cr.Conflicts().IsInConflict(r.s.U, r.tx1->Height));
}

TEST(ConflictDecisions, VotesMoveTheLedgerBetweenTheChains) {
  struct Case {
    const char* name;
    int qualifiedForTx2;
    int unqualifiedForTx1;
    bool wantTx2;
  };
  // A vote from the owner's task class weighs 1000 units and one from another class weighs 1. One
  // qualified vote for tx2 therefore beats 999 others (1000 to 999), while 1000 others draw level,
  // and a challenger needs strictly more to take the ledger.
  const Case cases[] = {
      {"one qualified voter switches the ledger", 1, 0, true},
      {"one qualified voter outweighs 999 unqualified", 1, 999, true},
      {"1000 unqualified tie with it and the first chain keeps the win", 1, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConflictRig r;
    // One counter runs through both loops so that each vote comes from a new address. A repeated
    // voter with the same seq 0 would be refused by AddVoteInfo and fail the assertion.
    uint16_t n = 0;
    const types::TxHeight h = r.tx1->Height;
    for (int i = 0; i < c.unqualifiedForTx1; ++i) ASSERT_TRUE(r.cr.AddVoteInfo(cvVoter(r.otherClass(), n++), r.s.U, r.tx1, 0));
    for (int i = 0; i < c.qualifiedForTx2; ++i) ASSERT_TRUE(r.cr.AddVoteInfo(cvVoter(r.ownerClass(), n++), r.s.U, r.tx2, 0));
    r.cr.ProcessVoteInfo(r.s.U, h);
    EXPECT_EQ(r.s.Holds(2, r.tx2), c.wantTx2);
    // Checked as well as tx2, because a switch has to take the losing transaction out of the
    // ledger and not merely add the winner.
    EXPECT_EQ(r.s.Holds(2, r.tx1), !c.wantTx2);
    const ConflictInfo* rec = r.cr.Conflicts().Get(r.s.U, h);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(types::IsSameTx(rec->Election().Winner.get(), (c.wantTx2 ? r.tx2 : r.tx1).get()));
  }
}

// With vote stakes switched on, a vote weighs its voter's stake in the first
// pivot state whose check round is not above the winner's round (a thousand
// times more for the owner's task class); an unlisted voter weighs nothing,
// and without such a pivot state a vote weighs one base unit again.
TEST(ConflictDecisions, WithVoteStakesEachVoteWeighsItsVotersStake) {
  struct Case {
    const char* name;
    int64_t otherClassStake;  // votes for tx1, the first chain
    int64_t ownerClassStake;  // votes for tx2; 0: not listed
    bool pivotAfterWinner;
    bool wantTx2;
  };
  // The rich voter backs tx1 and the poor one tx2, whose stake is multiplied by 1000. In the first
  // case 999 meets 1 * 1000 and loses; in the second 1000 meets 1000 and the tie keeps tx1. In the
  // last, stakes would give tx1 the win by 5000 to 1000, but base units give 1 to 1000, so tx2
  // wins.
  const Case cases[] = {
      {"stake 999 of another class loses to stake 1 of the owner's class", 999, 1, false, true},
      {"stake 1000 of another class ties with it and the first chain keeps", 1000, 1, false, false},
      {"an unlisted voter of the owner's class weighs nothing", 1, 0, false, false},
      {"no pivot state of the winner's round: base units again", 5000, 1, true, true},
  };
  const bool was = types::TF_USE_VOTE_STAKE_IN_CONFLICT_VOTE;
  types::TF_USE_VOTE_STAKE_IN_CONFLICT_VOTE = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConflictRig r;
    const types::Address rich = cvVoter(r.otherClass(), 1), poor = cvVoter(r.ownerClass(), 2);
    auto pivot = std::make_shared<ledger::account::PivotState>();
    // Equality still qualifies: a check round equal to the winner's round is used, and one round
    // more puts the state out of reach. tx1 is the winner while no votes are counted, so its round
    // is the one to compare with.
    pivot->checkRound = r.tx1->Round + (c.pivotAfterWinner ? 1 : 0);
    pivot->mainTable.voteStakeLimit = types::CurrencyFromI64(1'000'000);
    auto summary = [](int64_t stake) {
      auto s = std::make_shared<ledger::account::PivotSummaryInfo>();
      s->Round = 1;
      s->VoteStake = types::CurrencyFromI64(stake);
      return s;
    };
    pivot->InsertPivotInfo(rich, summary(c.otherClassStake));
    // A stake of 0 means the voter is left out of the pivot state altogether. In base units its
    // vote would win by 1000 to 1; unlisted it adds 0, and the single unit of stake behind tx1 is
    // enough.
    if (c.ownerClassStake > 0) pivot->InsertPivotInfo(poor, summary(c.ownerClassStake));
    // Placed at the front because the search takes the first state that fits; behind another
    // fitting state, these stakes would not be read.
    r.s.L(2).epochs.GetEpochState().pivotStates.insert(r.s.L(2).epochs.GetEpochState().pivotStates.begin(), pivot);
    ASSERT_TRUE(r.cr.AddVoteInfo(rich, r.s.U, r.tx1, 0));
    ASSERT_TRUE(r.cr.AddVoteInfo(poor, r.s.U, r.tx2, 0));
    r.cr.ProcessVoteInfo(r.s.U, r.tx1->Height);
    EXPECT_EQ(r.s.Holds(2, r.tx2), c.wantTx2);
    EXPECT_EQ(r.s.Holds(2, r.tx1), !c.wantTx2);
  }
  types::TF_USE_VOTE_STAKE_IN_CONFLICT_VOTE = was;
}

// Every formatted line of the conflict category while installed.
struct cvConflictLines final : util::clog::ILoggerRuntime {
  std::vector<std::string> lines;
  void keep(util::clog::Bits b, std::string m) {
    // The category is a bit mask, so a line is kept when it shares at least one bit with the
    // conflict category, even if it carries others.
    if ((b.value() & util::clog::CL_ConflictResolver.value()) != 0) lines.push_back(std::move(m));
  }
  void Print(util::clog::Bits b, unsigned, std::string_view m) override { keep(b, std::string(m)); }
  void Printf(util::clog::Bits b, unsigned, std::string_view f, util::clog::Args a) override {
    keep(b, util::strfmt::Format(f, a));
  }
  // Only the message text is kept here; the arguments are not formatted in, unlike in Printf.
  void Printw(util::clog::Bits b, unsigned, bool, std::string_view m, util::clog::Args) override {
    keep(b, std::string(m));
  }
  // Raw output carries no category bits, so keep would have nothing to filter on and both raw
  // calls are dropped.
  void RawPrint(std::string_view) override {}
  void RawPrintf(std::string_view, util::clog::Args) override {}
  // A line counts only when it begins with the conflict prefix and also contains the given part.
  // Calling rfind with position 0 can match nowhere but at the start, so a prefix found later in
  // the line does not count.
  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines)
      if (l.rfind("xconf: nodeid:", 0) == 0 && l.find(part) != std::string::npos) ++n;
    return n;
  }
};

TEST(ConflictDecisions, TheDebugLogTracesADecisionOnlyWhenSwitchedOn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    ConflictRig r;
    const bool was = types::TF_DEBUG_LOG_CONFLICT_VOTE;
    types::TF_DEBUG_LOG_CONFLICT_VOTE = on;
    auto logPtr = std::make_shared<cvConflictLines>();
    cvConflictLines& log = *logPtr;
    // Installed after the rig is built, so the lines logged while the conflict is being set up
    // stay out of the counts.
    util::clog::SetLoggerRuntime(logPtr);
    ASSERT_TRUE(r.cr.AddVoteInfo(cvVoter(r.ownerClass(), 1), r.s.U, r.tx2, 0));
    r.cr.ProcessVoteInfo(r.s.U, r.tx1->Height);
    // The logger is taken out before the counts are read; logPtr still owns the object, so the
    // reference log stays valid.
    util::clog::SetLoggerRuntime(nullptr);
    types::TF_DEBUG_LOG_CONFLICT_VOTE = was;
    EXPECT_TRUE(r.s.Holds(2, r.tx2));
    // Both chains are compared (the first with itself), then the winner replaced.
    EXPECT_EQ(log.Count("processVoteInfo 1 - txOwner:"), on ? 2u : 0u);
    EXPECT_EQ(log.Count("replaceConflictWinner  - caller:unknown, txOwner:"), on ? 1u : 0u);
  }
}

TEST(ConflictDecisions, AVoteNotNewerThanTheVotersCountsOnce) {
  ConflictRig r;
  const types::Address v = cvVoter(r.ownerClass(), 1);
  // A voter may change its mind, but only under a higher seq. After seq 3 for tx2, a vote for tx1
  // is refused at 3 and at 2 and taken at 4, so late or repeated messages cannot bring back an old
  // choice.
  EXPECT_TRUE(r.cr.AddVoteInfo(v, r.s.U, r.tx2, 3));
  EXPECT_FALSE(r.cr.AddVoteInfo(v, r.s.U, r.tx1, 3)) << "equal seq";
  EXPECT_FALSE(r.cr.AddVoteInfo(v, r.s.U, r.tx1, 2)) << "older seq";
  EXPECT_TRUE(r.cr.AddVoteInfo(v, r.s.U, r.tx1, 4));
}

TEST(ConflictDecisions, SettledWhenTheLedgersTransactionIsValidatedAndDroppedAtTheNextPass) {
  ConflictRig r;
  const types::TxHeight h = r.tx1->Height;
  // Run before any later round is validated, this pass has to leave the record open and
  // unconfirmed.
  r.cr.ConfirmConflict();
  ASSERT_TRUE(r.cr.Conflicts().Get(r.s.U, h));
  EXPECT_FALSE(r.cr.Conflicts().Get(r.s.U, h)->Election().IsConfirmed) << "round 25 is not validated yet";
  // Round 30 lies past round 25 of the disputed transaction, which is what allows the next
  // confirmation to settle the record.
  ledger::testing::AddValidatedRS(r.s.L(2), 30, 20);
  r.s.shard.At(2).world.SetRound(31);
  r.cr.ProcessConfirm(30);
  // Confirming and removing are separate steps: the record is still found here, flagged as
  // confirmed, yet its height no longer counts as being in conflict.
  ConflictInfo* rec = r.cr.Conflicts().Get(r.s.U, h);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Election().IsConfirmed);
  EXPECT_FALSE(r.cr.Conflicts().IsInConflict(r.s.U, h));
  // The clock runs in nanoseconds, so this is the one second the timer pass waits for. Removing
  // the record must not disturb the ledger, which is why tx1 is checked again at the end.
  r.s.shard.Advance(1'000'000'000);
  r.cr.OnTimer();
  EXPECT_FALSE(r.cr.Conflicts().Get(r.s.U)) << "a settled record goes at the next one-second pass";
  EXPECT_TRUE(r.s.Holds(2, r.tx1));
}

TEST(ConflictDecisions, ALowerCollisionTakesTheRecordAHigherOneIsCutBack) {
  ConflictRig r;
  const types::TxHeight h = r.tx1->Height;
  // Both new transfers follow tx1, so they compete at h + 1, one above the height already in
  // dispute.
  types::TxPtr child = r.s.Transfer(9, r.tx1);
  types::TxPtr rival = r.s.Transfer(11, r.tx1);
  // A pair above the open record is not voted on: the chain is cut back.
  EXPECT_FALSE(r.cr.AddConflictInfo(r.s.U, h + 1, child, rival));
  ASSERT_TRUE(r.cr.Conflicts().Get(r.s.U, h));
  // A pair below it replaces it.
  types::TxPtr open = r.s.At(2, 0);
  // The same transaction is given as both competitors, since only the height matters for this
  // step: a record at 0 displaces the one at h.
  EXPECT_TRUE(r.cr.AddConflictInfo(r.s.U, 0, open, open));
  EXPECT_FALSE(r.cr.Conflicts().Get(r.s.U, h));
  EXPECT_TRUE(r.cr.Conflicts().Get(r.s.U, 0));
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

// Node 0 hosts U and votes; node 1 reads its votes.
struct VoteWireRig {
  tptest::LedgerShard s{2};
  types::TxPtr tx1 = s.Transfer(5);
  types::TxPtr tx2 = s.Transfer(7);
  // Each message is made by node 0's facade, whatever Sender the vote itself names. A test can
  // thus alter the vote and still deliver a well-formed message, leaving the refusal to the checks
  // on the vote.
  network::MessagePtr Wire(const MsgConflictVoteAck& ack) {
    nodeview::PayloadOf<MsgConflictVoteAck> p(ack);
    return *s.shard.Facade(0).MakeMessageIM(MSG_CONFLICT_VOTE_ACK, &p, 0);
  }
};

TEST(ConflictVoteWire, AVoteIsCheckedForItsHostKeyAndSignature) {
  VoteWireRig r;
  auto good = r.s.crs[0]->GetConflictVoteAckMsg(r.s.U, r.tx2);
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(good->Seq, 0u);
  struct Case {
    const char* name;
    std::function<void(MsgConflictVoteAck&)> change;
    std::string want;  // empty: read and checked
  };
  // Each change breaks one thing in a vote that is otherwise good, and the expected text tells
  // which check refused it. Swapping Tx while keeping the signature shows that the signature
  // covers the choice.
  const Case cases[] = {
      {"the host's own vote", [](MsgConflictVoteAck&) {}, ""},
      {"a voter that is not a host", [](MsgConflictVoteAck& a) { a.Sender = ledger::testing::Addr(77); },
       "only host can vote on conflicts"},
      {"a signature that does not verify", [](MsgConflictVoteAck& a) { a.Sign[5] ^= 0x10; }, "invalid msg sign"},
      {"a signature bound to another choice",
       [&r](MsgConflictVoteAck& a) { a.Tx = r.tx1; }, "invalid msg sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's damage from leaking into the next.
    MsgConflictVoteAck ack = *good;
    c.change(ack);
    auto got = r.s.crs[1]->UnmarshalConflictVoteAckMsg(r.Wire(ack));
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
    }
  }
}

TEST(ConflictVoteWire, AnsweringAgainForAnotherTransactionRaisesTheSeq) {
  VoteWireRig r;
  ConflictResolver& cr = *r.s.crs[0];
  ASSERT_EQ(cr.GetConflictVoteAckMsg(r.s.U, r.tx1)->Seq, 0u);
  ASSERT_EQ(cr.GetConflictVoteAckMsg(r.s.U, r.tx1)->Seq, 0u) << "the same choice keeps its seq";
  // The higher seq is what lets a changed answer through: readers refuse a vote whose seq is not
  // above the last one they hold from that voter. Repeating the same choice gives them nothing
  // new, so its seq stays at 0.
  ASSERT_EQ(cr.GetConflictVoteAckMsg(r.s.U, r.tx2)->Seq, 1u);
}

TEST(ConflictVoteWire, ARevealingVoteOpensTheRecordAndOnlyNewerVotesCount) {
  VoteWireRig r;
  ConflictResolver& reader = *r.s.crs[1];
  // The reader is given tx1 only. It first learns of tx2 from the vote, which therefore has to
  // open the record as well as be counted.
  ASSERT_FALSE(reader.ProcessProposeTx(nullptr, r.s.Proposal(r.tx1), 1, true, true, nullptr, nullptr));
  auto ack = r.s.crs[0]->GetConflictVoteAckMsg(r.s.U, r.tx2);
  ASSERT_TRUE(ack.ok());
  ASSERT_FALSE(reader.OnReceiveConflictVoteAck(nullptr, r.Wire(*ack), 0));
  ConflictInfo* rec = reader.Conflicts().Get(r.s.U, r.tx1->Height);
  ASSERT_TRUE(rec) << "a vote for another transaction at a held height reveals the conflict";
  EXPECT_EQ(rec->Chains().size(), 2u);
  // U is both the account in dispute and the voter, hence the same address twice.
  const VoteInfo* v = reader.GetVoteInfo(r.s.U, r.s.U, r.tx2);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Seq, 0u);
  // No separate ProcessVoteInfo call is needed: receiving the vote also runs the decision, and
  // 1000 units against none move the ledger to tx2.
  EXPECT_TRUE(r.s.Holds(1, r.tx2)) << "a voter of the owner's task class decides alone";
  EXPECT_FALSE(reader.AddVoteInfo(r.s.U, r.s.U, r.tx1, 0)) << "the same seq again";
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

TEST(ConflictDecisions, ALockedRecordKeepsItsLedgerUntilTheLockIsRolledBack) {
  ConflictRig r;
  const types::TxHeight h = r.tx1->Height;
  ledger::Ledger& l = r.s.L(2);
  l.roundStates.ProceedConsensusLock(tptest::LedgerShard::Round + 1);
  // The lock lives in the ledger's round states; this call carries it over to the open records by
  // setting their Locked flag.
  r.cr.CheckLockedRound();
  ASSERT_TRUE(r.cr.Conflicts().Get(r.s.U, h)->Locked);
  ASSERT_TRUE(r.cr.AddVoteInfo(cvVoter(r.ownerClass(), 1), r.s.U, r.tx2, 0)) << "votes are still recorded";
  r.cr.ProcessVoteInfo(r.s.U, h);
  EXPECT_TRUE(r.s.Holds(2, r.tx1)) << "a locked record changes nothing";
  l.roundStates.RollbackConsensusLock();
  // Rolling back the lock is followed by this recheck, which clears the flag on the record. The
  // vote stored during the lock still counts, so the next decision moves the ledger without a new
  // vote.
  r.cr.RecheckLockedRound();
  ASSERT_FALSE(r.cr.Conflicts().Get(r.s.U, h)->Locked);
  r.cr.ProcessVoteInfo(r.s.U, h);
  EXPECT_TRUE(r.s.Holds(2, r.tx2));
}

TEST(SyncWaitingProposals, RunOnceWhenTheSyncCompletesAndAreBounded) {
  tptest::LedgerShard s{1};
  ConflictResolver& cr = *s.crs[0];
  nodeview::tptest::FakeTxNode& node = *s.nodes[0];
  node.host.reset();
  node.inSync = true;
  types::TxPtr tx = s.Transfer(5);
  auto m = s.Proposal(tx);
  // The same message is sent each time and each copy takes a place, so the queue does not merge
  // duplicates. The ten beyond the limit are dropped without an error to the caller.
  for (size_t i = 0; i < ConflictResolver::MaxSyncWaitingProposals + 10; ++i)
    ASSERT_FALSE(cr.ProcessProposeTx(nullptr, m, 1, true, true, nullptr, nullptr));
  EXPECT_EQ(cr.SyncWaitingCount(), ConflictResolver::MaxSyncWaitingProposals);
  EXPECT_FALSE(s.Holds(0, tx));
  // The flag is cleared before the completion is signalled, so that the waiting proposals run
  // against a node that is no longer syncing. They then empty the queue and put tx into the
  // ledger.
  node.inSync = false;
  node.CompleteSync();
  EXPECT_EQ(cr.SyncWaitingCount(), 0u);
  EXPECT_TRUE(s.Holds(0, tx));
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

TEST(ConflictVoteWire, ARequestIsAnsweredOnlyWhenEveryCompetitorIsSignedByTheOwner) {
  VoteWireRig r;
  ASSERT_FALSE(r.s.crs[0]->ProcessProposeTx(nullptr, r.s.Proposal(r.tx1), 1, true, true, nullptr, nullptr));
  // Cloned so that the flipped signature bit does not reach tx2, which the first case needs
  // intact.
  types::TxPtr forged = r.tx2->Clone();
  forged->GetSignature()->v[1] ^= 0x40;
  // Drops a hash computed before the signature was changed, so that the forged copy is not taken
  // for its source.
  forged->ClearHashCache();
  struct Case {
    const char* name;
    types::ShardNum shard;
    types::TxPtr second;
    bool wantError;
  };
  // The last case pairs the forged competitor with another shard's number: the same transaction is
  // an error in the case before it, so a return without error shows that the shard is compared
  // before the signatures are.
  const Case cases[] = {
      {"both competitors signed by the owner", 0, r.tx2, false},
      {"a competitor whose owner signature fails", 0, forged, true},
      {"another shard's request is dropped unchecked", 3, forged, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgConflictVoteReq req;
    req.TxOwner = r.s.U;
    req.Height = r.tx1->Height;
    req.TxShard = c.shard;
    req.Round = tptest::LedgerShard::Round;
    req.Txs = {r.tx1, c.second};
    nodeview::PayloadOf<MsgConflictVoteReq> p(req);
    auto m = r.s.shard.Facade(1).MakeMessageIM(MSG_CONFLICT_VOTE_REQ, &p, 0);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(static_cast<bool>(r.s.crs[0]->OnReceiveConflictVoteReq(nullptr, *m, 0)), c.wantError);
  }
  // While the accounts sync is pending the request is ignored.
  r.s.nodes[0]->blockedSync = network::protocol::SeAccounts.v;
  MsgConflictVoteReq req;
  req.TxOwner = r.s.U;
  // The forged competitor is used again on purpose: checked, it would give an error, so a return
  // without one shows that the request was not examined.
  req.Txs = {r.tx1, forged};
  nodeview::PayloadOf<MsgConflictVoteReq> p(req);
  EXPECT_FALSE(r.s.crs[0]->OnReceiveConflictVoteReq(nullptr, *r.s.shard.Facade(1).MakeMessageIM(MSG_CONFLICT_VOTE_REQ, &p, 0), 0));
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
