// The multi-signature round over an agreed VM round state on three
// committee members: the whole round to a stored multi-signature, the
// switch (621 to 623 ignored and 624 refused while off), final results that
// are stored only when the multi-signature and the co-signers' weight
// verify, co-signer lists that name one member twice, and key answers that
// come after the state moved on.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "types/core/switches.h"
#include "vmengine/evmengine/engine/csctraits.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/consensus/multisign.h"
#include "vmengine/evmengine/consensus/multisign_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::consensus {
namespace {

using vmledger::testing::DefaultVoters;

// Sets the switch for the life of the value.
struct msSwitch {
  explicit msSwitch(bool on) : was(types::TF_USE_VMRS_MULTI_SIGN) { types::TF_USE_VMRS_MULTI_SIGN = on; }
  ~msSwitch() { types::TF_USE_VMRS_MULTI_SIGN = was; }
  bool was;
};

// Weights 100 per member of DefaultVoters, as the ledger's committee.
struct msConsensus final : IVmRSMultiSignConsensus {
  types::BlockHeight lastHeight = 0;
  int32_t GetTotalCommitteeWeight(types::RoundNum) override {
    return 100 * static_cast<int32_t>(DefaultVoters().order.size());
  }
  int32_t GetCommitteeWeight(const types::Address& a, types::RoundNum) override {
    return DefaultVoters().keys.count(a) ? 100 : 0;
  }
  types::BlockHeight getLastRSHeight(types::RoundNum) override { return lastHeight; }
};

constexpr types::RoundNum kMsRound = 5;

struct msNode {
  engine::EngineUnderTest e;
  msConsensus csc;
  std::unique_ptr<engine::cscTraits> vc;
  std::unique_ptr<VmRSMultiSign> ms;
  types::RoundNum last = 1000;
};

struct MultiSignRound : ::testing::Test {
  msSwitch on{true};
  network::BusCluster c;
  std::vector<std::unique_ptr<msNode>> n;
  std::deque<std::pair<size_t, Bytes>> q;  // carried packets, by sender
  vmledger::VmRoundState rs;

