#include <gtest/gtest.h>

#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmengine_test.h"

namespace qc::vmengine::evmengine::engine {
namespace {

namespace lt = ledger::testing;
using types::TxPtr;

types::Address tlOwner(uint8_t n) { return lt::Addr(n); }
types::Address tlContract() { return lt::Addr(150, types::AccountClass_Contract); }

TxPtr tlTx(TxHeight h, uint8_t salt = 0) {
  TxPtr t = lt::MakeTx(h, lt::Dig(static_cast<uint8_t>(h + salt)), 1 + salt, tlContract());
  t->Round = 3;
  return t;
}

// (owner, height) pairs of a receive list.
std::set<std::pair<types::Address, TxHeight>> tlShape(const TxList& l) {
  std::set<std::pair<types::Address, TxHeight>> out;
  for (const auto& [o, txs] : l.Map)
    for (const auto& t : txs) out.emplace(o, t->Height);
  return out;
}

// Three runners of one VM engine account; packets a node carries reach the
// other two engines (as the manager's carrier does).
struct RunnerTrio : ::testing::Test {
  network::BusCluster c;
  EngineUnderTest e[3];
  void SetUp() override {
    for (int i = 0; i < 3; ++i) e[i].Make(&c.Add(0, 1), 4, nullptr, lt::Addr(static_cast<uint8_t>(10 + i)));
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        e[i].node.runners.insert(*e[j].node.host);
        e[i].node.known[*e[j].node.host] = e[j].node.keys.pk;
      }
      e[i].node.carry = [this, i](const types::Address&, const Bytes& data) {
        for (int j = 0; j < 3; ++j)
          if (j != i) e[j].ct->OnReceiveVmBroadcast(data);
      };
    }
  }
  // The last 601 payload node i carried.
  Bytes last601(int i) {
    for (auto it = e[i].node.carried.rbegin(); it != e[i].node.carried.rend(); ++it) {
      vmprotocol::VmPacket p;
      if (!vmprotocol::ParseVmPacket(*it, p) && p.id == VMSG_PUT_RECVTXLIST) return Bytes(p.payload.begin(), p.payload.end());
    }
    ADD_FAILURE() << "no 601 carried";
    return {};
  }
};

TEST_F(RunnerTrio, ConfirmedListReachesEveryRunner) {
  TxList l;
  l.Map[tlOwner(1)] = {tlTx(1), tlTx(2)};
  l.Map[tlOwner(2)] = {tlTx(1, 5)};
  const auto want = tlShape(l);
  e[0].ct->PutContractTxList(7, l);
  for (auto& x : e) {
    EXPECT_EQ(tlShape(x.ct->RecvTxList().GetSnapshot()), want);
    EXPECT_EQ(x.ct->RecvTxRound(), 7u);
  }
  // the sender's key is asked for at the list's native round, not at the
  // engine's VM round
  ASSERT_FALSE(e[1].node.keyRounds.empty());
  EXPECT_NE(e[1].ct->VmRound(), 7u);
  EXPECT_EQ(e[1].node.keyRounds.back(), 7u);
  // the same list again changes nothing
  const Bytes payload = last601(0);
  EXPECT_FALSE(e[1].ct->onReceivePutRecvTxList(TestMessage(payload)));
  EXPECT_EQ(tlShape(e[1].ct->RecvTxList().GetSnapshot()), want);
  // an older round is still taken
  TxList l2;
  l2.Map[tlOwner(3)] = {tlTx(1, 9)};
  e[2].ct->PutContractTxList(5, l2);
  EXPECT_EQ(e[0].ct->RecvTxRound(), 5u);
}

