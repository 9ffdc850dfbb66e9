/*
 * Adapts a channel's network needs to the node, the network facade and the join context. Joins go
 * out through the join context and their expiry comes back as a bare ticket, while key requests
 * and sleeps wrap plain functions in the callback shapes those parts expect. The only state kept
 * here is a serial for sleep ids.
 */
#include "node/vmemgr/vmmchannelnet.h"

#include "util/strfmt/strfmt.h"

namespace qc::node::vmemgr {

Error VmmChannelNet::RequestAccountValidateKey(const Address& addr, RoundNum round,
                                               std::function<void(const types::VPublicKey*)> fn) {
  // Both callbacks hold copies of this pointer and so share one flag: whichever runs first calls
  // fn, and a later answer or failure is dropped. A bool captured by value would give each its
  // own.
  auto once = std::make_shared<bool>(false);
  return node->RequestAccountValidateKey(
      addr, round,
      [fn, once](const types::VPublicKey* pk) -> Error {
        if (*once) return {};
        *once = true;
        fn(pk);
        return {};
      },
      [fn, once]() {
        if (*once) return;
        *once = true;
        fn(nullptr);
      });
}

std::pair<TicketID, Error> VmmChannelNet::JoinChannel(const Bytes& seed, network::ChannelKind kind,
                                                      network::MsgType joinId, network::MsgType decoyId,
                                                      const Bytes& envProof, FnMakeVmmMemberProof maker,
                                                      std::function<void(const TicketID&)> onExpire) {
  return join->JoinChannel(seed, net, nullptr, joinId, decoyId, kind, false, Bytes{}, envProof, std::move(maker),
                           [onExpire = std::move(onExpire)](const TicketID& t, network::WaitEvent) {
                             if (onExpire) onExpire(t);
                           },
                           nullptr);
}

Error VmmChannelNet::ReceiveJoinChannel(const network::ReplyKey& key, const network::PeerRef& peer, ByteView msg,
                                        const Bytes& envProof) {
  return join->ReceiveJoinChannel(key, net, peer, nullptr, msg, envProof).second;
}

void VmmChannelNet::AddSleepCallback(int64_t sleepNs, std::function<void()> fn) {
  // The serial rises before use, so ids run from 1 and no two waits of this record share one.
  const std::string id = util::strfmt::Sprintf("vmm-channel-wait-%d", ++sleepSerial);
  net->AddSleepCallback(id, types::TimeDuration(sleepNs), {}, [fn = std::move(fn)](const std::any&) -> Error {
    fn();
    return {};
  });
}

}  // namespace qc::node::vmemgr
