// VM engines on full nodes over the real peer network on loopback: three
// nodes whose hosts are the contract runners of one VM engine account. Each
// node's VM engine manager makes its engine through the factory the node
// programs register, at a round change once its host runs contracts; a
// contract transaction list (601) put by one engine reaches the receive list
// of every other engine exactly once, by the engine channel the runners form
// and, with that channel down, by the managers' carrier (505) over their own
// runners' channel; lists from a sender that runs no contracts or with a
// signature that does not verify are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ledger/roundstate/validatedevents.h"
#include "ledger/world/worldinfo.h"
#include "node/nodepeer_test.h"
#include "node/nodevme_test.h"
#include "node/vmemgr/vmemgr.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/clog/clog.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/factory.h"

namespace qc::node {
namespace {

using peertest::PeerShard;
using vmetest::EngineOf;
using vmetest::EngineId;
namespace ee = qc::vmengine::evmengine;

// The state of the VM engine manager's runners' channel on a node (none
// while it holds no ticket).
int nvVmmChannelState(Node& n, int* members) {
  const types::Bytes t = n.vmm ? n.vmm->GetMediumTicket() : types::Bytes{};
  if (t.size() != network::TicketID{}.size() || t[0] == 0) return network::CHSTATE_NONE;
  network::TicketID ticket{};
  std::copy(t.begin(), t.end(), ticket.begin());
  auto st = n.net.GetChannelState(ticket);
  if (members) *members = st ? st->MemberCount : 0;
  return st ? st->State : network::CHSTATE_NONE;
}

// Both channels are open with all three runners in them.
bool nvChannelsFormed(PeerShard& s, const std::vector<ee::engine::Context*>& ct) {
  for (size_t i = 0; i < ct.size(); ++i) {
    int members = 0;
    if (nvVmmChannelState(s.At(i), &members) != network::CHSTATE_CONNECTED || members < 3) return false;
    auto st = ct[i]->Net().GetVmeChannelState();
    if (st->State != network::CHSTATE_CONNECTED || st->MemberCount < 3) return false;
  }
  return true;
}

size_t nvHeld(ee::engine::Context& ct) {
  size_t k = 0;
  for (const auto& [o, txs] : ct.RecvTxList().GetSnapshot().Map) k += txs.size();
  return k;
}

// A 601 message as a sender with validation key sk writes it.
network::Message nvSigned601(const vmengine::TxList& list, RoundNum round, const Address& sender,
                             const types::VSecretKey& sk) {
  ee::engine::msgPutRecvTxList m;
  m.recvTxs = list;
  m.recvRound = round;
  m.sender = sender;
  auto sb = m.SigningBytes();
  EXPECT_TRUE(sb.ok());
  auto sig = types::SignByValidationKey(&sk, *sb);
  EXPECT_TRUE(sig.ok());
  if (sig.ok()) m.sign = *sig;
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  network::Message msg;
  msg.Data = network::Chunk(b.Take());
  return msg;
}

TEST(NodePeer, ContractRunnersMakeEvmEnginesThatCheckContractTxLists) {
  ee::RegisterEvmEngineFactoryOnce();
  ee::RegisterEvmEngineFactoryOnce();  // a second call changes nothing
  PeerShard s(3);
  if (const char* level = std::getenv("QC_NODEPEER_LOG")) {
    util::clog::SetLogEnable(true);
    util::clog::SetLogLevel(static_cast<unsigned>(std::atoi(level)));
    util::clog::SetLogFlags(util::clog::Bits(~uint64_t{0}));
  }
  ASSERT_NO_FATAL_FAILURE(vmetest::StartShardWithHostAccounts(s));

  const Address vme = EngineId();
  const Address creator = s.nodes[0]->keys.addr;
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    Node& n = s.At(i);
    n.SetLocalVmEngine(vme);
    n.SetVmeConfig(vme, vmengine::VmeConfig{false, "EVM", creator});
    EXPECT_EQ(n.DebugGetVmEngine(&vme), nullptr) << "node " << i << ": no runner, no engine";
  }
  // The hosts become the engine's runners; a later round change makes the
  // engines.
  for (size_t i = 0; i < s.nodes.size(); ++i)
    for (size_t j = 0; j < s.nodes.size(); ++j) vmetest::LockStake(s.At(i), s.nodes[j]->keys.addr, vme, s.At(i).GetRound());
  ASSERT_TRUE(s.RunUntil(900, [&] {
    for (size_t i = 0; i < s.nodes.size(); ++i)
      if (!EngineOf(s.At(i), vme)) return false;
    return true;
  })) << s.Describe();
  std::vector<ee::engine::Context*> ct;
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    ct.push_back(EngineOf(s.At(i), vme));
    EXPECT_EQ(ct[i]->GetId(), vme);
  }

