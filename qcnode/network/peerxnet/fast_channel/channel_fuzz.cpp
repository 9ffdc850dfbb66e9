// Feeds peer bytes as member lists, with environment proofs, into a
// channel's member update. Proofs pass when their first byte is even. After
// every update the own member is still there when its proof passes, every
// member in the trie has a passing proof, the surplus is sorted, and every
// channel peer is a member.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/fast_channel/fast_channel_test.h"

namespace fc = qc::network::peerxnet::fast_channel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fc::testing::FakeChannelNode node;
  static const bool ruleSet = [] {
    node.verifier.rule = [](uint32_t, const qc::types::Bytes& p, const qc::types::Bytes&) {
      return !p.empty() && p[0] % 2 == 0;
    };
    return true;
  }();
  (void)ruleSet;
  const auto tid = fc::testing::TestChannelTicket(8);
  constexpr uint32_t kOwn = 0x40000000u;
  auto ch = fc::NewTicketChannel(&node, tid, qc::network::CHKIND_TEST, qc::network::DefaultChannelExpireTime, kOwn);
  fc::MemberInfos own;
  own.AppendIfMissing(kOwn, {2});
  ch->AddVerifiedMembers(own);
  qc::types::BytesReader r({data, size});
  for (int round = 0; round < 8 && r.Len() > 0; ++round) {
    uint8_t env = 0;
    if (qc::types::BinaryReads(r, env)) break;
    fc::MemberInfos l;
    if (l.Read(r)) break;
    std::optional<qc::types::Bytes> newEnv;
    if (env & 1) newEnv = qc::types::Bytes{env};
    int calls = 0;
    fc::UpdateTicketChannel(&node, ch, l, newEnv, qc::network::peerxnet::pxenv::RUNMODE_MAINTHREAD,
                            [&](const fc::MemberInfos& surplus, const std::vector<uint32_t>&, bool, bool,
                                qc::network::peerxnet::pxenv::ThreadRunMode) {
                              ++calls;
                              for (size_t i = 1; i < surplus.List.size(); ++i)
                                if (surplus.List[i - 1].Dna >= surplus.List[i].Dna) __builtin_trap();
                            });
    if (calls != 1) __builtin_trap();
    if (!ch->IsOwnerVerified()) __builtin_trap();
    for (const auto& m : ch->GetVerifiedMembers(0))
      if (m.MemberProof.empty() || m.MemberProof[0] % 2 != 0) __builtin_trap();
    ch->LockEnumChannelPeer([&](const fc::ChannelPeerPtr& p, bool partner) {
      if (partner && ch->mi_findMemberProof(p->dna) == std::nullopt) __builtin_trap();
      return false;
    });
  }
  return 0;
}
