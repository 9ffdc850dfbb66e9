// Four full nodes over the real peer network on loopback, each with its own
// LevelDB folders, run one VM engine account: the creator's engine founds
// the committee, the three other runners announce themselves (609) and are
// admitted by the members' votes (610); then all four agree round after
// round on one chain of VM round states, two of them carrying the open and
// the call of a contract, and every node hands the block of each agreed
// state, signed by its host, to its VM engine manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "node/nodepeer_test.h"
#include "node/nodevme_test.h"
#include "node/nodevmrs_test.h"
#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemsgs.h"
#include "types/tx/txbody.h"
#include "types/keys/validationkey.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/factory.h"

namespace qc::node {
namespace {

using peertest::PeerShard;
using vmetest::EngineOf;
using vmetest::ee::engine::Context;
using vmetest::vrCommitteeOfAll;
using vmetest::vrDescribe;
using vmetest::vrSeen;

// The engine blocks each node's engine handed to its VM engine manager: the
// manager sends them to the runners (509) and its own handler receives them
// first; a block signed by the node's own host is its engine's.
struct vrHandedBlocks {
  // node -> height -> the message of that block.
  std::vector<std::map<types::BlockHeight, vmemgr::msgPropagateVmeBlockWithVtx>> own;
  void Install(PeerShard& s) {
    own.resize(s.nodes.size());
    for (size_t i = 0; i < s.nodes.size(); ++i) {
      Node& n = s.At(i);
      const Address host = s.nodes[i]->keys.addr;
      n.net.SetMessageHandler(vmemgr::MSG_PROPAGATE_VMEBLOCK_WITH_VTX, 0, true, false,
                              [this, &n, i, host](const network::MessagePtr& m) -> Error {
                                vmemgr::msgPropagateVmeBlockWithVtx msg;
                                types::BytesReader r(m->Data.View());
                                if (!msg.Read(r) && msg.block && msg.signer == host)
                                  own[i].emplace(msg.block->Height, msg);
                                return n.vmm->onReceivePropagateVmeBlockWithVtx(m->Data.View());
                              });
    }
  }
};

TEST(NodePeer, FourNodesAgreeOnVmRoundStatesOfRegisteredRunners) {
  // Registered here, not once per process: a test before may have
  // withdrawn the factory.
  vmetest::ee::RegisterEvmEngineFactory();
  PeerShard s(4);
  const bool verbose = std::getenv("QC_NODEPEER_LOG") != nullptr;
  if (verbose) {
    util::clog::SetLogEnable(true);
    util::clog::SetLogLevel(static_cast<unsigned>(std::atoi(std::getenv("QC_NODEPEER_LOG"))));
    util::clog::SetLogFlags(util::clog::Bits(~uint64_t{0}));
  }
  ASSERT_NO_FATAL_FAILURE(vmetest::StartShardWithHostAccounts(s));
  for (size_t i = 0; verbose && i < s.nodes.size(); ++i) s.At(i).verbose = true;

  // Node 0's host created the engine account; every host locks stake for
  // it, so every node makes the engine at a later round change.
  const Address vme = vmetest::EngineId();
  const Address creator = s.nodes[0]->keys.addr;
  std::vector<Address> hosts;
  for (auto& p : s.nodes) hosts.push_back(p->keys.addr);
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    Node& n = s.At(i);
    n.SetLocalVmEngine(vme);
    n.SetVmeConfig(vme, vmengine::VmeConfig{i == 0, "EVM", creator});
  }
  for (size_t i = 0; i < s.nodes.size(); ++i)
    for (const Address& h : hosts) vmetest::LockStake(s.At(i), h, vme, s.At(i).GetRound());
  ASSERT_TRUE(s.RunUntil(900, [&] {
    for (size_t i = 0; i < s.nodes.size(); ++i)
      if (!EngineOf(s.At(i), vme)) return false;
    return true;
  })) << s.Describe();
  std::vector<Context*> ct;
  for (size_t i = 0; i < s.nodes.size(); ++i) ct.push_back(EngineOf(s.At(i), vme));
  vrHandedBlocks handed;
  handed.Install(s);