  void SetUp() override {
    for (size_t i = 0; i < DefaultVoters().order.size(); ++i) {
      auto x = std::make_unique<msNode>();
      const types::Address addr = DefaultVoters().order[i];
      x->e.Make(&c.Add(0, 1), 10, nullptr, addr);
      x->e.node.keys = DefaultVoters().keys.at(addr);
      for (const auto& [a, k] : DefaultVoters().keys) x->e.node.known[a] = k.pk;
      x->e.node.carry = [this, i](const types::Address&, const Bytes& data) { q.emplace_back(i, data); };
      VmLedger& l = x->e.ct->Ledger();
      l.SetLastRoundPtr(&x->last);
      DefaultVoters().Bind(l);
      rs = vmledger::testing::MakeRS(1, kMsRound, nullptr, l.GetAccountsSnapshot(kMsRound)->GetRootHash(),
                                     &DefaultVoters());
      auto [res, err] = l.PushRoundState(rs, rs.SignInfo.Validators, {});
      ASSERT_FALSE(err) << err.text();
      x->vc = std::make_unique<engine::cscTraits>(x->e.ct.get());
      x->ms = std::make_unique<VmRSMultiSign>(x->vc.get(), &x->csc);
      x->ms->BindHandlers();
      n.push_back(std::move(x));
    }
  }
  void TearDown() override {
    for (auto& x : n) x->e.ct->Ledger().SetLastRoundPtr(nullptr);
  }
  // Delivers the carried packets to every other engine until none is left.
  void pump() {
    for (int k = 0; k < 1000 && !q.empty(); ++k) {
      auto [from, data] = q.front();
      q.pop_front();
      for (size_t j = 0; j < n.size(); ++j)
        if (j != from) n[j]->e.ct->OnReceiveVmBroadcast(data);
    }
    EXPECT_TRUE(q.empty());
  }
  VmRSElected elected() const {
    VmRSElected el;
    vmledger::SerializeRSInfo(el.message, rs.Proposer, rs.Core);
    for (const auto& a : DefaultVoters().order) el.voteWeights[a] = 100;
    return el;
  }
  // Promises from every member, and the consensus result on every node.
  void agree() {
    std::vector<ByteVec> promises;
    for (auto& x : n) {
      auto p = x->ms->generateNonce4VmRSMultiSign(1, kMsRound);
      ASSERT_TRUE(p.ok()) << p.error().text();
      promises.push_back(*p);
    }
    for (auto& x : n)
      for (size_t j = 0; j < n.size(); ++j)
        ASSERT_FALSE(x->ms->addPromise4VmRSMultiSign(kMsRound, DefaultVoters().order[j], promises[j]));
    for (auto& x : n) {
      x->csc.lastHeight = 1;
      x->ms->stopCollectingPromises4WRSMultiSign(1, kMsRound, elected());
    }
  }
  // A 624 from member `sender` over the agreed state, signed by `signers`.
  MsgBroadcastVmRSMultiSign finalResult(size_t sender, const std::vector<size_t>& signers) {
    Bytes msg;
    vmledger::SerializeRSInfo(msg, rs.Proposer, rs.Core);
    auto member = [](size_t i) {
      const types::Address a = DefaultVoters().order[i];
      return TestSigner{a, DefaultVoters().keys.at(a)};
    };
    std::vector<TestSigner> list;
    for (size_t i : signers) list.push_back(member(i));
    return MakeTestFinalResult(msg, list, member(sender), 1, kMsRound);
  }
  // Member i's nonce record, signed by it.
  MsgNonce4VmRSMultiSign memberNonce(size_t i) {
    MsgNonce4VmRSMultiSign m;
    m.height = 1;
    m.round = kMsRound;
    m.coSigner = DefaultVoters().order[i];
    m.pNonce = n[i]->ms->State().pNonce;
    auto s = types::SignByValidationKey(&DefaultVoters().keys.at(m.coSigner).sk, m.serialize());
    EXPECT_TRUE(s.ok());
    m.sign = *s;
    return m;
  }
  bool stored(size_t i) {
    vmledger::VmRoundStatePtr l = n[i]->e.ct->Ledger().GetLatestRoundState();
    return l && l->SignInfo.MultiSign != nullptr;
  }
};

TEST_F(MultiSignRound, WholeRoundStoresTheElectedMultiSignature) {
  agree();
  for (auto& x : n) ASSERT_FALSE(x->ms->broadcastSignerList4VmRSMultiSign(kMsRound));
  pump();  // lists, then nonces and partial signatures
  for (auto& x : n) {
    EXPECT_EQ(x->ms->State().candidates.size(), 3u);
    for (const auto& [a, cand] : x->ms->State().candidates) EXPECT_EQ(cand.makeMultiSign, 2) << int{a[0]};
    EXPECT_EQ(x->ms->State().votingState, 1);
  }
  c.bus.Advance(MultiSignVoteWait);
  c.Settle();  // the 10-second waits end: every node votes
  pump();      // votes, writes and the final broadcasts
  for (size_t i = 0; i < n.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(n[i]->ms->State().finalized);
    ASSERT_TRUE(stored(i));
    EXPECT_EQ(n[i]->e.ct->Ledger().GetLatestRoundState()->SignInfo.Cosigners, DefaultVoters().order);
  }
}

TEST_F(MultiSignRound, SwitchOffIgnoresTheRoundAndRefusesFinalResults) {
  agree();
  // A valid nonce of member 1 (built while on) reaches member 0 while off.
  const MsgNonce4VmRSMultiSign nonce = memberNonce(1);
  const MsgBroadcastVmRSMultiSign fin = finalResult(1, {0, 1, 2});
  msSwitch off(false);
  EXPECT_FALSE(n[0]->ms->onReceiveNonce4VmRSMultiSign(engine::TestMessage(engine::TestWrite(nonce))));
  EXPECT_TRUE(n[0]->ms->State().coSigners.at(nonce.coSigner).nonce.empty());
  EXPECT_TRUE(n[0]->ms->onReceiveVmRSMultiSign(engine::TestMessage(engine::TestWrite(fin))));
  EXPECT_FALSE(stored(0));
}

TEST_F(MultiSignRound, FinalResultIsStoredOnlyWhenItVerifies) {
  struct Case {
    const char* name;
    MsgBroadcastVmRSMultiSign m;
    bool stored;
  };
  MsgBroadcastVmRSMultiSign forged = finalResult(1, {0, 1, 2});
  forged.multiSign[3] ^= 1;
  auto s = types::SignByValidationKey(&DefaultVoters().keys.at(forged.sender).sk, forged.serialize());
  ASSERT_TRUE(s.ok());
  forged.sign = *s;
  MsgBroadcastVmRSMultiSign badSender = finalResult(1, {0, 1, 2});
  badSender.sender = DefaultVoters().order[2];  // its key did not sign
  const Case cases[] = {
      {"forged multi-signature", forged, false},
      {"one co-signer of three: too little weight", finalResult(1, {1}), false},
      {"two co-signers of three: not more than two thirds", finalResult(1, {0, 1}), false},
      {"sender's signature does not verify", badSender, false},
      {"all three co-signers", finalResult(1, {0, 1, 2}), true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    (void)n[0]->ms->onReceiveVmRSMultiSign(engine::TestMessage(engine::TestWrite(cs.m)));
    EXPECT_EQ(stored(0), cs.stored);
  }
  // The first stored result stays.
  const auto first = n[0]->e.ct->Ledger().GetLatestRoundState()->SignInfo.MultiSign;
  EXPECT_FALSE(n[0]->ms->onReceiveVmRSMultiSign(engine::TestMessage(engine::TestWrite(finalResult(2, {0, 1, 2})))));
  EXPECT_EQ(*n[0]->e.ct->Ledger().GetLatestRoundState()->SignInfo.MultiSign, *first);
}

TEST_F(MultiSignRound, ListWeightCountsEachCoSignerOnce) {
  agree();
  const auto& o = DefaultVoters().order;
  const std::pair<std::vector<types::Address>, bool> cases[] = {
      {{o[0], o[1], o[2]}, true},
      {{o[0], o[1]}, false},        // 200 of 300 is not more than two thirds
      {{o[0], o[0], o[1]}, false},  // naming one twice adds no weight
  };
  for (const auto& [list, accepted] : cases) {
    auto [ok, err] = n[0]->ms->checkSigners(list);
    EXPECT_FALSE(err);
    EXPECT_EQ(ok, accepted) << list.size();
  }
}

TEST_F(MultiSignRound, KeyAnswerAfterAResetIsDropped) {
  agree();
  const MsgNonce4VmRSMultiSign nonce = memberNonce(1);
  const ByteVec promise = n[0]->ms->State().coSigners.at(nonce.coSigner).promise;
  n[0]->e.node.deferKeys = true;
  EXPECT_FALSE(n[0]->ms->onReceiveNonce4VmRSMultiSign(engine::TestMessage(engine::TestWrite(nonce))));
  ASSERT_EQ(n[0]->e.node.deferred.size(), 1u);
  // The next height starts, with the same member holding the same promise.
  n[0]->ms->clearMultiSignState(2, kMsRound + 1);
  VmRSMultiSignState& st = n[0]->ms->MutableState();
  st.coSigners[nonce.coSigner].promise = promise;
  st.coSigners[nonce.coSigner].pk = DefaultVoters().keys.at(nonce.coSigner).pk;
  st.elected = elected();
  n[0]->e.node.deferred[0]();
  EXPECT_TRUE(st.coSigners.at(nonce.coSigner).nonce.empty());
  EXPECT_FALSE(st.coSigners.at(nonce.coSigner).check);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::consensus
