// The message ids of the network facade: the one list of every subsystem's
// ids, so that no two messages share an id (a compile-time check) and the
// headers of the subsystems take their ids from it.
//
// The list is grouped by the header that names a group's ids in its own
// namespace: `QC_MSGS_CONSENSUS(QC_MSG_USING)` there brings the group's
// constants (defined once here, in network::msgid) into that namespace. A
// new message is a row of its group. Ids bound to names at run time
// (DebugBindString) and not listed here (tests' own ids) are checked there,
// at run time, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace qc::network {

using MsgType = uint16_t;

inline constexpr int MSG_RANGE = 4096;

// First ids of the ranges owned by the node's subsystems.
inline constexpr MsgType MSG_NODE = 50;
inline constexpr MsgType MSG_CONFLICT_RESOLVER = 100;
inline constexpr MsgType MSG_CONSENSUS = 150;
inline constexpr MsgType MSG_WORLDPROC = 200;
inline constexpr MsgType MSG_WORLDCONSENSUS = 250;
inline constexpr MsgType MSG_LOCALPROC = 300;
inline constexpr MsgType MSG_WORLDSYNC = 350;
inline constexpr MsgType MSG_LOCALSYNC = 400;
inline constexpr MsgType MSG_TXPROC = 450;
inline constexpr MsgType MSG_VME_MANAGER = 500;
inline constexpr MsgType MSG_SUBSCRIBEPROC = 550;
inline constexpr MsgType MSG_USER = 600;

// clang-format off
// The facade's own (network/message.h).
#define QC_MSGS_NET(X) \
  X(MSG_NET_SYNC_TIME, 0) \
  X(MSG_NET_HANDSHAKE_KNOCK, 1) \
  X(MSG_NET_HANDSHAKE_OK, 2) \
  X(MSG_NET_PULLGOSSIP_NOTIFY, 3) \
  X(MSG_NET_PULLGOSSIP_REQUEST, 4)
// The node's queries (node/state/nodequery_records.h; node/vmemgr/vmemgr.h names
// 53 and 56 too).
#define QC_MSGS_NODE_QUERY(X) \
  X(MSG_REQUEST_TX_WITH_PROOF, 50) \
  X(MSG_REQUEST_VME_BLOCK_PROOF, 51) \
  X(MSG_REQUEST_ACCOUNT_DETAIL, 52) \
  X(MSG_REQUEST_VIEW_CONTRACT, 53) \
  X(MSG_REQUEST_ACCOUNT_RECV_LIST, 54) \
  X(MSG_REQUEST_TCP_DOWNLOAD_SERVER_IP, 55) \
  X(MSG_REQUEST_VME_RPC, 56)
// The conflict resolver's consensus (node/txprocess/resolver/conflictinfomsg.h).
#define QC_MSGS_CONFLICT_INFO(X) \
  X(MSG_PROPOSE_TX, 100) \
  X(MSG_CONFLICT_VOTE_REQ, 102) \
  X(MSG_CONFLICT_VOTE_ACK, 103) \
  X(MSG_NOTIFY_TX_MSG_SIGN_FAIL, 118) \
  X(MSG_PROPOSE_TX_TO_COMMITTEE, 120)
// The conflict resolver's other messages (node/txprocess/resolver/conflictresolver_msgtable.h).
#define QC_MSGS_CONFLICT_TABLE(X) \
  X(MSG_PROPOSE_CONTRACT_TXLIST, 101) \
  X(MSG_NOTIFY_TX_TO_SHARD, 104) \
  X(MSG_NOTIFY_TX_TIMEOUT_TO_SHARD, 105) \
  X(MSG_NOTIFY_CONFLICT_TO_SHARD, 106) \
  X(MSG_NOTIFY_RESOLVE_CONFLICT_TO_SHARD, 107) \
  X(MSG_REQUEST_SHARD_TX_PROOF, 108) \
  X(MSG_NOTIFY_LEAD_TX_PROOF, 109) \
  X(MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD, 110) \
  X(MSG_NOTIFY_TX_CONFIRMED, 111) \
  X(MSG_NOTIFY_RECV_INFO_WITH_PROOF_TO_SHARD, 112) \
  X(MSG_REQUEST_CONTRACT_RECV_INFO_PROOF, 113) \
  X(MSG_REQUEST_MISSING_ACCOUNT_TX, 114) \
  X(MSG_REQUEST_MISSING_ACCOUNT_TXS, 115) \
  X(MSG_NOTIFY_REVIVE_ACCOUNT, 116) \
  X(MSG_REQUEST_VERIFY_SHARD_TX, 117) \
  X(MSG_NOTIFY_TX_CANCELED_TO_SHARD, 119) \
  X(MSG_PROPAGATE_SHARD_TX_PROOF, 121) \
  X(MSG_NOTIFY_VTX_TO_RECEIVER_SHARD, 122) \
  X(MSG_REQUEST_LEAD_VTX, 123)