  // Registration: the creator founds the committee and the three runners
  // join it, with the same entry rounds on every engine.
  ASSERT_TRUE(s.RunUntil(600, [&] { return vrCommitteeOfAll(ct, hosts); })) << s.Describe() << vrDescribe(ct);
  const auto& committee = ct[0]->CState().committee;
  for (size_t j = 1; j < hosts.size(); ++j)
    EXPECT_GT(committee.at(hosts[j]).enterRound, committee.at(creator).enterRound) << "runner " << j;

  // Ten consecutive agreed round states, seen on every engine; a contract
  // is opened and called on the way (the list reaches every engine's receive
  // list by the engine channel).
  vrSeen seen;
  seen.Note(ct);
  const types::BlockHeight from = ct[0]->Ledger().GetLatestRoundState()
                                      ? ct[0]->Ledger().GetLatestRoundState()->Core.Height + 1
                                      : 1;
  ASSERT_TRUE(vmetest::vrAgreeWithAContractCall(s, ct, seen, from, 2, 10, 40 * 16)) << s.Describe() << vrDescribe(ct);
  // A node hands the block of a state a little after its engine holds the
  // state: wait (bounded) for the ten blocks before looking at them; one
  // that never comes is reported below.
  (void)s.RunUntil(60, [&] {
    for (const auto& own : handed.own)
      for (types::BlockHeight h = from; h < from + 10; ++h)
        if (!own.count(h)) return false;
    return true;
  });
  int64_t added = 0;
  for (types::BlockHeight h = from; h < from + 10; ++h) {
    SCOPED_TRACE(util::strfmt::Sprintf("height %d", h));
    const auto& v = seen.at.at(h);
    ASSERT_EQ(v.size(), ct.size());
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_TRUE(v[i]) << "engine " << i;
      EXPECT_FALSE(v[i]->IsBlank()) << "engine " << i;
      EXPECT_EQ(v[i]->CalculateHash(), v[0]->CalculateHash()) << "engine " << i;
    }
    if (h > from) {
      const auto& prev = seen.at.at(h - 1);
      EXPECT_EQ(v[0]->Core.NextRound, prev[0]->Core.NextRound + 1) << "consecutive VM rounds";
      EXPECT_EQ(v[0]->Core.PrevNextRound, prev[0]->Core.NextRound);
      EXPECT_EQ(v[0]->Core.PrevLink, prev[0]->CalculateLinkHash());
      added += v[0]->Core.TotalAddedTxCount - prev[0]->Core.TotalAddedTxCount;
    }
    // From the second state on the admitted runners vote too, not the
    // creator alone.
    if (h > from) {
      EXPECT_GT(v[0]->SignInfo.Validators.size(), 1u);
    }
    // Each node's engine handed the same block of the state to its
    // manager, signed by its own host.
    for (size_t i = 0; i < s.nodes.size(); ++i) {
      auto it = handed.own[i].find(h);
      ASSERT_NE(it, handed.own[i].end()) << "node " << i;
      const types::VmEngineBlock& b = *it->second.block;
      EXPECT_EQ(it->second.vmId, vme);
      EXPECT_EQ(b.VmRound, v[0]->Core.NextRound) << "node " << i;
      EXPECT_EQ(b.RootHash, v[0]->Core.Hash) << "node " << i;
      EXPECT_EQ(b.PrevVmRound, v[0]->Core.PrevNextRound) << "node " << i;
      types::Buffer bytes, first;
      ASSERT_FALSE(b.Write(bytes));
      ASSERT_FALSE(handed.own[0].at(h).block->Write(first));
      EXPECT_EQ(bytes.Take(), first.Take()) << "node " << i;
      types::Buffer signedBytes;
      ASSERT_FALSE(b.Write(signedBytes));
      EXPECT_TRUE(types::VerifyByValidationKey(&s.nodes[i]->keys.vk.pk, signedBytes.View(), &it->second.sign))
          << "node " << i;
    }
  }
  // The contract's open and then its call (which waits for the round after
  // the open) were executed by every engine alike and entered agreed states.
  EXPECT_EQ(added, 2) << "the open and the call of the contract";
  for (auto& p : s.nodes) s.End(*p);
  vmengine::RegisterVmEngineFactory(nullptr);
}

}  // namespace
}  // namespace qc::node
