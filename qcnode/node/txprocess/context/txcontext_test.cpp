// The shared steps of the proposal context on a real ledger: the sender
// checks, the two proposal passes, the host-signed proposal of follows and
// the bookkeeping of open-account transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ledger/roundstate/roundstate.h"
#include "node/txprocess/context/txcontext_test.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"

namespace qc::node::txprocess::context {
namespace {

using ledger::testing::Addr;
using ledger::testing::Cu;
using tptest::ContextFixture;

TEST(ProposalContext, SenderChecksComeFirstAndInOrder) {
  struct Row {
    const char* name;
    std::function<void(ContextFixture&)> setUp;
    bool transferToSelf;
    const char* want;
    bool logged;
  };
  const Row rows[] = {
      {"host key not in force", [](ContextFixture& f) { f.node.hostKeyNormal = false; }, true, "no host account",
       false},
      {"to self", [](ContextFixture&) {}, true, "cannot send to self", false},
      {"to a closed account",
       [](ContextFixture& f) { f.global.closedAccountInfos.emplace(f.R, ledger::world::ClosedAccountInfo{}); }, false,
       "cannot send to closed account", false},
      {"sending blocked", [](ContextFixture& f) { f.node.blocked = Error::Text("node not ready"); }, false,
       "node not ready", true},
  };
  for (const Row& row : rows) {
    ContextFixture f;
    row.setUp(f);
    const Address to = row.transferToSelf ? f.U : f.R;
    EXPECT_FALSE(f.ctx.ProposeTxTransferCoin(f.U, to, Cu(5), false, nullptr, 0, f.Record()));
    ASSERT_EQ(f.calls.size(), 1u) << row.name;
    EXPECT_EQ(f.Last().err.text().rfind(row.want, 0), 0u) << row.name << ": " << f.Last().err.text();
    EXPECT_FALSE(f.Last().tx) << row.name;
    EXPECT_TRUE(f.node.requests.empty()) << row.name << ": no ledger or network work before the checks pass";
    EXPECT_EQ(f.node.Logged("TransferCoin to "), row.logged) << row.name;
  }
  // The synthetic-account creation checks its target the same way.
  ContextFixture f;
  EXPECT_FALSE(f.ctx.ProposeTxCreateSynthAccount(f.U, f.U, Cu(5), false, nullptr, 0, f.Record()));
  EXPECT_EQ(f.Last().err.text(), "cannot send to self");
  // A kind built here needs the sender to be held; the callback's error is
  // what the operation returns.
  f.node.held.clear();
  EXPECT_EQ(f.ctx.ProposeTxPostData(f.U, 1, {1, 2}, false, nullptr, 0, f.Record(Error::Text("cb"))).text(), "cb");
  EXPECT_EQ(f.Last().err.text(), "cannot propose PostData from non-holding node");
}

// Proposals refused while the node blocks sends, repeated: each kind (the
// proposal's kind and the error's) writes one line, and one summary tells
// the rest once the program flushes; a refused proposal writes none of the
// lines a taken one writes, and the first step, which only answers the
// hash, writes none either.
TEST(ProposalContext, RefusedProposalsWriteOneLineAKindAndNoneOfATakenOnes) {
  constexpr int kTimes = 25;
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  ContextFixture f;
  util::clog::SetLoggerRuntime(lines);
  f.node.blocked = Error::Text("node not ready");
  for (int i = 0; i < kTimes; ++i) {
    (void)f.ctx.ProposeTxTransferCoin(f.U, f.R, Cu(5), false, nullptr, 0, f.Record());
    (void)f.ctx.ProposeTxCloseAccount(f.U, f.R, nullptr, 0, f.Record());
  }
  f.node.blocked = Error::Text("round 61 has ended");
  for (int i = 0; i < kTimes; ++i) (void)f.ctx.ProposeTxTransferCoin(f.U, f.R, Cu(5), false, nullptr, 0, f.Record());
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  auto count = [&](std::string_view part) {
    return std::count_if(f.node.logs.begin(), f.node.logs.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("TransferCoin to "), 2);
  EXPECT_EQ(count("CloseAccount to "), 1);
  for (const char* summary : {"TransferCoin blocked: node not ready: 24 more in the 10 s after its line (25 in all)",
                              "CloseAccount blocked: node not ready: 24 more in the 10 s after its line (25 in all)",
                              "TransferCoin blocked: round # has ended: 24 more in the 10 s after its line (25 in all)"})
    EXPECT_EQ(lines->Count(summary), 1u) << summary;
  EXPECT_EQ(count("TransferCoin sender="), 0) << "no refused proposal writes a taken one's line";

  // The first step of a post answers its hash and writes nothing; the
  // signed step, once taken, writes the post's line.
  f.node.blocked = {};
  f.node.held = {f.U};
  ASSERT_FALSE(f.ctx.ProposeTxPostData(f.U, 1, {1, 2}, false, nullptr, 0, f.Record()));
  ASSERT_TRUE(f.Last().hash) << f.Last().err.text();
  EXPECT_EQ(count("PostData 0102"), 0);
  const types::FlexSignature sig = f.SignHash(*f.Last().hash);
  ASSERT_FALSE(f.ctx.ProposeTxPostData(f.U, 1, {1, 2}, false, &sig, 0, f.Record()));
  ASSERT_FALSE(f.Last().err) << f.Last().err.text();
  EXPECT_EQ(count("PostData 0102"), 1);
}

// "no host account" says what is missing: no host at all; a host whose key
// is not in force yet (named); and a sender this node does not hold.
TEST(ProposalContext, NoHostAccountSaysWhichAccountIsMissing) {
  struct Row {
    const char* name;
    bool hasHost;
    bool senderIsHost;
    std::vector<std::string> has, hasNot;
  };
  const Row rows[] = {
      {"no host", false, true, {"no host account: this node has none"}, {"validation key"}},
      {"host not in force, sending from it", true, true, {"no host account: the host account ", "validation key"},
       {"is not held"}},
      {"host not in force, sending from another account", true, false,
       {"no host account: the host account ", "is not held by this node"}, {}},
  };
  for (const Row& row : rows) {
    ContextFixture f;
    f.node.hostKeyNormal = false;
    if (!row.hasHost) f.node.host = Address{};
    const Address sender = row.senderIsHost ? f.U : f.R;
    EXPECT_FALSE(f.ctx.ProposeTxTransferCoin(sender, row.senderIsHost ? f.R : f.U, Cu(5), false, nullptr, 0, f.Record()));
    ASSERT_EQ(f.calls.size(), 1u) << row.name;
    const std::string text = f.Last().err.text();
    for (const std::string& part : row.has) EXPECT_NE(text.find(part), std::string::npos) << row.name << ": " << text;
    for (const std::string& part : row.hasNot) EXPECT_EQ(text.find(part), std::string::npos) << row.name << ": " << text;
    if (row.hasHost) {
      EXPECT_NE(text.find(f.U.EncodeToString()), std::string::npos) << row.name << ": names the host";
    }
    if (!row.senderIsHost) {
      EXPECT_NE(text.find(f.R.EncodeToString()), std::string::npos) << row.name << ": names the sender";
    }
  }
}

TEST(ProposalContext, PhaseOneGivesTheHashAndPhaseTwoProposesTheSignedTransaction) {
  ContextFixture f;
  ASSERT_FALSE(f.ctx.ProposeTxPostData(f.U, 7, {9, 9, 9}, true, nullptr, 0, f.Record()));
  ASSERT_EQ(f.calls.size(), 1u);
  const tptest::CbRecord first = f.Last();
  ASSERT_FALSE(first.err) << first.err.text();
  ASSERT_TRUE(first.hash && first.tx);
  EXPECT_EQ(*first.hash, *types::calculateTxHash(*first.tx, false));
  EXPECT_TRUE(f.node.proposals.empty()) << "phase one proposes nothing";

  const types::FlexSignature sig = f.SignHash(*first.hash);
  ASSERT_FALSE(f.ctx.ProposeTxPostData(f.U, 7, {9, 9, 9}, true, &sig, first.tx->Height, f.Record()));
  const tptest::CbRecord second = f.Last();
  EXPECT_FALSE(second.err) << second.err.text();
  EXPECT_FALSE(second.hash);
  ASSERT_EQ(f.node.proposals.size(), 1u);
  EXPECT_EQ(f.node.proposals[0].owner, f.U);
  EXPECT_EQ(f.node.proposals[0].tx, second.tx);
  ASSERT_TRUE(second.tx->GetSignature());
  EXPECT_TRUE(second.tx->GetSignature()->Equal(sig));
  EXPECT_EQ(*types::calculateTxHash(*second.tx, false), *first.hash) << "the same transaction, now signed";

  // A proposal refused by the conflict resolver reaches the callback with
  // the transaction.
  f.node.proposeErr = Error::Text("conflict");
  ASSERT_FALSE(f.ctx.ProposeTxPostData(f.U, 7, {9, 9, 9}, true, &sig, first.tx->Height, f.Record()));
  EXPECT_EQ(f.Last().err.text(), "conflict");
  EXPECT_TRUE(f.Last().tx);
}

TEST(ProposalContext, FollowsAreSignedWithTheHostKeyWhenTheyHaveTheField) {
  ContextFixture f;
  // A follow with a validation-signature field.
  auto act = std::make_shared<types::TxActivateCoin>();
  act->Type = types::TX_ACTIVATE_COIN;
  act->Height = 3;
  act->Amount = Cu(5);
  ASSERT_FALSE(f.ctx.subProposeActivatedTx(f.R, act, nullptr, nullptr, 12, {}));
  ASSERT_EQ(f.node.proposals.size(), 1u);
  EXPECT_EQ(f.node.proposals[0].refRound, 12u);
  const types::Digest h = *types::calculateTxHash(*act, false);
  EXPECT_TRUE(types::VerifyByValidationKey(&f.vk.pk, h, act->GetVSignature()));
  EXPECT_FALSE(act->txCacheHash) << "the signed hash is computed again with the signature";
  // A follow without one is proposed as it is.
  auto open = std::make_shared<types::TxActivateOpenSynthAccount>();
  open->Type = types::TX_ACTIVATE_OPEN_SA;
  ASSERT_FALSE(f.ctx.subProposeActivatedTx(f.R, open, nullptr, nullptr, 0, {}));
  EXPECT_EQ(f.node.proposals.size(), 2u);
  // A creation error is returned and nothing is proposed.
  EXPECT_EQ(f.ctx.subProposeActivatedTx(f.R, nullptr, nullptr, nullptr, 0, Error::Text("no")).text(), "no");
  EXPECT_EQ(f.node.proposals.size(), 2u);
}

ledger::roundstate::RoundState ctxRoundState(RoundNum next, bool blank = false) {
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = next;
  if (!blank) {
    rs.Core.AcctHash = ledger::testing::Dig(5);
    rs.Proposer = Addr(90);
  }
  return rs;
}

std::shared_ptr<types::TxOpenAccount> ctxOpenTx(RoundNum round, bool keyBind) {
  auto tx = std::make_shared<types::TxOpenAccount>();
  tx->Type = types::TX_OPEN_ACCOUNT;
  tx->Round = round;
  if (keyBind) tx->KeyBind = std::make_shared<types::KeyBindInfo>();
  return tx;
}

TEST(ProposalContext, OpenAccountBookDropsKnownAccountsAndProposesTheRestAgain) {
  ContextFixture f;
  const Address unknownEarlier = Addr(40), unknownNow = Addr(41);
  f.ctx.openRequestedAccounts[f.R] = ctxOpenTx(25, false);  // the ledger has R
  f.ctx.openRequestedAccounts[unknownEarlier] = ctxOpenTx(25, true);
  f.ctx.openRequestedAccounts[unknownNow] = ctxOpenTx(30, false);

  // An empty round changes nothing.
  f.ctx.ClearOpenRequestedAccounts(ctxRoundState(30, true));
  EXPECT_EQ(f.ctx.openRequestedAccounts.size(), 3u);
  EXPECT_TRUE(f.node.proposals.empty());

  f.ctx.ClearOpenRequestedAccounts(ctxRoundState(30));
  EXPECT_FALSE(f.ctx.openRequestedAccounts.count(f.R)) << "opened: removed, not proposed again";
  EXPECT_TRUE(f.ctx.openRequestedAccounts.count(unknownEarlier));
  EXPECT_TRUE(f.ctx.openRequestedAccounts.count(unknownNow));
  ASSERT_EQ(f.node.proposals.size(), 1u) << "only the transaction of an earlier round goes again";
  EXPECT_EQ(f.node.proposals[0].owner, unknownEarlier);
  ASSERT_EQ(f.node.keyBinds.size(), 1u);
  EXPECT_EQ(f.node.keyBinds[0].first, unknownEarlier);

  // A failed re-proposal is logged and keeps the entry.
  f.node.proposeErr = Error::Text("busy");
  f.ctx.ClearOpenRequestedAccounts(ctxRoundState(31));
  EXPECT_TRUE(f.node.Logged("failed to re-propose OpenAccountTx for"));
  EXPECT_EQ(f.ctx.openRequestedAccounts.size(), 2u);

  f.ctx.ClearOpenRequestedAccountsBecauseOfChangeShard();
  EXPECT_TRUE(f.ctx.openRequestedAccounts.empty());
}

TEST(ProposalContext, OpenAccountCleanUpWaitsForTheSyncOncePerRoundState) {
  ContextFixture f;
  f.ctx.openRequestedAccounts[f.R] = ctxOpenTx(25, false);
  f.node.inSync = true;
  f.ctx.ClearOpenRequestedAccounts(ctxRoundState(30));
  f.ctx.ClearOpenRequestedAccounts(ctxRoundState(30));
  f.ctx.ClearOpenRequestedAccounts(ctxRoundState(31));
  EXPECT_EQ(f.node.SyncCallbackCount(), 2u);
  EXPECT_EQ(f.ctx.openRequestedAccounts.size(), 1u);
  f.node.inSync = false;
  f.node.CompleteSync();
  EXPECT_TRUE(f.ctx.openRequestedAccounts.empty());
}

}  // namespace
}  // namespace qc::node::txprocess::context
