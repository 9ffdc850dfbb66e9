// Channel proofs and fast-track records from arbitrary bytes: the
// environment and member proofs decoded and checked, the key-ticket and
// signed-detail records read and written again, a detail checked against a
// reply. No crash.
#include <cstdint>

#include "vmengine/evmengine/vmprotocol/channel.h"
#include "vmengine/evmengine/vmprotocol/fasttrack.h"
#include "vmengine/evmengine/vmprotocol/vmnetfacade.h"

namespace vp = qc::vmengine::evmengine::vmprotocol;
namespace qt = qc::types;

namespace {

// This node names a host, confirms any runner and hands out a key from inside the request call, so
// the callback has run by the time the request returns.
struct prfNode final : vp::INodeChannel {
  qt::Address host{};
  qc::Error CarryVmBroadcast(const qt::Bytes&) override { return {}; }
  std::optional<qt::Address> GetHost() override { return host; }
  qt::VPublicKey GetHostValidatePublicKey() override { return {}; }
  qt::VSecretKey GetHostValidateSecretKey() override { return {}; }
  qc::network::protocol::JoinChannelContext* GetJoinChannelContext() override { return nullptr; }
  qt::RoundNum GetRound() override { return 5; }
  bool IsVMEngineRunnerNode(const qt::Address&, qt::RoundNum, const qt::Address&) override { return true; }
  qc::Error ReqAccountValidateKey(const qt::Address&, qt::RoundNum, FnKey fn) override {
    qt::VPublicKey k{};
    k[0] = 2;
    fn(&k);
    return {};
  }
};

}  // namespace

// The same bytes go to each decoder in turn; the records get a fresh reader, so they start from
// the first byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qt::ByteView in(data, size);
  (void)vp::decodeVmeChannelEnvProof(in);
  (void)vp::decodeVmeChannelMemberProof(in);
  static qt::Address id{};
  static prfNode node;
  static vp::VmNetFacade* f = [] {
    // The host is set once, before Init hands the node to the channel.
    node.host[0] = 9;
    auto* fc = new vp::VmNetFacade(&id, nullptr);
    fc->Init(&node, vp::VMSG_JOIN_CHANNEL, &id, "VMSG_JOIN_CHANNEL");
    return fc;
  }();
  // The first 28 bytes act as the environment and the rest as the proof: 40 bytes split into 28
  // and 12, while 20 bytes give an environment of 20 and an empty proof.
  const size_t split = size > 28 ? 28 : size;
  const qt::Bytes env(in.begin(), in.begin() + static_cast<long>(split));
  const qt::Bytes proof(in.begin() + static_cast<long>(split), in.end());
  f->Channel().verifyVmeChannelMemberProof(1, proof, env, [](bool) {});
  (void)vp::vmeChannelToString(vp::TicketID{}, 0, env, proof);

  {
    vp::msgVPKeyTicket k;
    qt::BytesReader r(in);
    // An error from Unmarshal skips the rewrite, so Marshal works on a record that was read in
    // full.
    if (!k.Unmarshal(r)) {
      qt::Buffer b;
      (void)k.Marshal(b);
    }
  }
  {
    vp::msgVSignDetail d;
    qt::BytesReader r(in);
    if (!d.Unmarshal(r)) {
      qt::Buffer b;
      (void)d.Marshal(b);
    }
  }
  // The first byte, 3, makes this key differ from the one the node hands out, which starts with 2.
  qt::VPublicKey pk{};
  pk[0] = 3;
  (void)vp::processReqSendAnswer(1, nullptr, pk, 0, nullptr, in, env, qc::network::WaitEvent{}, nullptr);
  return 0;
}
