#include <gtest/gtest.h>

#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::engine {
namespace {

namespace lt = ledger::testing;

// A scripted executed-transaction chain: link -> (state hash, previous link).
struct ScriptedChain {
  struct entry {
    types::Digest hash;
    std::optional<RefTxInfo> prev;
  };
  std::map<std::pair<types::Address, TxHeight>, entry> links;
  RefTxInfo head{};
  std::set<types::Digest> present;

  static RefTxInfo ref(uint8_t contract, TxHeight h) { return RefTxInfo{lt::Addr(contract, types::AccountClass_Contract), h, {}}; }
  static types::Digest hashOf(int n) {
    types::Digest d{};
    d[0] = static_cast<uint8_t>(n);
    d[1] = static_cast<uint8_t>(n >> 8);
    d[31] = 0x77;
    return d;
  }
  // A chain of n links over two contracts, newest first from the head; the
  // oldest points at the start (blank owner).
  void build(int n) {
    std::optional<RefTxInfo> prev = RefTxInfo{};  // blank owner: the start
    for (int i = 0; i < n; ++i) {
      const RefTxInfo r = ref(static_cast<uint8_t>(1 + i % 2), static_cast<TxHeight>(i / 2 + 1));
      links[{r.RefAddr, r.RefIndex}] = entry{hashOf(i), prev};
      prev = r;
    }
    head = *prev;
  }
  Context::LinkSource source() {
    Context::LinkSource s;
    s.head = [this] { return head; };
    s.search = [this](const types::Address& a, TxHeight h,
                      const std::function<bool(const types::Address&, const types::Digest&)>& check) {
      VmLedger::ContractStateSearch out;
      auto it = links.find({a, h});
      if (it == links.end()) return out;
      out.hash = it->second.hash;
      out.ref = it->second.prev;
      out.found = check ? check(a, it->second.hash) : false;
      return out;
    };
    s.hasState = [this](const types::Address&, const types::Digest& d) { return present.count(d) != 0; };
    return s;
  }
};

struct LinkedFixture : ::testing::Test {
  network::BusCluster c;
  EngineUnderTest e;
  ScriptedChain chain;
  void SetUp() override { e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1)); }
  void use() { e.ct->SetLinkSource(chain.source()); }
};

TEST_F(LinkedFixture, MissingStatesUpToTheLimit) {
  chain.build(100);
  use();
  auto [missing, anchor, err] = e.ct->getMissingLinkedStateHashs(64);
  EXPECT_FALSE(err);
  ASSERT_EQ(missing.size(), 64u);
  EXPECT_EQ(missing.front(), ScriptedChain::hashOf(99));  // newest first
  EXPECT_EQ(missing.back(), ScriptedChain::hashOf(36));
  EXPECT_FALSE(anchor);
}

TEST_F(LinkedFixture, MissingStatesEndAtPresentOrStart) {
  chain.build(10);
  use();
  chain.present.insert(ScriptedChain::hashOf(9));  // the newest is here
  auto [m0, a0, e0] = e.ct->getMissingLinkedStateHashs(64);
  EXPECT_FALSE(e0);
  EXPECT_TRUE(m0.empty());
  ASSERT_TRUE(a0);
  EXPECT_EQ(*a0, ScriptedChain::hashOf(9));

  chain.present = {ScriptedChain::hashOf(4)};
  auto [m1, a1, e1] = e.ct->getMissingLinkedStateHashs(64);
  EXPECT_EQ(m1.size(), 5u);
  ASSERT_TRUE(a1);
  EXPECT_EQ(*a1, ScriptedChain::hashOf(4));

  chain.present.clear();
  // a hash repeated on consecutive links is listed once
  auto second = chain.links.find({ScriptedChain::ref(1, 5).RefAddr, 5});
  ASSERT_NE(second, chain.links.end());
  second->second.hash = ScriptedChain::hashOf(9);
  auto [m2, a2, e2] = e.ct->getMissingLinkedStateHashs(64);
  EXPECT_EQ(m2.size(), 9u);
  ASSERT_TRUE(a2);
  EXPECT_EQ(*a2, types::BlankDigest);
}

TEST_F(LinkedFixture, KeysBetweenMarks) {
  chain.build(6);
  use();
  const RefTxInfo goal = chain.head;  // link 5
  auto one = e.ct->getLinkedStateDataKeyBetween(goal.RefAddr, goal.RefAddr, goal.RefIndex, goal.RefIndex);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  const RefTxInfo from = ScriptedChain::ref(1, 2);  // link 2
  auto some = e.ct->getLinkedStateDataKeyBetween(from.RefAddr, goal.RefAddr, from.RefIndex, goal.RefIndex);
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->size(), 4u);  // oldest first
  EXPECT_EQ(some->front(), ScriptedChain::hashOf(2));
  EXPECT_EQ(some->back(), ScriptedChain::hashOf(5));
  // a from mark never met: the walk ends at the start of the chain
  auto all = e.ct->getLinkedStateDataKeyBetween(lt::Addr(99), goal.RefAddr, 1, goal.RefIndex);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 6u);
  auto fine = e.ct->readLinkedStateData(from.RefAddr, goal.RefAddr, {}, {}, from.RefIndex, goal.RefIndex, true);
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(fine->empty());
  // a link whose previous reference is missing
  chain.links[{ScriptedChain::ref(2, 2).RefAddr, 2}].prev.reset();  // link 3
  EXPECT_FALSE(e.ct->getLinkedStateDataKeyBetween(lt::Addr(99), goal.RefAddr, 1, goal.RefIndex).ok());
  auto data = e.ct->readLinkedStateData(lt::Addr(99), goal.RefAddr, {}, {}, 1, goal.RefIndex, false);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().text(), "not found state hash data");
}

