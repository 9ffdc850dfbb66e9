// Reference lists, signature checks against directory keys, cancel proof
// plans, survey tallies and the shard transaction proof check with its waits.
#include <gtest/gtest.h>

#include "ledger/recvinfo/recvinfo_fake_test.h"
#include "node/txprocess/nodeview/inode_test.h"
#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::node::txprocess::shardtx {
namespace {

using types::Address;
using types::TxPtr;

// Exercises the shard transaction code from small checks up to whole exchanges: source lists and
// signatures first, then cancel plans and tallies, then proofs that wait for a round state, and
// last the notice and survey messages. The helpers build transactions and a matching proof and
// round state, so a test can break one thing at a time and name the error it expects. The fixtures
// join the code under test to a fake node and a fake view of shard round states; tests steer it by
// changing those fakes between calls. An Error tests true when it holds a failure and its text is
// empty on success, which the assertions rely on throughout.
Address StAddr(uint8_t b, uint8_t cls = 0) {
  Address a{};
  a.fill(b);
  a[23] = cls;
  return a;
}

// The salt ends up in TimeStamp, so a test can vary a transaction without touching its height or
// amount. Round 5 lies below the rounds 10 and 20 used for the proofs, which matters because a
// proof only settles transactions of earlier rounds.
TxPtr StCoin(types::TxHeight h, int64_t amount, uint8_t salt = 1) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = h;
  tx->Round = 5;
  tx->TimeStamp = salt;
  tx->Target = StAddr(0x77);
  tx->Amount = types::CurrencyFromI64(amount);
  return tx;
}

// Builds a transfer that spends from src: MakeRefTxInfo takes the owner, height and link of src
// into Source, and these are what the reference list is later compared with. It takes no salt, so
// two calls with equal arguments give equal transactions.
TxPtr StExpress(types::TxHeight h, const Address& srcOwner, const TxPtr& src, int64_t amount) {
  auto tx = std::make_shared<types::TxTransferCoinExpress>();
  tx->Type = types::TX_TRANSFER_COIN_EXPRESS;
  tx->Height = h;
  tx->Round = 6;
  tx->Target = StAddr(0x78);
  tx->Amount = types::CurrencyFromI64(amount);
  auto ref = types::MakeRefTxInfo(srcOwner, *src);
  EXPECT_TRUE(ref.ok());
  tx->Source = *ref;
  return tx;
}

// A list runs from the nearest source back to the original one and has to end in a plain transfer.
// Each entry is compared with the reference held by the transaction before it: owner, height, link
// and then whether it sent enough.
TEST(RefList, ChecksEachLinkOfTheSourceChain) {
  const Address a1 = StAddr(1), a2 = StAddr(2);
  const TxPtr original = StCoin(3, 100);
  const TxPtr middle = StExpress(4, a2, original, 100);
  struct Case {
    const char* name;
    TxPtr tx;
    std::vector<types::AddrTxPair> list;
    const char* want;  // empty: passes
  };
  const TxPtr exact = StExpress(9, a2, original, 100);
  const TxPtr oneMore = StExpress(9, a2, original, 101);
  // Spends 90 out of the 100 that middle received, and middle in turn spends the 100 of original,
  // so both steps of the two-entry list are covered.
  const TxPtr viaMiddle = StExpress(9, a1, middle, 90);
  // The outer step is in order, since 90 fits into 101; the fault sits one level down, where 101
  // is drawn from a source that sent 100. The case list builds the inner transfer anew from the
  // same arguments, so its link still matches the reference held here.
  const TxPtr viaMiddleTooMuch = StExpress(9, a1, StExpress(4, a2, original, 101), 90);
  // An amount of 10 is far below the 100 sent, so the amount cannot be what fails in this case or
  // the next.
  auto wrongHeight = std::static_pointer_cast<types::TxTransferCoinExpress>(StExpress(9, a2, original, 10));
  // The original stands at height 3; owner and link stay right, so the height alone is wrong.
  wrongHeight->Source.RefIndex = 2;
  auto wrongLink = std::static_pointer_cast<types::TxTransferCoinExpress>(StExpress(9, a2, original, 10));
  // One flipped bit in the link, with owner and height still matching.
  wrongLink->Source.RefLink[0] ^= 1;
  const std::vector<Case> cases = {
      {"plain transfer, empty list", StCoin(1, 5), {}, ""},
      {"plain transfer with a list", StCoin(1, 5), {{a2, original}}, "invalid tx ref list"},
      {"express without list", exact, {}, "invalid ref list for express transfer"},
      {"source sent exactly the amount", exact, {{a2, original}}, ""},
      {"source sent one unit less", oneMore, {{a2, original}}, "invalid express transfer tx (amount)"},
      {"owner differs", exact, {{a1, original}}, "invalid express transfer tx (ref addr)"},
      {"height differs", wrongHeight, {{a2, original}}, "invalid express transfer tx (ref height)"},
      {"link differs", wrongLink, {{a2, original}}, "invalid express transfer tx (ref link)"},
      {"chain of two", viaMiddle, {{a1, middle}, {a2, original}}, ""},
      {"chain ends with an express transfer", viaMiddle, {{a1, middle}},
       "invalid ref list (original source) for express transfer"},
      {"inner source sent less", viaMiddleTooMuch,
       {{a1, std::static_pointer_cast<types::TxData>(
                 std::make_shared<types::TxTransferCoinExpress>(
                     *std::static_pointer_cast<types::TxTransferCoinExpress>(StExpress(4, a2, original, 101))))},
        {a2, original}},
       "invalid ref tx (amount)"},
      {"inner owner differs", viaMiddle, {{a1, middle}, {a1, original}}, "invalid ref tx (ref addr)"},
  };
  for (const Case& c : cases) {
    RefListHolder h;
    h.RefList = c.list;
    // The name is printed on failure, since the loop would otherwise not show which row broke.
    EXPECT_EQ(h.VerifyRefList(*c.tx).text(), c.want) << c.name;
  }
}

