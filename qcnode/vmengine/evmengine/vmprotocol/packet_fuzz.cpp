// The VM engine packet from arbitrary bytes: parsed, written again, and
// handed to a facade with broadcast, query and survey handlers, over the
// carrier and over a ticket, with suspension set and lifted. No crash.
#include <cstdint>

#include "vmengine/evmengine/vmprotocol/vmnetfacade.h"

namespace vp = qc::vmengine::evmengine::vmprotocol;
namespace qt = qc::types;

namespace {

// A node that knows no host and no runner. The key request calls back with null before it returns,
// so callers meet the synchronous case.
struct pfNode final : vp::INodeChannel {
  qc::Error CarryVmBroadcast(const qt::Bytes&) override { return {}; }
  std::optional<qt::Address> GetHost() override { return std::nullopt; }
  qt::VPublicKey GetHostValidatePublicKey() override { return {}; }
  qt::VSecretKey GetHostValidateSecretKey() override { return {}; }
  qc::network::protocol::JoinChannelContext* GetJoinChannelContext() override { return nullptr; }
  qt::RoundNum GetRound() override { return 1; }
  bool IsVMEngineRunnerNode(const qt::Address&, qt::RoundNum, const qt::Address&) override { return false; }
  qc::Error ReqAccountValidateKey(const qt::Address&, qt::RoundNum, FnKey fn) override {
    fn(nullptr);
    return {};
  }
};

}  // namespace

// Feeds one input through the parser, the carrier and a ticket. The return value is true on error,
// hence the negation before the rewrite.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qt::ByteView in(data, size);
  vp::VmPacket p;
  if (!vp::ParseVmPacket(in, p)) {
    const qt::Bytes again = vp::makeMessage(p.protocol, p.id, &p.ckey, &p.key, p.payload);
    vp::VmPacket q;
    // The two predicates cover protocols 2 to 4, so with broadcast this takes 1 to 4.
    if (vp::packetHasKey(p.protocol) || vp::packetHasCKey(p.protocol) || p.protocol == vp::vmpBroadcast)
      (void)vp::ParseVmPacket(again, q);
  }
  // These are static because the facade keeps pointers to the id and lives on across inputs.
  static qt::Address id{};
  static pfNode node;
  static vp::VmNetFacade* f = [] {
    auto* fc = new vp::VmNetFacade(&id, nullptr);
    fc->Init(&node, vp::VMSG_JOIN_CHANNEL, &id, "VMSG_JOIN_CHANNEL");
    // With flags 0 this handler is not held; 617 is held while VmSuspendSync is set.
    fc->SetMessageHandler(601, 0, [](const qc::network::Message&) { return qc::Error{}; });
    fc->SetMessageHandler(617, vp::VmSuspendSync, [](const qc::network::Message&) { return qc::Error{}; });
    // Echoes the query back as its answer, which drives the answer path too.
    fc->SetQueryHandler(605, qt::TimeDuration(0), 0, true,
                        [fc](const qc::network::ReplyKey& k, const qc::network::PeerRef&, qt::ByteView m) {
                          qc::network::MarshalWrapper a(qt::Bytes(m.begin(), m.end()));
                          return fc->SendAnswer(k, &a);
                        });
    fc->SetSurveyHandler(631, qt::TimeDuration(0), vp::VmSuspendSync, false, nullptr);
    return fc;
  }();
  // The low bit of the last byte picks suspension: 0x03 sets it, 0x02 does not.
  const bool suspend = size > 0 && (data[size - 1] & 1);
  f->SuspendMessage(vp::VmSuspendSync, suspend);
  (void)f->ReceiveVmBroadcast(qt::Bytes(in.begin(), in.end()));
  vp::TicketID t{};
  t[0] = 1;
  f->dispatchReceiveByTicket(t, in, qc::network::WaitEvent{});
  // Lifting the flag replays the held events now, and the next input starts unsuspended.
  f->SuspendMessage(vp::VmSuspendSync, false);
  return 0;
}