  // A 601 as another runner signs it is taken once its key is found (at
  // the list's native round, which the node proves); refused: a sender that
  // runs no contracts, and a runner named as sender of a list whose
  // signature another key made.
  const Address owner = s.nodes[0]->keys.addr;
  const RoundNum r = s.At(1).localLedger->GetLatestValidatedRound();
  const gentest::AccountKeys outsider;
  EXPECT_EQ(ct[1]->onReceivePutRecvTxList(nvSigned601(vmetest::TransferList(owner, 2), r, outsider.addr, outsider.vk.sk)).text(),
            "sender is not a vm runner");
  const gentest::AccountKeys& runner = s.nodes[2]->keys;
  EXPECT_EQ(ct[1]->onReceivePutRecvTxList(nvSigned601(vmetest::TransferList(owner, 2), r, runner.addr, outsider.vk.sk)).text(),
            "signature verification failed");
  EXPECT_FALSE(ct[1]->onReceivePutRecvTxList(nvSigned601(vmetest::TransferList(owner, 3), r, runner.addr, runner.vk.sk)));
  ASSERT_TRUE(s.RunUntil(60, [&] { return nvHeld(*ct[1]) >= 1; })) << s.Describe();
  ASSERT_EQ(nvHeld(*ct[1]), 1u) << "only the runner's own list is held";
  EXPECT_EQ(ct[1]->RecvTxList().GetSnapshot().Map.at(owner).front()->Height, 3u);
  EXPECT_EQ(ct[1]->RecvTxRound(), r);

  // The runners' channel of the managers and the engine channel form between
  // the three nodes: every member check is answered at once from the keys
  // the nodes have validated.
  ASSERT_TRUE(s.RunUntil(900, [&] { return nvChannelsFormed(s, ct); })) << s.Describe();

  // Every 601 that reaches engines 1 and 2, whatever the path.
  std::vector<int> got(ct.size(), 0);
  for (size_t i = 1; i < ct.size(); ++i) {
    ee::engine::Context* c = ct[i];
    c->Net().SetMessageHandler(ee::engine::VMSG_PUT_RECVTXLIST, 0, [c, &got, i](const network::Message& m) {
      ++got[i];
      return c->onReceivePutRecvTxList(m);
    });
  }
  auto heldOf = [&](size_t i, const Address& o) {
    auto snap = ct[i]->RecvTxList().GetSnapshot();
    auto it = snap.Map.find(o);
    return it == snap.Map.end() ? size_t{0} : it->second.size();
  };
  struct {
    const char* name;
    bool channelDown;  // the sender left the engine channel: carrier 505
    const Address* owner;
  } sends[] = {{"by the engine channel", false, &s.nodes[1]->keys.addr},
               {"by carrier 505 with the engine channel down", true, &s.nodes[2]->keys.addr}};
  for (const auto& c : sends) {
    SCOPED_TRACE(c.name);
    std::fill(got.begin(), got.end(), 0);
    if (c.channelDown) {
      ASSERT_FALSE(s.At(0).net.LeaveChannel(*ct[0]->Net().Channel().GetChannelTicket()));
      ASSERT_NE(ct[0]->Net().GetVmeChannelState()->State, network::CHSTATE_CONNECTED);
    } else {
      ASSERT_EQ(ct[0]->Net().GetVmeChannelState()->State, network::CHSTATE_CONNECTED);
    }
    const RoundNum lr = s.At(0).localLedger->GetLatestValidatedRound();
    ct[0]->PutContractTxList(lr, vmetest::TransferList(*c.owner, 4));
    EXPECT_EQ(heldOf(0, *c.owner), 1u) << "the sender takes its own list";
    ASSERT_TRUE(s.RunUntil(60, [&] { return got[1] >= 1 && got[2] >= 1; })) << s.Describe();
    // Some more ticks: no copy comes late.
    (void)s.RunUntil(10, nullptr);
    for (size_t i = 1; i < ct.size(); ++i) {
      EXPECT_EQ(got[i], 1) << "engine " << i << " receives the list once";
      EXPECT_EQ(heldOf(i, *c.owner), 1u) << "engine " << i;
      EXPECT_EQ(ct[i]->RecvTxRound(), lr) << "engine " << i;
    }
  }

  for (auto& p : s.nodes) s.End(*p);
  vmengine::RegisterVmEngineFactory(nullptr);
}

}  // namespace
}  // namespace qc::node
