/*
 * A received message passes a series of gates before the node's dispatcher sees it: peer tables,
 * sender id, match with the connection's peer, then its type. Blocks sent by ticket and
 * keep-health messages branch off to a first dispatch whose error is dropped; the others go
 * through the connected check, the alive-time refresh and the error check to a second dispatch,
 * whose error may be answered. The sender check must stay ahead of the refresh, or a message could
 * keep another peer alive.
 */
#include "network/peerxnet/pxnet/msgentry.h"

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxerrors/pxerrors.h"
#include "network/peerxnet/pxnet/config.h"
#include "types/core/switches.h"
#include "util/swatch/swatch.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace elog = netsub::prober::utils;

// Times a section while profiling is on.
class Section {
 public:
  // The switch is read once: a null name_ turns off both ends, so a change during the section
  // cannot leave a Stop without its Start.
  explicit Section(const char* name) : name_(types::TF_PROFILE_SEND_TO_PEER ? name : nullptr) {
    if (name_) qc::util::swatch::Start(name_);
  }
  ~Section() {
    if (name_) qc::util::swatch::Stop(name_);
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  const char* name_;
};
void count(int64_t& c) {
  // Tested before locking, so the workers do not contend for the mutex while profiling is off.
  if (!types::TF_PROFILE_SEND_TO_PEER) return;
  std::lock_guard<std::mutex> g(MtxServerReceiveCallback);
  c++;
}
// Copies at most the id's length: a shorter sender leaves the tail zero, a longer one is cut.
netsub::nodeid::NodeID senderNodeId(const std::string& s) {
  netsub::nodeid::NodeID id{};
  std::copy_n(s.begin(), std::min(s.size(), id.size()), id.begin());
  return id;
}
std::string rawId(const netsub::nodeid::NodeID& id) {
  return id == netsub::nodeid::NodeID{} ? std::string() : id.AsBinStr();
}
}  // namespace

namespace {
bool isChannelCommandEntry(pxenv::CMD_TYPE t) {
  return t == pxenv::CMD_FC_ASK_CONNECT || t == pxenv::CMD_FC_INFORM_ENTER || t == pxenv::CMD_FC_INFORM_HEALTH_CHANGE ||
         t == pxenv::CMD_FC_KEEP_HEALTH || t == pxenv::CMD_FC_WARN_DISCONNECT;
}
}  // namespace

void serverReceiveCallback(IMessageNode& node, const udpx::ConnPtr& uc, const msgx::Msg& m) {
  count(G_countServerReceiveCallback);
  Section whole("ServerReceiveCallback");
  if (!node.HasProber() || m.SenderID.empty()) return;
  // Channel commands sent straight to a channel peer carry the channel's
  // ticket as their sender id (relayed ones the hop's id); the channel's
  // handlers check their senders.
  const bool channelDirect = isChannelCommandEntry(m.Type) && !m.Relay;
  if (!pxenv::IsCmdRecvTicketBlock(m.Type) && !channelDirect) {
    // The sender must be the peer that the connection's key exchange proved.
    auto peer = uc ? uc->GetPeerNodeId() : nullptr;
    // A missing connection, or one with no proven peer yet, is refused like a mismatch.
    if (!peer || m.SenderID != peer->AsBinStr()) {
      elog::PrintError("%.4x: message %s from %s refused: its sender id is not the connection's peer\n",
                       node.OwnID(), pxenv::String(m.Type), udpx::GetAddrStr(uc.get()));
      return;
    }
  }
  if (m.Type == pxenv::CMD_FT_BLOCK || m.Type == pxenv::CMD_FC_BLOCK || m.Type == pxenv::CMD_FC_KEEP_HEALTH) {
    count(G_countHandleMsgEvent1st);
    Section s("handleMsgEvent1st");
    (void)node.HandleMsgEvent(uc, m, pxenv::RUNMODE_TASK);
    return;
  }
  if (!node.IsConnected() && pxenv::IsCmdRecvBlock(m.Type)) return;
  if (m.SenderID != rawId(WATCHER_NODEID_FIXED()) && !channelDirect) {
    Section s("ResetAliveTime");
    const netsub::nodeid::NodeID id = senderNodeId(m.SenderID);
    // A sender missing from the tables is passed on with shard -1.
    node.ResetAliveTime(m.SenderID, node.FindPeerShard(id).value_or(-1));
  }
  { Section s("LogPrint"); }
  // An error message is itself an answer; handling it could make two nodes answer each other
  // without end.
  if (m.Error != 0) return;
  count(G_countHandleMsgEvent2nd);
  Error err;
  {
    Section s("handleMsgEvent2nd");
    err = node.HandleMsgEvent(uc, m, pxenv::RUNMODE_TASK);
  }
  if (!err) return;
  Section s("error");
  const uint16_t num = pxerrors::Number(err);
  // An error without a wire number, such as a plain text one, gives 0 and stays local.
  if (num == 0 || !uc) return;
  msgx::Msg answer;
  answer.Type = m.Type;
  answer.SenderID = rawId(node.OwnID());
  answer.Error = num;
  (void)uc->Send(answer);
}

}  // namespace qc::network::peerxnet::pxnet
