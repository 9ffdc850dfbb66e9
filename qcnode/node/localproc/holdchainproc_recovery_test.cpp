// Recovery of held accounts: a node whose held chain lacks transactions asks
// the previous host, which hands the account over again; old transactions
// are asked for once in ten rounds and checked to link up before restoring.
#include <gtest/gtest.h>

#include "node/localproc/holdchain/holdchainproc.h"
#include "node/localproc/holdchainproc_test.h"
#include "node/localproc/localproc.h"

namespace qc::node::localproc {
namespace {

using hctest::HcAddr;
using hctest::HcChain;
using hctest::HcChunksText;
using hctest::HcShard;
using hctest::HcSlice;

// A chain whose first transaction makes `target` the account's host, handed
// over from `prev`.
std::vector<types::TxPtr> hrGuestChain(const Address& target, const Address& prev, int n) {
  std::vector<types::TxPtr> out;
  auto g = std::make_shared<types::TxBecomeGuest>();
  g->Type = types::TX_BECOME_GUEST;
  g->Height = 0;
  g->Round = 5;
  g->TargetHost = target;
  g->PrevHost = prev;
  out.push_back(g);
  types::Digest prevLink = *types::CalculateLinkHash(g.get());
  for (int h = 1; h < n; ++h) {
    auto tx = std::make_shared<types::TxTransferCoin>();
    tx->Type = types::TX_TRANSFER_COIN;
    tx->Height = h;
    tx->PrevLink = prevLink;
    tx->Round = 5 + static_cast<uint32_t>(h);
    tx->Amount = types::CurrencyFromI64(h);
    prevLink = *types::CalculateLinkHash(tx.get());
    out.push_back(tx);
  }
  return out;
}

// Node 0 is the account's host now but misses its first transaction;
// node 1, the previous host, still holds the whole chain and hands it over.
TEST(MissingHoldAccount, PreviousHostHandsTheAccountOverAgain) {
  HcShard s(3);
  const Address a = HcAddr(0x52);
  const auto chain = hrGuestChain(s.Host(0), s.Host(1), 4);
  s.Hold(0, a, HcSlice(chain, 1, 3));
  s.Hold(1, a, chain);
  LocalContext& c = s.shard.Ctx(0);
  ASSERT_FALSE(c.requestMissingHoldAccount(a, 10));
  ASSERT_TRUE(c.lastReqMissingHoldAccMsg.count(a));
  EXPECT_EQ(c.lastReqMissingHoldAccMsg[a]->reqCount, 1);
  s.shard.Settle();
  EXPECT_EQ(HcChunksText(s.Heights(0, a)), "[0,3]");
  EXPECT_FALSE(s.shard.At(1).hold.HasAccount(a).first);
  EXPECT_EQ(s.shard.Node(0).PrintedCount("Succeeded to request missing hold account"), 1u);
  EXPECT_FALSE(c.lastReqMissingHoldAccMsg.count(a));
  // Node 2 does not hold the account and stayed silent.
  EXPECT_EQ(s.shard.Node(2).CallCount("RemoveGuest"), 0u);
}

// Nobody answers: the entry stays and the next request counts one higher.
TEST(MissingHoldAccount, UnansweredRequestsCountUp) {
  HcShard s(2);
  const Address a = HcAddr(0x53);
  // The previous host named by the chain is node 1, which sees node 1 itself
  // as the target, not the asker: no answer.
  const auto chain = hrGuestChain(s.Host(1), s.Host(1), 3);
  s.Hold(0, a, HcSlice(chain, 2, 2));
  s.Hold(1, a, chain);
  LocalContext& c = s.shard.Ctx(0);
  ASSERT_FALSE(c.requestMissingHoldAccount(a, 10));
  s.shard.RunFor(25, [] { return false; });
  EXPECT_EQ(s.shard.Node(0).PrintedCount("no reply for MSG_REQUEST_MISSING_HOLD_ACCOUNT"), 1u);
  ASSERT_TRUE(c.lastReqMissingHoldAccMsg.count(a));
  s.shard.Node(0).round = 12;
  ASSERT_FALSE(c.requestMissingHoldAccount(a, 12));
  EXPECT_EQ(c.lastReqMissingHoldAccMsg[a]->reqCount, 2);
  EXPECT_EQ(c.lastReqMissingHoldAccMsg[a]->round, 12u);
  EXPECT_TRUE(s.shard.At(1).hold.HasAccount(a).first);
}

TEST(OldTxRecovery, AnswerRangeEndsAtTheWantedHeight) {
  struct Row {
    types::TxHeight height, from, to;
  } rows[] = {{250, 151, 250}, {100, 0, 100}, {101, 2, 101}, {0, 0, 0}};
  for (const Row& r : rows) {
    auto [from, to] = holdchain::OldTxAnswerRange(r.height);
    EXPECT_EQ(from, r.from) << r.height;
    EXPECT_EQ(to, r.to) << r.height;
  }
}

TEST(OldTxRecovery, AnswersMustLinkUpToTheGoal) {
  const auto chain = HcChain(6);
  const types::Digest goal = *types::CalculateLinkHash(chain[4].get());
  struct Row {
    const char* name;
    std::vector<types::TxPtr> txs;
    std::string want;
  } rows[] = {
      {"in any order", {chain[3], chain[1], chain[4], chain[2]}, ""},
      {"empty", {}, ""},
      {"top is not the goal", HcSlice(chain, 1, 5), "goal hash mismatched"},
      {"a transaction missing in the middle", {chain[1], chain[2], chain[4]}, "link hash mismatched"},
      {"another chain below", {HcChain(6, 2)[3], chain[4]}, "link hash mismatched"},
      {"the same height twice", {chain[3], chain[3], chain[4]}, "link hash mismatched"},
  };
  for (Row& r : rows) {
    std::vector<types::TxPtr> txs = r.txs;
    EXPECT_EQ(holdchain::CheckOldTxList(txs, goal).text(), r.want) << r.name;
    for (size_t i = 1; i < txs.size(); ++i) EXPECT_LE(txs[i - 1]->Height, txs[i]->Height) << r.name;
  }
}

// Each account is tried in the rounds that end in its first byte modulo 10.
TEST(OldTxRecovery, AccountsAreTriedOnceInTenRounds) {
  HcShard s(1);
  const auto chain = HcChain(6);
  for (uint8_t first : {0x07, 0x11, 0x08}) s.Hold(0, HcAddr(first), HcSlice(chain, 3, 5));
  const uint8_t hostDigit = s.Host(0)[0] % 10;
  struct Row {
    RoundNum round;
    int accounts;
  } rows[] = {{17, 2}, {27, 2}, {18, 1}, {19, 0}};
  for (const Row& r : rows) {
    s.shard.Node(0).round = r.round;
    s.shard.Node(0).printed.clear();
    ASSERT_FALSE(s.shard.Ctx(0).tryRecoverHoldAccountOldTx());
    const int want = r.accounts + (hostDigit == r.round % 10 ? 1 : 0);
    const std::string line = "tryRecoverHoldAccountOldTx(" + std::to_string(r.round) + ") looked at " +
                             std::to_string(want) + " accounts";
    EXPECT_EQ(s.shard.Node(0).PrintedCount(line), 1u) << r.round;
  }
}

// Nothing to ask for: no callbacks, no goal, or a goal at height 0. An
// account the local ledger does not have cannot be asked for.
TEST(OldTxRecovery, RequestsThatAskNothing) {
  HcShard s(2);
  LocalContext& c = s.shard.Ctx(0);
  const auto chain = HcChain(3);
  auto keep = [](std::vector<types::TxPtr>) {};
  EXPECT_FALSE(c.requestAccountOldTx(HcAddr(1), chain[2], nullptr, nullptr));
  EXPECT_FALSE(c.requestAccountOldTx(HcAddr(1), nullptr, keep, nullptr));
  EXPECT_FALSE(c.requestAccountOldTx(HcAddr(1), chain[0], keep, nullptr));
  EXPECT_TRUE(c.requestAccountOldTx(HcAddr(1), chain[2], keep, nullptr));
  s.shard.Settle();
  EXPECT_EQ(s.shard.bus.DeliveredCount(MSG_REQUEST_ACCOUNT_OLD_TX), 0);
}

// A 310 request that does not read, or about an account whose
// representative the local ledger cannot name, is declined without reaching
// a processor.
class hrCountingProcessor final : public ExternalProcessor {
 public:
  bool CanProcess(MsgType id) override { return id == MSG_REQUEST_ACCOUNT_OLD_TX; }
  Error Process(MsgType, FnResult, std::vector<types::BinData>) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

TEST(OldTxRecovery, DeclinedRequestsNeverReachTheProcessor) {
  HcShard s(2);
  auto proc = std::make_shared<hrCountingProcessor>();
  s.shard.Ctx(1).SetExternalProcessor(proc);
  holdchain::msgRequestAccountOldTx req;
  req.senderVKey = s.shard.committee.keys[0].pk;
  req.addr = HcAddr(0x31);
  req.height = 250;
  req.sign = *types::SignByValidationKey(&s.shard.committee.keys[0].sk, *req.serialize());
  types::Buffer whole;
  ASSERT_FALSE(req.Marshal(whole));
  types::Bytes cut = whole.Data();
  cut.resize(40);
  for (const types::Bytes& payload : {whole.Data(), cut}) {
    network::MarshalWrapper body(payload);
    ASSERT_FALSE(s.shard.Facade(0).SendQuery(MSG_REQUEST_ACCOUNT_OLD_TX, &body, nullptr, nullptr));
    s.shard.Settle();
  }
  EXPECT_EQ(proc->calls, 0);
}

}  // namespace
}  // namespace qc::node::localproc