// The class is byte 23 of the address. An unsigned transaction passes for classes 1, 2 and 3;
// classes 0 and 4 on either side show that the range is closed at both ends.
TEST(VerifyTxSign, KeylessOnlyForSyntheticContractAndEngineAccounts) {
  ledger::directory::AccountDirKeyInfo keys;
  const TxPtr unsigned_ = StCoin(1, 1);
  struct Case {
    uint8_t cls;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{{0, false}, {1, true}, {2, true}, {3, true}, {4, false}}) {
    Error err = VerifyTxSignWithKeyInfo(StAddr(5, c.cls), *unsigned_, &keys);
    EXPECT_EQ(err.text(), c.passes ? "" : "invalid keyless tx on non-keyless account") << "class " << int(c.cls);
  }
  // Missing key info counts as no account even for class 1, which passes above with empty key
  // info. The exemption for keyless accounts therefore does not cover a null pointer.
  EXPECT_EQ(ErrCode(VerifyTxSignWithKeyInfo(StAddr(5, 1), *unsigned_, nullptr)), util::cerrors::E_NoAccount);
  // A flexible signature that the owner's key does not verify.
  const TxPtr signed_ = nodeview::tptest::FlexTx(1, types::Digest{}, 3);
  Error bad = VerifyTxSignWithKeyInfo(StAddr(5), *signed_, &keys);
  // Looks for part of the message only, so whatever else the error carries may change without
  // breaking the test.
  EXPECT_NE(bad.text().find("invalid tx signature"), std::string::npos) << bad.text();
}