// The round-state consensus (node/localproc/consensus/rsconsensus.h).
#define QC_MSGS_CONSENSUS(X) \
  X(MSG_PROPOSE_ROUND_STATE, 150) \
  X(MSG_PREVOTE_ROUND_STATE, 151) \
  X(MSG_PRECOMMIT_ROUND_STATE, 152) \
  X(MSG_REQUEST_RS_CANDIDATE, 153) \
  X(MSG_JOIN_CHANNEL_FOR_COMMITTEE, 154) \
  X(MSG_ASK_DECOY_JOIN_FOR_COMMITTEE, 155) \
  X(MSG_PROPOSE_ROUND_STATE_TO_COMMITTEE, 156) \
  X(MSG_INFORM_RS_POLKA_STATE, 157)
// The world: its processing, consensus and sync (node/worldproc/worldnode.h).
#define QC_MSGS_WORLD(X) \
  X(MSG_NOTIFY_SHARD_RS, 200) \
  X(MSG_REQUEST_SHARD_RS, 201) \
  X(MSG_REQUEST_MISSING_WRS, 202) \
  X(MSG_NOTIFY_COMPLETE_MOVE_SHARD, 203) \
  X(MSG_NOTIFY_SHARD_RS_TO_COMMITTEE, 204) \
  X(MSG_JOIN_INTEGRITY_CHANNEL, 205) \
  X(MSG_PROPOSE_WRS, 250) \
  X(MSG_PREVOTE_WRS, 251) \
  X(MSG_PRECOMMIT_WRS, 252) \
  X(MSG_REQUEST_WRS_CANDIDATE, 253) \
  X(MSG_BROADCAST_WRS, 254) \
  X(MSG_JOIN_CHANNEL_FOR_WRS_COMMITTEE, 255) \
  X(MSG_ASK_DECOY_JOIN_FOR_WRS_COMMITTEE, 256) \
  X(MSG_SYNC_BASIS_INFO, 350) \
  X(MSG_SYNC_LATEST_WRS, 351) \
  X(MSG_SYNC_SHARDS, 352) \
  X(MSG_SYNC_WRS_CHAIN, 353) \
  X(MSG_SYNC_LACKING_WRS_CHAIN, 354) \
  X(MSG_SYNC_WORLD_GLOBAL_INFO, 355) \
  X(MSG_SYNC_SHARD_RS, 356) \
  X(MSG_REQUEST_WORKING_SHARD_PEER, 357) \
  X(MSG_REQUEST_GENESIS0_INFO, 358)
// The shard's processing (node/localproc/localproc.h).
#define QC_MSGS_LOCALPROC(X) \
  X(MSG_NOTIFY_ACCOUNT_DIRECTORY, 300) \
  X(MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE, 301) \
  X(MSG_CONFIRMED_ACCOUNT_ENTER_SHARD, 304) \
  X(MSG_UNCONFIRMED_ACCOUNT_ENTER_SHARD, 305) \
  X(MSG_CONFIRMED_NODE_ENTER_SHARD, 306) \
  X(MSG_UNCONFIRMED_NODE_ENTER_SHARD, 307) \
  X(MSG_TRANSFER_HOLD_ACCOUNT, 308) \
  X(MSG_REQUEST_MISSING_HOLD_ACCOUNT, 309) \
  X(MSG_REQUEST_ACCOUNT_OLD_TX, 310) \
  X(MSG_NOTIFY_UPDATE_RECV_LIST, 311) \
  X(MSG_NOTIFY_UPDATE_MONT_LIST, 312) \
  X(MSG_NOTIFY_ACCOUNT_FINISH_PENDING_AF, 313) \
  X(MSG_REQUEST_DATA_TRADE, 314) \
  X(MSG_PROPAGATE_PREVIEW_VTX_LIST, 315)
// The account directory queries (node/localproc/dir/localprocdir.h).
#define QC_MSGS_LOCALDIR(X) \
  X(MSG_REQUEST_ACCOUNT_DIRECTORY, 302) \
  X(MSG_REQUEST_ACCOUNT_EXISTENCE, 303)