// The node vouches for keys only at native rounds it has validated: a list's
// sender key (and, for 601, its runner check) is asked for at the list's round
// (601) or the node's round (602, which carries none), capped at the latest
// validated round, never at the VM round.
TEST_F(RunnerTrio, ListSenderKeysAreAskedAtValidatedNativeRounds) {
  auto& rx = e[1].node;
  rx.round = 4;      // the native round, still open here
  rx.validated = 3;  // keys are proven up to here
  struct {
    const char* name;
    bool confirmed;  // 601, else 602
    types::RoundNum recvRound;
    types::RoundNum wantKeyRound;
  } cases[] = {
      {"601 of a validated round", true, 2, 2},
      {"601 of a round this node has not validated yet", true, 4, 3},
      {"602", false, 0, 3},
  };
  uint8_t owner = 20;
  for (const auto& c : cases) {
    TxList l;
    l.Map[tlOwner(owner++)] = {tlTx(1)};
    rx.keyRounds.clear();
    rx.runnerRounds.clear();
    Error err;
    if (c.confirmed) {
      msgPutRecvTxList m;
      m.recvTxs = l;
      m.recvRound = c.recvRound;
      m.sender = *e[0].node.host;
      auto sb = m.SigningBytes();
      ASSERT_TRUE(sb.ok());
      m.sign = *types::SignByValidationKey(&e[0].node.keys.sk, *sb);
      err = e[1].ct->onReceivePutRecvTxList(TestMessage(TestWrite(m)));
    } else {
      msgPutUnconfirmedTxList m;
      m.recvTxs = l;
      m.sender = *e[0].node.host;
      auto sb = m.SigningBytes();
      ASSERT_TRUE(sb.ok());
      m.sign = *types::SignByValidationKey(&e[0].node.keys.sk, *sb);
      err = e[1].ct->onReceivePutUnconfirmedTxList(TestMessage(TestWrite(m)));
    }
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    ASSERT_EQ(rx.keyRounds.size(), 1u) << c.name;
    EXPECT_EQ(rx.keyRounds[0], c.wantKeyRound) << c.name;
    EXPECT_NE(rx.keyRounds[0], e[1].ct->VmRound()) << c.name;
    if (c.confirmed) {
      EXPECT_EQ(e[1].ct->RecvTxRound(), c.recvRound) << c.name;
      // The sender's runner check is made at the key's round too.
      ASSERT_EQ(rx.runnerRounds.size(), 1u) << c.name;
      EXPECT_EQ(rx.runnerRounds[0], c.wantKeyRound) << c.name;
    }
  }
}