TEST_F(LinkedFixture, CyclicChainEndsWithAnError) {
  chain.build(6);
  use();
  // the oldest link points back at the newest: a cycle of six, every hash
  // the same so no limit would end it
  chain.links[{ScriptedChain::ref(1, 1).RefAddr, 1}].prev = chain.head;
  for (auto& [k, v] : chain.links) v.hash = ScriptedChain::hashOf(1);
  auto [missing, anchor, err] = e.ct->getMissingLinkedStateHashs(64);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "linked contract state repeats a link");
  EXPECT_EQ(missing.size(), 1u);
  auto between = e.ct->getLinkedStateDataKeyBetween(lt::Addr(99), chain.head.RefAddr, 1, chain.head.RefIndex);
  ASSERT_FALSE(between.ok());
  EXPECT_EQ(between.error().text(), "linked contract state repeats a link");
}

// Contracts in the engine's VM ledger: one of the engine's kind, one of
// another kind, and one whose open record (which holds the code) is lost
// from the store after it left the account's cache.
struct ContractsFixture : ::testing::Test {
  network::BusCluster c;
  types::RoundNum last = 1;
  EngineUnderTest e;
  types::Address mine = vmledger::testing::ContractAddr(1), other = vmledger::testing::ContractAddr(2),
                 lost = vmledger::testing::ContractAddr(3), unknown = vmledger::testing::ContractAddr(4);
  void SetUp() override {
    e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
    vmledger::VmLedger& l = e.ct->Ledger();
    l.SetLastRoundPtr(&last);
    open(mine, e.ct->GetSysType(), Bytes{0xC0, 0xDE});
    open(other, "NOT-" + e.ct->GetSysType(), Bytes{0xC1});
    open(lost, e.ct->GetSysType(), Bytes{0xC2});
    // calls push the open record out of the account's record cache
    for (types::RoundNum r = 2; r <= 2 + vmledger::VmTxCacheLimit; ++r) {
      last = r;
      vmledger::testing::Activity::call(l, r, 3);
    }
    ASSERT_FALSE(l.accountsStorage()->txStorage.Del(lost, 0));
    last = 100;
  }
  void TearDown() override { e.ct->Ledger().SetLastRoundPtr(nullptr); }
  void open(const types::Address& a, const std::string& sysType, const Bytes& code) {
    types::TxCreateContract ref;
    ref.SysType = types::BinData(Bytes(sysType.begin(), sysType.end()));
    auto tx = e.ct->Ledger().CreateVmTxActivateOpenContract(1, a, &ref, vmledger::testing::resultOf(1, a[22]),
                                                           types::BinData(code));
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_FALSE(e.ct->Ledger().PushVmAccountTx(a, *tx).second);
  }
};

// Counts the presence-check failures written to the contract log category.
struct CodeMissRecorder final : util::clog::ILoggerRuntime {
  int misses = 0;
  void Print(util::clog::Bits, unsigned, std::string_view) override {}
  void Printf(util::clog::Bits mask, unsigned level, std::string_view format, util::clog::Args) override {
    if (mask == util::clog::CL_Contract && level == 5 &&
        format.find("EVM : ERROR : Context.hasStateData : GetContractCode") != std::string_view::npos)
      ++misses;
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view, util::clog::Args) override {}
  void RawPrint(std::string_view) override {}
  void RawPrintf(std::string_view, util::clog::Args) override {}
};

TEST_F(ContractsFixture, ViewAnswersByAccountAndCode) {
  struct Case {
    const char* name;
    types::Address contract;
    bool data;          // an answer comes back
    int code;           // number of the error, 0: none
    std::string text;   // text of an unnumbered error
  };
  const Case cases[] = {
      {"not an account: no answer, another engine's", unknown, false, 0, ""},
      {"engine's kind", mine, true, 0, ""},
      {"another kind", other, false, -1, "sysType not matched"},
      {"code lost", lost, false, 40, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    e.evm->viewedCode.clear();
    auto [data, err] = e.ct->ViewContract(k.contract, lt::Addr(1), Bytes{1}, Bytes{});
    EXPECT_EQ(bool(data), k.data);
    if (k.code == 0) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(util::cerrors::ErrCode(err), k.code);
      if (!k.text.empty()) {
        EXPECT_EQ(err.text(), k.text);
      }
    }
    // only a contract of the engine's kind reaches the EVM, with its code
    const Bytes wantCode = k.contract == mine ? Bytes{0xC0, 0xDE} : Bytes{};
    EXPECT_EQ(e.evm->viewedCode, wantCode);
  }
}

TEST_F(ContractsFixture, StatePresenceNeedsTheContractsCode) {
  const types::Digest here = ScriptedChain::hashOf(5), gone = ScriptedChain::hashOf(6);
  e.evm->states.insert(here);
  struct Case {
    const char* name;
    types::Address contract;
    types::Digest hash;
    bool present;
    int logged;
  };
  const Case cases[] = {
      {"state here", mine, here, true, 0},
      {"state gone", mine, gone, false, 0},
      {"unknown contract", unknown, here, false, 1},
      {"code lost", lost, here, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto rec = std::make_shared<CodeMissRecorder>();
    util::clog::SetLoggerRuntime(rec);
    const bool present = e.ct->hasStateData(k.contract, k.hash);
    util::clog::SetLoggerRuntime(nullptr);
    EXPECT_EQ(present, k.present);
    EXPECT_EQ(rec->misses, k.logged);
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::engine