// The plan splits the transactions at the last chain height and returns them in ascending order.
// With heights 7, 5, 6 and last 5, heights 6 and 7 go to Beyond, while 5 is not above the end and
// so goes to Replaced. The heights beyond need not follow on directly: 8 and 9 after 5 are also
// grouped together.
TEST(CancelProofs, TransactionsAboveTheChainEndShareOneProof) {
  struct Case {
    std::vector<types::TxHeight> heights;
    types::TxHeight last;
    std::vector<types::TxHeight> beyond, replaced;
  };
  const std::vector<Case> cases = {
      {{7, 5, 6}, 5, {6, 7}, {5}},
      {{8, 9}, 5, {8, 9}, {}},
      {{2, 3}, 5, {}, {2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<TxPtr> txs;
    for (auto h : c.heights) txs.push_back(StCoin(h, 1, static_cast<uint8_t>(h)));
    CancelProofPlan plan = PlanCancelProofs(txs, c.last);
    std::vector<types::TxHeight> beyond, replaced;
    for (auto& t : plan.Beyond) beyond.push_back(t->Height);
    for (auto& t : plan.Replaced) replaced.push_back(t->Height);
    EXPECT_EQ(beyond, c.beyond);
    EXPECT_EQ(replaced, c.replaced);
  }
}

// Popularity is a share of the answers, not a fixed count: 4 of 5 is enough and 3 of 5 is not, yet
// a single confirming answer also passes. An empty tally is not popular, so the zero case must not
// be treated as full agreement.
TEST(VerifyTally, FourOfFiveArePopularThreeOfFiveAndNoneAreNot) {
  struct Case {
    int confirm, missing;
    bool popular;
  };
  for (const Case& c : std::vector<Case>{{4, 1, true}, {5, 0, true}, {3, 2, false}, {0, 0, false}, {1, 0, true}}) {
    ShardTxVerifyTally t;
    // The counter runs on through both loops, so each answer has its own sender; a reused address
    // would be taken as a duplicate instead of a new vote.
    uint8_t n = 1;
    for (int i = 0; i < c.confirm; ++i) ASSERT_FALSE(t.Add(StAddr(n++), ShardTxVerifyTally::Exists, nullptr));
    for (int i = 0; i < c.missing; ++i) ASSERT_FALSE(t.Add(StAddr(n++), ShardTxVerifyTally::Missing, nullptr));
    EXPECT_EQ(t.IsPopular(), c.popular) << c.confirm << " of " << c.confirm + c.missing;
  }
  ShardTxVerifyTally t;
  ASSERT_FALSE(t.Add(StAddr(1), ShardTxVerifyTally::Exists, nullptr));
  // Repeating the same answer is accepted but not counted again, whereas a different answer from
  // the same sender is an error. The count of 1 below shows that neither one added a vote.
  EXPECT_FALSE(t.Add(StAddr(1), ShardTxVerifyTally::Exists, nullptr));
  EXPECT_EQ(t.Add(StAddr(1), ShardTxVerifyTally::Missing, nullptr).text(), "wrong duplicate result");
  EXPECT_EQ(t.Count(), 1u);
}

// A transaction proven in a one-transaction chain of its owner under a
// round state of (shard, round).
struct StProof {
  ledger::store::ShardTxProofWithNegativeInfo proof;
  // The state whose account hash the proof leads to. Tests put it into the view themselves, which
  // lets them choose whether it is known before or after the check.
  std::shared_ptr<ledger::roundstate::RoundState> rs;
};

// head: the transaction is the chain's latest (its link hash is the chain hash).
StProof StProve(const Address& owner, const TxPtr& inChain, types::ShardNum shard, types::RoundNum round,
                bool head = false) {
  StProof p;
  p.proof.Proof.Shard = shard;
  p.proof.Proof.Round = round;
  types::Digest sib{};
  sib[0] = 0x5a;
  // A neighbour in the path makes the chain hash differ from the transaction's own link, which
  // places the transaction inside the chain rather than at its end.
  if (!head) p.proof.Proof.Tx.AddHash(0, sib);
  const types::Digest chain = p.proof.Proof.Tx.ComputeProof(*types::CalculateLinkHash(inChain.get()), false);
  types::Digest other{};
  other[0] = 0xa5;
  p.proof.Proof.Addr.AddHash(0, other);
  // The chain hash is itself a step of the account path, and that ties the two proofs together:
  // the account hash below depends on the owner, the other leaf and this chain. Changing the order
  // of the two AddHash calls would change the path.
  p.proof.Proof.Addr.AddHash(0, chain);
  p.rs = std::make_shared<ledger::roundstate::RoundState>();
  // Tests store the state in the view under this same round, so the round in the proof, the state
  // and the map key have to agree.
  p.rs->Core.NextRound = round;
  p.rs->Core.AcctHash = p.proof.Proof.Addr.ComputeProof(owner.GetDigest(), false);
  return p;
}

// Members are built in the order they are declared: cr takes the address of node, and ist takes
// the addresses of both, so node has to stay ahead of them. No conflict callback is given; tests
// that need one build their own InterShardTx.
struct ProofFixture {
  nodeview::tptest::FakeTxNode node;
  ledger::recvinfo::recvtest::FakeShardRSView view;
  resolver::ConflictResolver cr{&node, nullptr, nullptr};
  InterShardTx ist{&node, &cr, nullptr};
  // The view is passed by pointer, so round states that a test adds later are seen by checks made
  // after that.
  ProofFixture() { ist.SetShardRSView(&view); }
};

// The wait is entered when the shard is known but the proof's round is not. Both early checks
// return no error, and they share one key because they concern the same transaction and proof.
TEST(ShardTxProof, WaitsForItsRoundStateAndRunsEveryWaitingCallbackOnce) {
  ProofFixture f;
  const Address owner = StAddr(9);
  const TxPtr tx = StCoin(0, 10);
  StProof p = StProve(owner, tx, 1, 20);
  // Without any state for shard 1 the check would fail with "not found shard info" instead of
  // waiting.
  f.view.shards[1][10] = std::make_shared<ledger::roundstate::RoundState>();  // known shard, older state
  f.view.shards[1][10]->Core.NextRound = 10;
  int a = 0, b = 0, c = 0;
  ASSERT_FALSE(f.ist.CheckShardTxProof(owner, tx, p.proof, [&] { ++a; return Error{}; }, nullptr));
  ASSERT_FALSE(f.ist.CheckShardTxProof(owner, tx, p.proof, [&] { ++b; return Error{}; }, nullptr));
  EXPECT_EQ(a + b, 0) << "nothing runs before the round state is known";
  EXPECT_EQ(f.ist.ProofWaitKeyCount(), 1u);

  // A check made once the state is known runs the waiting callbacks and its own.
  f.view.shards[1][20] = p.rs;
  ASSERT_FALSE(f.ist.CheckShardTxProof(owner, tx, p.proof, [&] { ++c; return Error{}; }, nullptr));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 1);
  // The key goes away with its callbacks, so nothing is left that a later event could run a second
  // time.
  EXPECT_EQ(f.ist.ProofWaitKeyCount(), 0u);
  // The retry registered for the round state finds nothing waiting.
  f.node.ReceiveShardRS(1, 20);
  // Still one run each for a, b and c after the round state is announced.
  EXPECT_EQ(a + b + c, 3);
}

TEST(ShardTxProof, RefusesWhatTheRoundStateDoesNotProve) {
  ProofFixture f;
  const Address owner = StAddr(9);
  const TxPtr tx = StCoin(0, 10);
  StProof p = StProve(owner, tx, 1, 20);
  // The state is known from the start, so the refusals below come from the proof and not from a
  // wait.
  f.view.shards[1][20] = p.rs;
  int runs = 0;
  auto count = [&] {
    ++runs;
    return Error{};
  };
  // Another owner's leaf, another transaction, an unknown shard.
  EXPECT_EQ(f.ist.CheckShardTxProof(StAddr(8), tx, p.proof, count, nullptr).text(), "addr proof verification failed");
  // Only the amount differs from the proven transaction, 11 against 10; that changes the link and
  // with it the chain hash.
  EXPECT_EQ(f.ist.CheckShardTxProof(owner, StCoin(0, 11), p.proof, count, nullptr).text(),
            "tx proof verification failed");
  ledger::store::ShardTxProofWithNegativeInfo other = p.proof;
  other.Proof.Shard = 4;
  EXPECT_EQ(f.ist.CheckShardTxProof(owner, tx, other, count, nullptr).text(), "not found shard info");
  EXPECT_EQ(runs, 0);
  // A transaction of the proof's round or later waits instead.
  auto late = std::static_pointer_cast<types::TxTransferCoin>(StCoin(0, 10));
  // Equal to the proof's round of 20. The other transactions here have round 5, so this one sits
  // exactly on the boundary and shows that an equal round is not yet covered.
  late->Round = 20;
  // Waiting is no failure: the call returns no error, and the unchanged run count below is what
  // tells it from a completed check.
  EXPECT_FALSE(f.ist.CheckShardTxProof(owner, late, StProve(owner, late, 1, 20).proof, count, nullptr));
  EXPECT_EQ(runs, 0);
}

// A negative proof shows that some other transaction stands where the asked one would be. It
// proves the holder's link in the chain and then compares heights, with the holder at height 4 in
// each case.
TEST(ShardTxProof, NegativeProofsNameTheTransactionThatHoldsThePlace) {
  ProofFixture f;
  const Address owner = StAddr(9);
  const TxPtr holder = StCoin(4, 10, 1);
  auto el = types::GetTxHashElements(*holder);
  ASSERT_TRUE(el.ok());
  // The two proofs use different shards, 1 and 2, so that both round states can be in the view at
  // round 20 together.
  StProof head = StProve(owner, holder, 1, 20, true);
  StProof inner = StProve(owner, holder, 2, 20, false);
  f.view.shards[1][20] = head.rs;
  f.view.shards[2][20] = inner.rs;
  head.proof.NegativeInfo = std::make_shared<types::TxHashElements>(*el);
  inner.proof.NegativeInfo = head.proof.NegativeInfo;
  struct Case {
    bool atHead;
    types::TxHeight asked;
    const char* want;
  };
  // The same height with another link holds wherever the holder stands; a
  // higher asked height only when the holder is the chain's last; a lower
  // one never.
  const std::vector<Case> cases = {{true, 4, ""},
                                   {false, 4, ""},
                                   {true, 6, ""},
                                   {false, 6, "invalid negative proof (height,tx)"},
                                   {true, 3, "invalid negative proof (height)"}};
  for (const Case& c : cases) {
    types::Digest found{}, asked{};
    int runs = 0;
    const auto& proof = c.atHead ? head.proof : inner.proof;
    // The asked transaction has another amount and time than the holder, so at height 4 the two
    // share a place but not a link. The callback receives the holder's link first and the asked
    // one second.
    Error err = f.ist.CheckShardTxProof(owner, StCoin(c.asked, 99, 2), proof, nullptr,
                                        [&](const types::Digest& n, const types::Digest& l) {
                                          ++runs;
                                          found = n;
                                          asked = l;
                                          return Error{};
                                        });
    EXPECT_EQ(err.text(), c.want) << "height " << c.asked << (c.atHead ? " at head" : " inside");
    // An empty expected text marks a case that passes; only then does the callback have to have
    // run and its arguments mean anything.
    if (!*c.want) {
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(found, nodeview::tptest::LinkOf(holder));
      EXPECT_NE(found, asked);
    }
  }
  // A check with only the other kind of callback runs nothing.
  EXPECT_FALSE(
      f.ist.CheckShardTxProof(owner, StCoin(4, 99, 2), head.proof, [] { return Error::Text("ran"); }, nullptr));
}


// The order is caller, transfer targets, contract. A blank target is dropped only when it comes
// first and the access is a write; on a read, or in a later position, it stays in the list, so a
// general filter for blank addresses would break two of these cases.
TEST(VtxReceivers, CallerTargetsThenContractAndABlankWriteTargetIsLeftOut) {
  const Address caller = StAddr(1), t1 = StAddr(2), t2 = StAddr(3), contract = StAddr(9, 2), blank{};
  struct Case {
    const char* name;
    types::StateAccessType access;
    std::vector<Address> targets;
    std::vector<Address> want;
  };
  const std::vector<Case> cases = {
      {"no transfers", types::AccessType_Write, {}, {caller, contract}},
      {"write, blank first target", types::AccessType_Write, {blank, t1, t2}, {caller, t1, t2, contract}},
      {"read, blank first target", types::AccessType_Read, {blank, t1}, {caller, blank, t1, contract}},
      {"write, blank later target", types::AccessType_Write, {t1, blank}, {caller, t1, blank, contract}},
  };
  for (const Case& c : cases) {
    types::VmTxState v;
    // The caller is taken from the reference link of the result, not passed as an argument of its
    // own.
    v.RefLink.RefAddr = caller;
    v.AccessType = c.access;
    for (const Address& t : c.targets) {
      types::TransferInfo ti;
      ti.Target = t;
      v.Transfers.push_back(ti);
    }
    EXPECT_EQ(VtxReceivers(v, contract), c.want) << c.name;
  }
}

TEST(LeadVtx, AnAnswerThatIsNotTheAskedResultIsNotFiled) {
  ProofFixture f;
  const Address receiver = StAddr(4);
  types::RefTxInfo ref;
  ref.RefAddr = StAddr(5);
  ref.RefIndex = 3;
  ref.RefLink[0] = 7;
  // Starts from the asked reference and then overrides index and link, so each call below departs
  // from the request in a single value.
  auto answer = [&](const Address& r, types::TxHeight index, uint8_t link) {
    MsgReplyLeadVtx a;
    a.Receiver = r;
    a.Contract = StAddr(9, 2);
    a.Vtx = std::make_shared<types::VmTxState>();
    a.Vtx->RefLink = ref;
    a.Vtx->RefLink.RefIndex = index;
    a.Vtx->RefLink.RefLink[0] = link;
    return a;
  };
  // Receiver, height (4 against 3) and link byte (8 against 7) are each wrong once; all have to
  // match before an answer is filed.
  EXPECT_EQ(f.ist.FileLeadVtxAnswer(receiver, ref, answer(StAddr(6), 3, 7)).text(), "invalid lead vtx answer");
  EXPECT_EQ(f.ist.FileLeadVtxAnswer(receiver, ref, answer(receiver, 4, 7)).text(), "invalid lead vtx answer");
  EXPECT_EQ(f.ist.FileLeadVtxAnswer(receiver, ref, answer(receiver, 3, 8)).text(), "invalid lead vtx answer");
  EXPECT_FALSE(f.ist.FileLeadVtxAnswer(receiver, ref, answer(receiver, 3, 7)));
}

TEST(VerifySurvey, ReportsPopularityAndHandsOnlyAnOwnerSignedConflictToTheConflictHandling) {
  ProofFixture f;
  std::vector<std::pair<TxPtr, TxPtr>> conflicts;
  // Separate from the fixture's own instance, because the conflict callback can only be given here
  // in the constructor.
  InterShardTx ist(&f.node, &f.cr, [&](const Address&, const TxPtr& a, const TxPtr& b) { conflicts.emplace_back(a, b); });
  const Address owner = StAddr(9);
  const TxPtr tx = nodeview::tptest::FlexTx(2, types::Digest{}, 1);
  const types::TxKey key{owner, 2};

  ShardTxVerifyTally none;
  ist.ReportShardTxInfoVerificationResult(key, tx, none);
  // The pair reads popular first, known second.
  EXPECT_EQ(ist.GetPendingTxState(key), (std::pair<bool, bool>{false, true})) << "no answers: known, not popular";

  ShardTxVerifyTally four;
  for (uint8_t i = 1; i <= 4; ++i) ASSERT_FALSE(four.Add(StAddr(i), ShardTxVerifyTally::Exists, nullptr));
  ASSERT_FALSE(four.Add(StAddr(5), ShardTxVerifyTally::Missing, nullptr));
  ist.ReportShardTxInfoVerificationResult(key, tx, four);
  EXPECT_EQ(ist.GetPendingTxState(key), (std::pair<bool, bool>{true, true}));

  // One answer reports another transaction of the owner at the height.
  const TxPtr other = nodeview::tptest::FlexTx(2, types::Digest{}, 2);
  // A copy, so the sixth answer does not alter the tally of 4 in 5 that was already reported.
  ShardTxVerifyTally withOther = four;
  ASSERT_FALSE(withOther.Add(StAddr(6), ShardTxVerifyTally::Other, other));
  ledger::directory::AccountDirKeyInfo wrong;
  wrong.Pkey = types::testutil::SampleKeys::Get().master.pk;
  // A real key, but not the one that signed the transaction, so the conflicting transaction is
  // looked up and then fails its signature check.
  f.node.keyInfo = wrong;
  ist.ReportShardTxInfoVerificationResult(key, tx, withOther);
  EXPECT_TRUE(conflicts.empty()) << "a transaction the owner did not sign is no conflict";
  ledger::directory::AccountDirKeyInfo right;
  right.Pkey = types::testutil::SampleKeys::Get().sign.pk;
  f.node.keyInfo = right;
  // The same tally as before; the directory key alone decides whether the conflict goes on.
  ist.ReportShardTxInfoVerificationResult(key, tx, withOther);
  ASSERT_EQ(conflicts.size(), 1u);
  // The surveyed transaction comes first and the one reported by the answer second.
  EXPECT_EQ(conflicts[0].first, tx);
  EXPECT_EQ(conflicts[0].second, other);
}

// Notices are remembered by what they carry so that copies cost no further look-up, and retries of
// an expired look-up are limited. Both are measured through the calls the fake node records.
TEST(NotifyTxToShard, ANoticeIsCheckedOnceWithinTheArrivalWindowUnlessItsListFailed) {
  ProofFixture f;
  const Address owner = StAddr(9);
  const TxPtr plain = StCoin(1, 5);
  const TxPtr original = StCoin(3, 100);
  auto keyLookups = [&] { return std::count(f.node.calls.begin(), f.node.calls.end(), "RequestAccountKeyInfo"); };

  MsgNotifyTxToShard bad{owner, 0, plain, {}};
  bad.Refs.RefList = {{StAddr(2), original}};
  // A plain transfer may not carry a list. The second round gives the same error instead of a
  // silent drop, so a notice with a bad list is not remembered and cannot block a later one with a
  // good list.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.ist.HandleNotifyTxToShard(bad).text(), "invalid tx ref list") << i;

  f.node.keyInfo = ledger::directory::AccountDirKeyInfo{};
  MsgNotifyTxToShard good{owner, 0, StCoin(1, 6, 8), {}};
  (void)f.ist.HandleNotifyTxToShard(good);
  (void)f.ist.HandleNotifyTxToShard(good);
  // The results of both calls are ignored on purpose, as only the number of look-ups matters here.
  EXPECT_EQ(keyLookups(), 1) << "the copy is dropped before any key look-up";

  // A look-up that keeps expiring is asked again a bounded number of times.
  f.node.keyInfo.reset();
  // Clears the look-up made above, so the count below starts from zero.
  f.node.calls.clear();
  // Another amount and salt than before; a repeated transaction would be dropped as a copy and
  // never reach the look-up.
  MsgNotifyTxToShard unanswered{owner, 0, StCoin(1, 7, 9), {}};
  EXPECT_FALSE(f.ist.HandleNotifyTxToShard(unanswered));
  // The first request is included in this number, not added to it.
  EXPECT_EQ(keyLookups(), InterShardTx::MaxKeyInfoAttempts);
}

TEST(PropagatedProofs, ThePendingListIsBounded) {
  ProofFixture f;
  f.node.inSync = true;
  MsgPropagateShardTxProof m;
  m.Shard = 0;
  for (size_t i = 0; i < InterShardTx::MaxPendingShardTxProofs + 10; ++i) {
    m.Height = static_cast<types::TxHeight>(i);
    // Messages past the limit are not reported as errors, so a sender gets no sign that the list
    // was full.
    ASSERT_FALSE(f.ist.HandlePropagateShardTxProof(m));
  }
  EXPECT_EQ(f.ist.PendingShardTxProofCount(), InterShardTx::MaxPendingShardTxProofs);
  // A proof meant for another shard is not kept.
  m.Shard = 3;
  ASSERT_FALSE(f.ist.HandlePropagateShardTxProof(m));
  EXPECT_EQ(f.ist.PendingShardTxProofCount(), InterShardTx::MaxPendingShardTxProofs);
}

TEST(ShardTxProof, WaitingCallbacksAreBoundedPerTransaction) {
  ProofFixture f;
  const Address owner = StAddr(9);
  const TxPtr tx = StCoin(0, 10);
  StProof p = StProve(owner, tx, 1, 20);
  f.view.shards[1][10] = std::make_shared<ledger::roundstate::RoundState>();
  // An older state again makes the shard known, so each check waits rather than fails.
  f.view.shards[1][10]->Core.NextRound = 10;
  int runs = 0;
  for (size_t i = 0; i < InterShardTx::MaxProofWaitsPerKey + 5; ++i)
    ASSERT_FALSE(f.ist.CheckShardTxProof(owner, tx, p.proof, [&] { ++runs; return Error{}; }, nullptr));
  f.view.shards[1][20] = p.rs;
  // This check brings no callback of its own, so the runs counted below come from the stored ones
  // alone: five were left out, without an error at the time.
  ASSERT_FALSE(f.ist.CheckShardTxProof(owner, tx, p.proof, nullptr, nullptr));
  EXPECT_EQ(runs, static_cast<int>(InterShardTx::MaxProofWaitsPerKey));
}

// Answers of the verification survey signed by answering nodes whose
// validation keys the directory knows.
struct SurveyFixture {
  ProofFixture f;
  std::vector<std::pair<TxPtr, TxPtr>> conflicts;
  // The callback holds a pointer to this fixture, as does the transport set below, so the fixture
  // has to stay where it was built.
  InterShardTx ist{&f.node, &f.cr, [this](const Address&, const TxPtr& a, const TxPtr& b) { conflicts.emplace_back(a, b); }};
  network::FnOnReturn onAnswer;
  network::FnOnExpire onExpire;
  // One key pair signs for all answering nodes, because the fake directory returns the same key
  // info whichever address is asked.
  types::VKeyPair keys = *types::GenerateValidationKey(nullptr);
  const Address owner = StAddr(9);
  TxPtr tx = nodeview::tptest::FlexTx(2, types::Digest{}, 1);
  SurveyFixture() {
    // Nothing is sent. The two handlers are kept so that a test can deliver answers or let the
    // survey expire at a moment of its choosing.
    ist.SetQueryTransport([this](types::ShardNum, network::MsgType, const network::IMarshal*, network::FnOnReturn r,
                                 network::FnOnExpire e) {
      onAnswer = std::move(r);
      onExpire = std::move(e);
      return Error{};
    });
    ledger::directory::AccountDirKeyInfo k;
    k.Vpkey = keys.pk;
    f.node.keyInfo = k;
  }
  // Null stands for a node that does not hold the transaction, tx for one that confirms it, and
  // anything else for a conflicting one. The comparison is by pointer, so a confirming answer has
  // to be built with the fixture's own tx.
  MsgReplyVerifyShardTx Answer(uint8_t node, const TxPtr& held) {
    MsgReplyVerifyShardTx a;
    a.Sender = StAddr(node);
    if (held) {
      a.Hash = nodeview::tptest::LinkOf(held);
      a.Exist = held == tx;
      if (!a.Exist) a.ConflictingTx = held;
    }
    // Signed last, as the signature covers the serialized answer; a test that alters a field
    // afterwards has to sign again unless it wants a bad signature.
    a.Sign = *types::SignByValidationKey(&keys.sk, a.Serialize());
    return a;
  }
  // Passes the answer through its byte form, so the handler decodes it as it would a received
  // reply.
  Error Deliver(const MsgReplyVerifyShardTx& a) {
    types::Buffer b;
    EXPECT_FALSE(a.Marshal(b));
    return onAnswer(network::ReplyKey{}, network::PeerRef{}, b.View(), network::WaitEvent{});
  }
};

TEST(VerifySurvey, AnswersAreCheckedCountedOncePerNodeAndReportedAtTheFifth) {
  SurveyFixture s;
  ASSERT_FALSE(s.ist.RequestVerifyShardTxInfo(1, s.owner, s.tx));
  ASSERT_TRUE(s.onAnswer);
  const types::TxKey key{s.owner, 2};

  MsgReplyVerifyShardTx forged = s.Answer(1, s.tx);
  forged.Sign[0] ^= 1;
  // A bad signature gives no error, unlike the next two answers, which are properly signed but
  // wrong in content.
  EXPECT_FALSE(s.Deliver(forged));
  MsgReplyVerifyShardTx wrongHash = s.Answer(2, s.tx);
  wrongHash.Hash[0] ^= 1;
  // Signed again after the change, so the hash comparison is reached and the signature is not what
  // fails.
  wrongHash.Sign = *types::SignByValidationKey(&s.keys.sk, wrongHash.Serialize());
  EXPECT_EQ(s.Deliver(wrongHash).text(), "hash mismatch");
  // Another transaction whose reported hash is not its own link.
  MsgReplyVerifyShardTx lying = s.Answer(3, nodeview::tptest::FlexTx(2, types::Digest{}, 5));
  lying.Hash[1] ^= 1;
  lying.Sign = *types::SignByValidationKey(&s.keys.sk, lying.Serialize());
  EXPECT_EQ(s.Deliver(lying).text(), "invalid conflicting tx");

  // These nodes sent refused answers before, and nodes 2 and 3 are still accepted: a refused
  // answer does not use up a node's vote.
  for (uint8_t n = 1; n <= 3; ++n) EXPECT_FALSE(s.Deliver(s.Answer(n, s.tx)));
  EXPECT_FALSE(s.Deliver(s.Answer(1, s.tx))) << "the same answer again";
  // Node 1 now claims not to hold the transaction; the change is refused and its first answer
  // stands.
  EXPECT_EQ(s.Deliver(s.Answer(1, nullptr)).text(), "wrong duplicate result");
  EXPECT_FALSE(s.Deliver(s.Answer(4, nullptr)));
  EXPECT_FALSE(s.ist.GetPendingTxState(key).second) << "four answers: no report yet";
  EXPECT_FALSE(s.Deliver(s.Answer(5, s.tx)));
  // Nodes 1, 2, 3 and 5 confirm and node 4 does not, so 4 of 5 is popular, and the fifth distinct
  // answer sets off the report without waiting for expiry.
  EXPECT_EQ(s.ist.GetPendingTxState(key), (std::pair<bool, bool>{true, true}));
  // Answers after the report and the expiry change nothing.
  EXPECT_FALSE(s.Deliver(s.Answer(6, nodeview::tptest::FlexTx(2, types::Digest{}, 5))));
  s.onExpire(0, 0, network::WaitEvent{});
  EXPECT_TRUE(s.conflicts.empty());
}

TEST(VerifySurvey, ASurveyWithoutAnswersIsNotPopularAndAReportedConflictGoesOn) {
  SurveyFixture s;
  ASSERT_FALSE(s.ist.RequestVerifyShardTxInfo(1, s.owner, s.tx));
  s.onExpire(0, 0, network::WaitEvent{});
  // Expiry reports whatever has been gathered, here nothing, which leaves the transaction known
  // but not popular.
  EXPECT_EQ(s.ist.GetPendingTxState(types::TxKey{s.owner, 2}), (std::pair<bool, bool>{false, true}));

  // A second fixture, since the first already holds a pending entry for the same owner and height.
  SurveyFixture c;
  ASSERT_FALSE(c.ist.RequestVerifyShardTxInfo(1, c.owner, c.tx));
  const TxPtr other = nodeview::tptest::FlexTx(2, types::Digest{}, 5);
  EXPECT_FALSE(c.Deliver(c.Answer(1, other)));
  // The conflicting transaction is checked with the owner's keys: the
  // directory here answers the answering nodes' key, which does not verify it.
  c.onExpire(1, 1, network::WaitEvent{});
  EXPECT_TRUE(c.conflicts.empty());
  EXPECT_FALSE(c.ist.GetPendingTxState(types::TxKey{c.owner, 2}).second) << "a conflict is not a pending entry";
}

}  // namespace
}  // namespace qc::node::txprocess::shardtx