TEST_F(RunnerTrio, ForgedListsAreRefused) {
  TxList l;
  l.Map[tlOwner(1)] = {tlTx(1)};
  // an outsider with its own key
  EngineUnderTest out;
  out.Make(&c.Add(0, 1), 4, nullptr, lt::Addr(40));
  out.ct->PutContractTxList(7, l);
  const Bytes outsider = [&] {
    vmprotocol::VmPacket p;
    for (auto& b : out.node.carried)
      if (!vmprotocol::ParseVmPacket(b, p) && p.id == VMSG_PUT_RECVTXLIST) return Bytes(p.payload.begin(), p.payload.end());
    return Bytes{};
  }();
  ASSERT_FALSE(outsider.empty());
  Error err = e[1].ct->onReceivePutRecvTxList(TestMessage(outsider));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sender is not a vm runner");

  // the outsider names a runner as sender: its signature does not verify
  msgPutRecvTxList forged;
  types::BytesReader r(outsider);
  ASSERT_FALSE(forged.Unmarshal(r));
  forged.sender = *e[0].node.host;
  err = e[1].ct->onReceivePutRecvTxList(TestMessage(TestWrite(forged)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "signature verification failed");

  // a list without a sender cannot be checked
  const Bytes withSender = TestWrite(forged);
  ASSERT_GT(withSender.size(), types::AddressSize);
  const Bytes noSender(withSender.begin(), withSender.end() - long(types::AddressSize));
  err = e[1].ct->onReceivePutRecvTxList(TestMessage(noSender));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no sender");

  // a runner whose key the node does not know
  e[1].node.known.erase(*e[0].node.host);
  e[0].ct->PutContractTxList(7, l);
  err = e[1].ct->onReceivePutRecvTxList(TestMessage(last601(0)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sender key not found");
  EXPECT_TRUE(e[1].ct->RecvTxList().GetSnapshot().Empty());
  // truncated payloads fail to read
  const Bytes good = last601(0);
  for (size_t cut : {size_t(0), size_t(3), size_t(60), good.size() - 30}) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(e[2].ct->onReceivePutRecvTxList(TestMessage(Bytes(good.begin(), good.begin() + long(cut)))));
  }
}

TEST_F(RunnerTrio, ExecutedReferencesAreSkipped) {
  TxPtr done = tlTx(2);
  auto ref = types::MakeRefTxInfo(tlOwner(1), *done);
  ASSERT_TRUE(ref.ok());
  e[1].ct->ExecutedTxList()[*ref] = 99;
  TxList l;
  l.Map[tlOwner(1)] = {tlTx(1), done, tlTx(3)};
  e[0].ct->PutContractTxList(7, l);
  EXPECT_EQ(tlShape(e[1].ct->RecvTxList().GetSnapshot()),
            (std::set<std::pair<types::Address, TxHeight>>{{tlOwner(1), 1}, {tlOwner(1), 3}}));
  EXPECT_EQ(tlShape(e[2].ct->RecvTxList().GetSnapshot()).size(), 3u);
}

TEST(VmTxListRecords, RecvListFormAndSigningOrder) {
  TxList a, b;
  a.Map[tlOwner(1)] = {tlTx(1)};
  a.Map[tlOwner(2)] = {tlTx(1, 3), tlTx(2, 3)};
  b.Map[tlOwner(2)] = a.Map[tlOwner(2)];
  b.Map[tlOwner(1)] = a.Map[tlOwner(1)];
  auto sa = txListSigningBytes(a), sb = txListSigningBytes(b);
  ASSERT_TRUE(sa.ok() && sb.ok());
  EXPECT_EQ(*sa, *sb);
  ASSERT_EQ(sa->size(), 2 * 24 + 3 * 8u);
  const types::Address first = tlOwner(1);
  EXPECT_EQ(Bytes(sa->begin(), sa->begin() + 24), Bytes(first.begin(), first.end()));

  msgPutRecvTxList m;
  m.recvTxs = a;
  m.recvRound = 0x01020304;
  m.sign[0] = 0xEE;
  m.sender = tlOwner(9);
  const Bytes w = TestWrite(m);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 5), (Bytes{1, 2, 3, 4, 0xEE}));
  EXPECT_EQ(Bytes(w.end() - 24, w.end()), Bytes(m.sender.begin(), m.sender.end()));
  msgPutRecvTxList back;
  types::BytesReader r(w);
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(back.recvRound, m.recvRound);
  EXPECT_EQ(back.sender, m.sender);
  EXPECT_EQ(tlShape(back.recvTxs), tlShape(a));
  auto sig = m.SigningBytes();
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(Bytes(sig->begin(), sig->begin() + 4), (Bytes{1, 2, 3, 4}));
  // a count the bytes cannot hold is refused before anything is allocated
  Bytes huge = {0, 0, 0, 1};
  huge.resize(4 + 64, 0);
  huge.push_back(0xFF);
  huge.push_back(0xFF);
  msgPutRecvTxList h;
  types::BytesReader hr(huge);
  EXPECT_TRUE(h.Unmarshal(hr));
}

