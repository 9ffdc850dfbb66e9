#include "network/peerxnet/pxenv/pxenv.h"

namespace qc::network::peerxnet::pxenv {

namespace {
// The two parallel arrays the table is filled from, in table order.
constexpr const char* kCmdNames[] = {
    "CMD_REGISTER_BOOT", "CMD_LOOKUP_NODE_BOOT", "CMD_LOOKUP_NODE_BOOT_RESPONSE", "CMD_GENERAL_RESPONSE",
    "CMD_LOOKUP_NODE_PEER", "CMD_LOOKUP_NODE_PEER_RESPONSE", "CMD_UPDATE_NODE", "CMD_EXPIRE_ME", "CMD_BAN_ME",
    "CMD_BLOCK", "CMD_IMM_BLOCK", "CMD_PING", "CMD_PONG", "CMD_PERFORM_DRUM", "CMD_RELAY_DONE",
    "CMD_ASK_FASTTRACK_TRANSIT", "CMD_FC_ASK_CONNECT", "CMD_FC_INFORM_ENTER", "CMD_FC_INFORM_HEALTH_CHANGE",
    "CMD_FC_KEEP_HEALTH", "CMD_FC_WARN_DISCONNECT", "CMD_FT_BLOCK", "CMD_FC_BLOCK", "CMD_SESSION_OFFER",
    "CMD_SESSION_ANSWER", "CMD_KEEPALIVE_NEW", "CMD_KEEPALIVE", "CMD_DUMMY", "NOM_ACTIVATE_WATCH_TO_BOOT",
    "NOM_ACTIVATE_WATCH_TO_NODE", "NOM_SEND_TO_NODEMONITOR", "NOM_TOGGLE_OUTPUT_TO_BOOT", "CMD_ENCRYPT",
};
constexpr CMD_TYPE kCmdNumbers[] = {
    CMD_REGISTER_BOOT, CMD_LOOKUP_NODE_BOOT, CMD_LOOKUP_NODE_BOOT_RESPONSE, CMD_GENERAL_RESPONSE,
    CMD_LOOKUP_NODE_PEER, CMD_LOOKUP_NODE_PEER_RESPONSE, CMD_UPDATE_NODE, CMD_EXPIRE_ME, CMD_BAN_ME,
    CMD_BLOCK, CMD_IMM_BLOCK, CMD_PING, CMD_PONG, CMD_PERFORM_DRUM, CMD_RELAY_DONE,
    CMD_ASK_FASTTRACK_TRANSIT, CMD_FC_ASK_CONNECT, CMD_FC_INFORM_ENTER, CMD_FC_INFORM_HEALTH_CHANGE,
    CMD_FC_KEEP_HEALTH, CMD_FC_WARN_DISCONNECT, CMD_FT_BLOCK, CMD_FC_BLOCK, CMD_SESSION_OFFER,
    CMD_SESSION_ANSWER, CMD_KEEPALIVE_NEW, CMD_KEEPALIVE, CMD_DUMMY, NOM_ACTIVATE_WATCH_TO_BOOT,
    NOM_ACTIVATE_WATCH_TO_NODE, NOM_SEND_TO_NODEMONITOR, NOM_TOGGLE_OUTPUT_TO_BOOT, CMD_ENCRYPT,
};
static_assert(std::size(kCmdNames) == 33 && std::size(kCmdNumbers) == 33);
}  // namespace

const netsub::prober::mapcmd::MapCmd& CMD() {
  static const netsub::prober::mapcmd::MapCmd table = [] {
    netsub::prober::mapcmd::MapCmd t;
    for (size_t i = 0; i < std::size(kCmdNames); ++i) t.Num[kCmdNames[i]] = kCmdNumbers[i];
    return t;
  }();
  return table;
}

std::string String(CMD_TYPE t) { return CMD().String(t); }

}  // namespace qc::network::peerxnet::pxenv
