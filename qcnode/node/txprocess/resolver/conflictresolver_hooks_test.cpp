// The checks of a received proposal that wait on the node: the VM engine's
// system type of a contract creation, and the VM result that a contract
// activation names, asked of the shard (123) when this node lacks it. Nodes
// of one shard on the in-memory bus, each with its own ledger.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "node/txprocess/resolver/conflictresolver_msgtable.h"
#include "node/txprocess/txprocess_shards_test.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::resolver {
namespace {

using txprocess::tptest::ShAccount;

// The reports of the assertion function while it lives.
struct AssertReports {
  std::vector<std::string> texts;
  AssertReports() {
    util::assert::SetQuietMode(false);
    util::assert::SetDialog([this](std::string_view, std::string_view msg) {
      texts.emplace_back(msg);
      return util::assert::Answer::Continue;
    });
  }
  ~AssertReports() {
    util::assert::SetDialog({});
    util::assert::SetQuietMode(true);
  }
  bool Saw(std::string_view part) const {
    for (const auto& t : texts)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

// Shard 2 of three: the holder of R, which proposes, and two nodes without
// a host that take R's proposals in.
struct HookShard {
  txprocess::tptest::Shards s;
  const txprocess::tptest::ShAccount R = txprocess::tptest::MakeShAccount(4);
  static constexpr int H = 0, N1 = 1, N2 = 2;

  explicit HookShard(std::function<ConflictResolver::PushHooks(txprocess::tptest::ShNode&)> hooks = nullptr) {
    s.baseHooks = std::move(hooks);
    s.Add(2, &R);
    s.Add(2, nullptr);
    s.Add(2, nullptr);
    s.Open(2, R, 5000);
  }
  // R's next transaction, stamped, with the holder's validation signature
  // when it has the field.
  void Finish(types::TxData& tx) {
    tx.Height = 1;
    tx.PrevLink = *types::CalculateLinkHash(s[H].l->GetAccountTx(R.addr, 0)->get());
    tx.SetTimeStamp(s.Round(), 3);
    txprocess::tptest::ShSign(R, tx);
    if (types::VSign* vs = tx.GetVSignature()) *vs = *types::SignByValidationKey(&R.vk.sk, *types::calculateTxHash(tx, false));
    tx.ClearHashCache();
  }
  // The holder's proposal of tx.
  std::shared_ptr<MsgProposeTx> Proposal(const types::TxPtr& tx) const {
    return txprocess::tptest::ShProposal(R, 2, tx);
  }
  Error Take(int i, const std::shared_ptr<MsgProposeTx>& m) {
    return s[i].cr->ProcessProposeTx(network::PeerRef{}, m, 1, true, true, nullptr, nullptr);
  }
};

// A contract creation goes on only when the engine's system type is the one
// it names; without an answer the node reports the missing engine.
TEST(ProposalHooks, AContractCreationGoesOnOnlyWithItsEnginesSystemType) {
  struct Case {
    const char* name;
    std::optional<std::string> engineType;  // none: no answer
    bool accepted;
  };
  const Case cases[] = {
      {"the named type", "PREVM", true},
      {"another type", "OTHER", false},
      {"no answer", std::nullopt, false},
  };
  const types::Address vme = ledger::testing::Addr(61, types::AccountClass_VmEngine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::Address> asked;
    HookShard h([&](txprocess::tptest::ShNode&) {
      ConflictResolver::PushHooks hooks;
      hooks.RequestContractSysType = [&](const types::Address& engine,
                                         std::function<void(const std::string&)> onInfo,
                                         std::function<void()> onExpire) -> Error {
        asked.push_back(engine);
        if (c.engineType) onInfo(*c.engineType);
        else onExpire();
        return {};
      };
      return hooks;
    });
    auto tx = std::make_shared<types::TxCreateContract>();
    tx->Type = types::TX_CREATE_CONTRACT;
    tx->Target = ledger::testing::Addr(62, types::AccountClass_Contract);
    tx->SysId = vme;
    tx->SysType = types::BinData{'P', 'R', 'E', 'V', 'M'};
    tx->Amount = types::CurrencyFromI64(1);
    h.Finish(*tx);
    const auto m = h.Proposal(tx);
    AssertReports reports;
    (void)h.Take(HookShard::N1, m);
    EXPECT_EQ(asked, std::vector<types::Address>{vme}) << "asked once, for the named engine";
    EXPECT_EQ(h.s[HookShard::N1].cr->HasTxMsgHash(*m), c.accepted);
    EXPECT_EQ(reports.Saw("not found vme"), !c.engineType);
  }
}

// A contract result whose VM result this node lacks: the shard is asked for
// it once, at the first try; the node that has it answers, and the retry 5 s
// later goes on. When nobody has it the node gives up after five tries.
TEST(ProposalHooks, AContractResultWithoutItsVmResultAsksTheShardOnceAndGoesOnWhenItArrives) {
  for (const bool someoneHasIt : {true, false}) {
    SCOPED_TRACE(someoneHasIt ? "a node of the shard has the result" : "nobody has the result");
    HookShard h;
    int asked = 0;
    h.s.cut = [&asked](int a, int, const network::Chunk& c) {
      network::MessagePtr m = network::decodeMessage(c);
      if (a == HookShard::N1 && m && m->GetID() == MSG_REQUEST_LEAD_VTX) ++asked;
      return 1;
    };
    const types::Address contract = ledger::testing::Addr(62, types::AccountClass_Contract);
    const types::Address caller = ledger::testing::Addr(63);
    types::VmTxState vtx;
    vtx.RefLink.RefAddr = caller;
    vtx.RefLink.RefIndex = 2;
    vtx.RefLink.RefLink[0] = 0x3c;
    vtx.Height = 1;
    types::TransferInfo pay;
    pay.Target = h.R.addr;
    pay.Amount = types::CurrencyFromI64(7);
    vtx.Transfers.push_back(pay);
    if (someoneHasIt) {
      auto [entry, added] =
          h.s[HookShard::N2].l->GetReceiveList().AddVtxLead(h.R.addr, contract, vtx, ledger::testing::Addr(61), 20);
      ASSERT_TRUE(entry && added);
    }
    auto tx = std::make_shared<types::TxActivateContractResult>();
    tx->Type = types::TX_ACTIVATE_CONTRACT_RESULT;
    tx->Contract = contract;
    tx->RefVmResult.RefTxLink = vtx.RefLink;
    tx->VmResult = std::make_shared<types::VmTxState>(vtx);
    h.Finish(*tx);
    const auto m = h.Proposal(tx);
    AssertReports reports;
    ASSERT_FALSE(h.Take(HookShard::N1, m));
    h.s.Settle();
    EXPECT_GT(asked, 0) << "the shard is asked";
    const int askedFirst = asked;
    ledger::recvinfo::TxRecvInfoPtr entry = h.s[HookShard::N1].l->GetReceiveList().GetRecvInfoFromRefLink(h.R.addr, vtx.RefLink).first;
    EXPECT_EQ(entry && entry->VtxiLead, someoneHasIt) << "the answer is filed";
    EXPECT_FALSE(h.s[HookShard::N1].cr->HasTxMsgHash(*m));

    // The second try, 5 s later (the mark of a taken-in proposal lasts 20 s).
    h.s.Run(6);
    EXPECT_EQ(h.s[HookShard::N1].cr->HasTxMsgHash(*m), someoneHasIt) << "the retry went on";
    h.s.Run(24);
    EXPECT_EQ(asked, askedFirst) << "asked at the first try only";
    EXPECT_EQ(reports.Saw("vtx is nil"), !someoneHasIt) << "given up after the fifth try";
  }
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