TEST_F(RunnerTrio, UnconfirmedListSignatureChecks) {
  TxList l;
  l.Map[tlOwner(1)] = {tlTx(1)};
  msgPutUnconfirmedTxList m;
  m.recvTxs = l;
  m.sender = *e[0].node.host;
  auto sb = m.SigningBytes();
  ASSERT_TRUE(sb.ok());
  auto sig = types::SignByValidationKey(&e[0].node.keys.sk, *sb);
  ASSERT_TRUE(sig.ok());
  m.sign = *sig;
  EXPECT_FALSE(e[1].ct->onReceivePutUnconfirmedTxList(TestMessage(TestWrite(m))));
  msgPutUnconfirmedTxList bad = m;
  bad.sender = *e[2].node.host;
  Error err = e[1].ct->onReceivePutUnconfirmedTxList(TestMessage(TestWrite(bad)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "signature verification failed");
  bad.sender = lt::Addr(77);  // a runner whose key the node does not know
  e[1].node.runners.insert(bad.sender);
  err = e[1].ct->onReceivePutUnconfirmedTxList(TestMessage(TestWrite(bad)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sender key not found");
}

// A list signed by its sender's own key, the sender known to the node but
// not a runner of the engine: refused before its key is asked for.
TEST_F(RunnerTrio, UnconfirmedListsFromNonRunnersAreRefused) {
  auto kp = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(kp.ok());
  const types::Address outsider = lt::Addr(78);
  e[1].node.known[outsider] = kp->pk;
  msgPutUnconfirmedTxList m;
  m.recvTxs.Map[tlOwner(1)] = {tlTx(1)};
  m.sender = outsider;
  auto sb = m.SigningBytes();
  ASSERT_TRUE(sb.ok());
  m.sign = *types::SignByValidationKey(&kp->sk, *sb);
  e[1].node.keyAddrs.clear();
  e[1].node.runnerRounds.clear();
  Error err = e[1].ct->onReceivePutUnconfirmedTxList(TestMessage(TestWrite(m)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sender is not a vm runner");
  EXPECT_TRUE(e[1].node.keyAddrs.empty());
  // the runner check is made at the round the key would be asked for
  ASSERT_EQ(e[1].node.runnerRounds.size(), 1u);
  EXPECT_EQ(e[1].node.runnerRounds[0], e[1].node.round);
  // once a runner, the same list passes
  e[1].node.runners.insert(outsider);
  err = e[1].ct->onReceivePutUnconfirmedTxList(TestMessage(TestWrite(m)));
  EXPECT_FALSE(err) << err.text();
}

TEST_F(RunnerTrio, RevokeListHoldsOnlyRevokes) {
  auto rv = std::make_shared<types::TxRevoke>();
  rv->Type = types::TX_REVOKE;
  rv->Height = 4;
  rv->Round = 2;
  rv->RefLink.RefIndex = 3;
  TxList ok;
  ok.Map[tlOwner(1)] = {rv};
  msgPutRevokeTxList m;
  m.Txs = ok;
  Error rerr = e[1].ct->onReceiveRevokeTxList(TestMessage(TestWrite(m)));
  EXPECT_FALSE(rerr) << rerr.text();
  m.Txs.Map[tlOwner(2)] = {tlTx(1)};
  EXPECT_TRUE(e[1].ct->onReceiveRevokeTxList(TestMessage(TestWrite(m))));
}

TEST_F(RunnerTrio, ProposalsNeedTheSwitchAndACommitteeSender) {
  msgProposeVmTxList p;
  p.ca = tlContract();
  p.sender = *e[0].node.host;
  Bytes payload = TestWrite(p);
  // not bound while the switch is off: the packet is ignored
  EXPECT_FALSE(e[1].ct->Net().ReceiveVmBroadcast(
      vmprotocol::makeMessage(vmprotocol::vmpBroadcast, VMSG_PROPOSE_CONTRACT_TXLIST, nullptr, nullptr, payload)));
  // the handler itself refuses a sender outside the committee and a bad signature
  Error err = e[1].ct->onReceiveProposeContractTxList(TestMessage(payload));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sender is not a committee member");
  e[1].ct->CState().committee[p.sender].enterRound = 1;
  err = e[1].ct->onReceiveProposeContractTxList(TestMessage(payload));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "invalid signature");
  auto sig = types::SignByValidationKey(&e[0].node.keys.sk, p.SigningBytes());
  ASSERT_TRUE(sig.ok());
  p.sign = *sig;
  EXPECT_FALSE(e[1].ct->onReceiveProposeContractTxList(TestMessage(TestWrite(p))));
  // the node's own proposal changes nothing
  EXPECT_FALSE(e[0].ct->onReceiveProposeContractTxList(TestMessage(payload)));
  // a count beyond the bytes is refused
  Bytes cut = TestWrite(p);
  cut[24 + 24 + 64] = 0xFF;
  cut[24 + 24 + 64 + 1] = 0xFF;
  EXPECT_TRUE(e[1].ct->onReceiveProposeContractTxList(TestMessage(cut)));
}

// A proposal whose first record differs from a locked one at its height: that
// record counts as done (the locked chain stands), and the records after it
// are still pushed and marked executed.
TEST_F(RunnerTrio, AProposedRecordAgainstALockedOneCountsAsDone) {
  vmledger::VmLedger& l = e[1].ct->Ledger();
  const types::Address ca = vmledger::testing::ContractAddr(3);
  auto state = [](int64_t balance, TxHeight refIndex) {
    types::VmTxState s;
    s.Balance = types::CurrencyFromI64(balance);
    s.VMStateHash = vmledger::testing::D(9);
    s.RefLink.RefAddr = tlOwner(5);
    s.RefLink.RefLink[0] = static_cast<uint8_t>(0x30 + refIndex);
    s.RefLink.RefIndex = refIndex;
    s.RefTimeoutLimit = static_cast<types::RoundNum>(40 + refIndex);
    return s;
  };
  auto create = std::make_shared<types::TxCreateContract>();
  create->SysType = types::BinData(types::Bytes{'E', 'V', 'M'});
  auto call = std::make_shared<types::TxCallContract>();
  call->Func = types::BinData(types::Bytes{1, 2, 3, 4});
  auto open = l.CreateVmTxActivateOpenContract(1, ca, create.get(), state(10, 0), types::BinData(types::Bytes{7}));
  ASSERT_TRUE(open.ok()) << open.error().text();
  ASSERT_FALSE(l.PushVmAccountTx(ca, *open).second);
  const types::RoundNum r = e[1].ct->VmRound();
  ASSERT_GE(r, 1u);
  auto held = l.CreateVmTxActivateCallContract(r, ca, call.get(), state(20, 1));
  ASSERT_FALSE(held.err) << held.err.text();
  ASSERT_FALSE(l.PushVmAccountTx(ca, held.tx).second);
  // Another record at the held height, and one on top of the held record.
  auto other = std::make_shared<vmtypes::VmTxActivateCallContract>(
      *std::static_pointer_cast<vmtypes::VmTxActivateCallContract>(held.tx));
  other->GetCore() = state(21, 2);
  auto next = l.CreateVmTxActivateCallContract(r, ca, call.get(), state(30, 3));
  ASSERT_FALSE(next.err) << next.err.text();
  l.ProceedConsensusLock(r + 1);
  ASSERT_EQ(ErrCode(l.verifyTxBlock(ca, *other).err), util::cerrors::E_LockedBlockExists);

  msgProposeVmTxList p;
  p.ca = ca;
  p.sender = *e[0].node.host;
  p.txs.push_back(vmTxInfoToPropose{other, held.proof});
  p.txs.push_back(vmTxInfoToPropose{next.tx, next.proof});
  auto sig = types::SignByValidationKey(&e[0].node.keys.sk, p.SigningBytes());
  ASSERT_TRUE(sig.ok());
  p.sign = *sig;
  e[1].ct->CState().committee[p.sender].enterRound = 1;
  Error err = e[1].ct->onReceiveProposeContractTxList(TestMessage(TestWrite(p)));
  ASSERT_FALSE(err) << err.text();

  auto [acc, alive] = l.getAccount(ca);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->getTxChainHeight(), 3) << "the record after the locked one is pushed";
  vmledger::VmAccountsStorage* st = l.accountsStorage();
  EXPECT_TRUE(vmtypes::IsSameVmTx(acc->getTx(1, st).first.get(), held.tx.get())) << "the locked record stands";
  EXPECT_TRUE(vmtypes::IsSameVmTx(acc->getTx(2, st).first.get(), next.tx.get()));
  const ExecutedTxMap& done = e[1].ct->ExecutedTxList();
  for (const types::VmTxState& s : {other->GetCore(), next.tx->GetCore()}) {
    auto it = done.find(s.RefLink);
    ASSERT_NE(it, done.end()) << s.RefLink.RefIndex;
    EXPECT_EQ(it->second, s.RefTimeoutLimit);
  }
}

TEST_F(RunnerTrio, DirectReceivePath) {
  EXPECT_FALSE(e[0].ct->PutTransactionToRecvList(TxList{}));
  TxList l;
  l.Map[tlOwner(1)] = {tlTx(1)};
  EXPECT_FALSE(e[0].ct->PutTransactionToRecvList(l));
  EXPECT_EQ(tlShape(e[0].ct->RecvTxList().GetSnapshot()).size(), 1u);
  EXPECT_EQ(e[0].ct->RecvTxRound(), 0u);
  EXPECT_TRUE(e[1].ct->RecvTxList().GetSnapshot().Empty());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::engine