// The shard's sync (node/localproc/sync/localsync.h).
#define QC_MSGS_LOCALSYNC(X) \
  X(MSG_SYNC_LATEST_RS, 400) \
  X(MSG_SYNC_EPOCH_STATE, 401) \
  X(MSG_SYNC_RS_CHAIN, 402) \
  X(MSG_SYNC_DIRECTORY, 403) \
  X(MSG_SYNC_ACCOUNTS, 404) \
  X(MSG_SYNC_RECEIVE_LIST, 405) \
  X(MSG_SYNC_VM_PREVIEW_HASHTABLE, 406) \
  X(MSG_SYNC_EXPRESS_TX_REF_LIST, 407) \
  X(MSG_SYNC_CURRENT_LIST, 408) \
  X(MSG_REQUEST_CURRENT_VM_PREVIEW_RESULT_LIST, 409)
// Opening an account (node/txprocess/context/openaccount.h).
#define QC_MSGS_OPEN_ACCOUNT(X) \
  X(MSG_REQUEST_TXLIST_FOR_OPEN_ACCOUNT, 450)
// Transactions made by a holder on request (node/txprocess/context/createtxmsg.h).
#define QC_MSGS_CREATE_TX(X) \
  X(MSG_REQUEST_CREATE_TX_OPEN_ACCOUNT, 451) \
  X(MSG_REQUEST_CREATE_TX_BECOME_GUEST, 452) \
  X(MSG_REQUEST_CREATE_TX, 453)
// The contract-runner channel (node/vmemgr/vmmchannel.h).
#define QC_MSGS_VMM_CHANNEL(X) \
  X(MSG_JOIN_VMM_CHANNEL, 500) \
  X(MSG_ASK_PROXY_UPDATER_JOIN_VMM_CHANNEL, 501)
// The VM engine manager (node/vmemgr/vmemgr.h).
#define QC_MSGS_VME_MANAGER(X) \
  X(MSG_FORWARD_BROADCAST_TO_VMM, 502) \
  X(MSG_FORWARD_QUERY_TO_VMM, 503) \
  X(MSG_FORWARD_SURVEY_TO_VMM, 504) \
  X(MSG_CARRY_VME_BROADCAST, 505) \
  X(MSG_NOTIFY_CONTRACT_CALL_FAIL_REASON, 506) \
  X(MSG_NOTIFY_VMEBLOCK_PROOF, 507) \
  X(MSG_NOTIFY_VME_PREVIEW_RESULTS, 508) \
  X(MSG_PROPAGATE_VMEBLOCK_WITH_VTX, 509) \
  X(MSG_REQUEST_INPROGRESS_VME_RESULTS, 510) \
  X(MSG_REQUEST_CONTRACT_ACCOUNT_INFO, 511) \
  X(MSG_NOTIFY_CONTRACT_EXEC_TX, 512) \
  X(MSG_NOTIFY_CONTRACT_REVOKE_TX, 513) \
  X(MSG_PROPAGATE_UNCONFIRMED_CONTRACT_TXS, 514)
// Subscriptions (node/txprocess/subscribe/subscribemsg.h).
#define QC_MSGS_SUBSCRIBE(X) \
  X(MSG_JOIN_SUBSCRIBE_CHANNEL, 550) \
  X(MSG_FIND_DUP_SUBSCRIBER, 551) \
  X(MSG_NOTIFY_SUBSCRIBER, 552) \
  X(MSG_NOTIFY_SUBSCRIBER_USERMSG, 553)
// The VM engine's channel (vmengine/evmengine/vmprotocol/vmnetfacade.h).
#define QC_MSGS_VM_CHANNEL(X) \
  X(VMSG_JOIN_CHANNEL, 600)
// The VM engine's context (vmengine/evmengine/context.h).
#define QC_MSGS_VM_CONTEXT(X) \
  X(VMSG_PUT_RECVTXLIST, 601) \
  X(VMSG_PUT_RECVUNCONFIRMEDTXLIST, 602) \
  X(VMSG_PUT_RECVREVOKETXLIST, 603) \
  X(VMSG_PROPOSE_CONTRACT_TXLIST, 604) \
  X(VMSG_REQ_CONTRACT_STATE, 605) \
  X(VMSG_REQ_CONTRACT_LINKED_STATE, 606) \
  X(VMSG_REQ_CONTRACT_STATE_SYNC, 607) \
  X(VMSG_REQ_CONTRACT_BLOCK_SYNC, 608)
// The VM runners (vmengine/evmengine/vmrunner.h).
#define QC_MSGS_VM_RUNNER(X) \
  X(VMSG_REGISTER_VM_RUNNER, 609) \
  X(VMSG_AUTHORIZE_VM_RUNNER, 610)
// The VM round-state consensus (vmengine/evmengine/vmrsconsensus.h).
#define QC_MSGS_VM_CONSENSUS(X) \
  X(VMSG_PROPOSE_VMRS, 615) \
  X(VMSG_PREVOTE_VMRS, 616) \
  X(VMSG_PRECOMMIT_VMRS, 617) \
  X(VMSG_REQUEST_VMRS_CANDIDATE, 618) \
  X(VMSG_BROADCAST_VMRS, 619)
// The VM round state's multi-signature (vmengine/evmengine/multisignmsg.h).
#define QC_MSGS_VM_MULTISIGN(X) \
  X(VMSG_BROADCAST_MS_COSIGNERLIST, 620) \
  X(VMSG_BROADCAST_MS_NONCE, 621) \
  X(VMSG_BROADCAST_MS_PARTIALSIGN, 622) \
  X(VMSG_VOTE_MULTISIGN, 623) \
  X(VMSG_BROADCAST_MULTISIGN, 624)
// The VM engine's sync (vmengine/evmengine/vmsyncprotocol.h).
#define QC_MSGS_VM_SYNC(X) \
  X(VMSG_SYNC_LATEST_RS, 630) \
  X(VMSG_REQUEST_CONSENSUS_STATE_SYNC, 631) \
  X(VMSG_REQUEST_RS_CHAIN_SYNC, 632) \
  X(VMSG_REQUEST_ACCOUNTS_SYNC, 633)

#define QC_MSG_IDS(X) \
  QC_MSGS_NET(X) QC_MSGS_NODE_QUERY(X) QC_MSGS_CONFLICT_INFO(X) QC_MSGS_CONFLICT_TABLE(X) QC_MSGS_CONSENSUS(X) \
  QC_MSGS_WORLD(X) QC_MSGS_LOCALPROC(X) QC_MSGS_LOCALDIR(X) QC_MSGS_LOCALSYNC(X) QC_MSGS_OPEN_ACCOUNT(X) \
  QC_MSGS_CREATE_TX(X) QC_MSGS_VMM_CHANNEL(X) QC_MSGS_VME_MANAGER(X) QC_MSGS_SUBSCRIBE(X) QC_MSGS_VM_CHANNEL(X) \
  QC_MSGS_VM_CONTEXT(X) QC_MSGS_VM_RUNNER(X) QC_MSGS_VM_CONSENSUS(X) QC_MSGS_VM_MULTISIGN(X) QC_MSGS_VM_SYNC(X)
// clang-format on

// Every listed id once, by name (a name listed twice does not compile).
namespace msgid {
#define QC_MSG_ID_CONSTANT(NAME, ID) inline constexpr MsgType NAME = ID;
QC_MSG_IDS(QC_MSG_ID_CONSTANT)
#undef QC_MSG_ID_CONSTANT
}  // namespace msgid

// A group's ids in the namespace it is expanded in.
#define QC_MSG_USING(NAME, ID) using ::qc::network::msgid::NAME;

struct MsgIdRow {
  MsgType id;
  const char* name;
};
inline constexpr MsgIdRow kMsgIds[] = {
#define QC_MSG_ID_ROW(NAME, ID) {ID, #NAME},
    QC_MSG_IDS(QC_MSG_ID_ROW)
#undef QC_MSG_ID_ROW
};

// Whether the rows' ids are below MSG_RANGE and no two are the same.
constexpr bool MsgIdsValid(const MsgIdRow* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].id >= MSG_RANGE) return false;
    for (size_t j = i + 1; j < n; ++j) {
      if (rows[i].id == rows[j].id) return false;
    }
  }
  return true;
}
static_assert(MsgIdsValid(kMsgIds, std::size(kMsgIds)), "QC_MSG_IDS holds an id twice or one past MSG_RANGE");

// The listed name of `id` ("MSG_…" or "VMSG_…"), or "" for an id the list
// does not hold. Handlers are bound by id only: their names come from here.
constexpr const char* ListedMsgName(MsgType id) {
  for (const MsgIdRow& r : kMsgIds)
    if (r.id == id) return r.name;
  return "";
}

}  // namespace qc::network
