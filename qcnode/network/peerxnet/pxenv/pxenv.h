// The shared vocabulary of the peer network: command numbers and names,
// frame types, run modes, the process-wide run-time switches, the named
// durations and sizes, and the fixed errors of command handlers and the
// message codec.
//
// The tables are built once when the library is loaded and only read
// afterwards. The switches are written by the peer-network settings before
// the network starts (ApplyToEnv of pxconfig) and read from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "network/netsub/prober/mapcmd/mapcmd.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxenv {

// The command numbers in the Type field of every peer message: the one list
// the enum and the command table are made from (no two commands share a
// number: a compile-time check in pxenv.cpp).
// clang-format off
#define QC_PX_COMMANDS(X) \
  X(CMD_REGISTER_BOOT, 10) \
  X(CMD_LOOKUP_NODE_BOOT, 20) \
  X(CMD_LOOKUP_NODE_BOOT_RESPONSE, 21) \
  X(CMD_GENERAL_RESPONSE, 29) \
  X(CMD_LOOKUP_NODE_PEER, 10030) \
  X(CMD_LOOKUP_NODE_PEER_RESPONSE, 10031) \
  X(CMD_UPDATE_NODE, 40) \
  X(CMD_EXPIRE_ME, 10050) \
  X(CMD_BAN_ME, 10060) \
  X(CMD_BLOCK, 20070) \
  X(CMD_IMM_BLOCK, 20071) \
  X(CMD_PING, 10090) \
  X(CMD_PONG, 10091) \
  X(CMD_PERFORM_DRUM, 10093) \
  X(CMD_RELAY_DONE, 94) \
  X(CMD_ASK_FASTTRACK_TRANSIT, 100) \
  X(CMD_FC_ASK_CONNECT, 300) \
  X(CMD_FC_INFORM_ENTER, 301) \
  X(CMD_FC_INFORM_HEALTH_CHANGE, 303) \
  X(CMD_FC_KEEP_HEALTH, 306) \
  X(CMD_FC_WARN_DISCONNECT, 307) \
  X(CMD_FT_BLOCK, 200) \
  X(CMD_FC_BLOCK, 201) \
  X(CMD_SESSION_OFFER, 10990) \
  X(CMD_SESSION_ANSWER, 10991) \
  X(CMD_KEEPALIVE_NEW, 10997) \
  X(CMD_KEEPALIVE, 10998) \
  X(CMD_DUMMY, 10999) \
  X(NOM_ACTIVATE_WATCH_TO_BOOT, 9100) \
  X(NOM_ACTIVATE_WATCH_TO_NODE, 9110) \
  X(NOM_SEND_TO_NODEMONITOR, 9120) \
  X(NOM_TOGGLE_OUTPUT_TO_BOOT, 9130) /* a name only: nothing sends it */ \
  X(CMD_ENCRYPT, 10000)              /* a name only: nothing sends it */
// clang-format on

enum CMD_TYPE : uint16_t {
#define QC_PX_COMMAND_ENUM(NAME, NUMBER) NAME = NUMBER,
  QC_PX_COMMANDS(QC_PX_COMMAND_ENUM)
#undef QC_PX_COMMAND_ENUM
};

// The command table: name to number, the 33 commands of the list.
const netsub::prober::mapcmd::MapCmd& CMD();
// The command's name, or the empty text for a number not in the table.
std::string String(CMD_TYPE t);
// CMD_BLOCK and CMD_IMM_BLOCK.
inline bool IsCmdRecvBlock(CMD_TYPE t) { return t == CMD_BLOCK || t == CMD_IMM_BLOCK; }
// CMD_FT_BLOCK and CMD_FC_BLOCK.
inline bool IsCmdRecvTicketBlock(CMD_TYPE t) { return t == CMD_FT_BLOCK || t == CMD_FC_BLOCK; }

// The frame type of a datagram of the session transport.
enum PacketType : uint8_t {
  PTYPE_HP_BEGIN = 0,  // hole-punching packets are 0 to 9
  PTYPE_HP_END = 10,
  PTYPE_DATA = 100,
  PTYPE_DATA_TRS = 101,
  PTYPE_ACK = 102,
  PTYPE_ACK_TRS = 103,
  PTYPE_NAK = 104,
  PTYPE_NAK_TRS = 105,
};
inline bool IsHolePunchingPacket(PacketType t) { return t < PTYPE_HP_END; }

// How a handler was reached: 1 for a message from the network, 0 for a call
// on the caller's own thread.
enum ThreadRunMode : int8_t {
  RUNMODE_MAINTHREAD = 0,
  RUNMODE_TASK = 1,
};
inline bool IsInCallThread(ThreadRunMode m) { return m == RUNMODE_MAINTHREAD; }

inline constexpr int WATCHER_ON = 1;
inline constexpr int WATCHER_OFF = 0;

// ---- run-time switches ----

inline std::atomic<uint32_t> NETWORK_ID{0};
inline std::atomic<uint32_t> MINOR_ID{0};
// Base folder of the peer network's files below the working directory;
// written once before the network starts, read without a lock afterwards.
inline std::string MOTHER_PATH;
inline std::atomic<bool> AWS_CHEAP{false};
inline std::atomic<bool> ENCRYPT_MSG{true};
inline std::atomic<bool> COMPRESS_MSG{false};
inline std::atomic<bool> VERIFY_MSG_FRAME{true};
inline std::atomic<bool> ALLOW_CRC{true};
inline std::atomic<bool> ALLOW_WATCHER{true};
inline std::atomic<bool> ENABLE_SAVE_NODE{true};
inline std::atomic<bool> PUSH_EARLY_NODE{false};

// ---- named durations and sizes ----

using types::TimeDuration;
using types::TimeMillisecond;
using types::TimeSecond;

inline constexpr int OPEN_PORT_RANGE = 1000;
inline constexpr int PUBLIC_PORT = 30803;
inline constexpr int PUBLIC_PORT_IP6 = 31803;
inline constexpr TimeDuration PINT_INTERVAL = 500 * TimeMillisecond;
inline constexpr TimeDuration NODE_CONN_INTERVAL = 1 * TimeSecond;
inline constexpr TimeDuration NODE_1REQ_INTERVAL = 30 * TimeSecond;
inline constexpr TimeDuration NODE_REQUEST_CLOSEST_NODE_INTERVAL = 30 * TimeSecond;
inline constexpr TimeDuration NODE_FILL_INTERVAL_RANGE = 120 * TimeSecond;
inline constexpr TimeDuration DIAL_TIMEOUT_1 = 3 * TimeSecond;
inline constexpr TimeDuration DIAL_TIMEOUT_2 = 10 * TimeSecond;
inline constexpr TimeDuration DIAL_TIMEOUT_3 = 30 * TimeSecond;
inline constexpr TimeDuration DIAL_TIMEOUT_4 = 60 * TimeSecond;
inline constexpr TimeDuration TICKET_TIMEOUT = 180 * TimeSecond;
inline constexpr TimeDuration TRANSIT_ANSWER_TIMEOUT = 10 * TimeSecond;
inline constexpr TimeDuration CALLBACK_TIMEOUT = 60 * TimeSecond;
inline constexpr int SENDERWINDOW_MAXTRY = 60;
inline constexpr TimeDuration RECEIVERWINDOW_TIMEOUT = 600 * TimeSecond;
inline constexpr TimeDuration FASTTRACKPINGPONGINTERVAL = 30 * TimeSecond;
inline constexpr TimeDuration FASTTRACKPINGPONGTIMEOUT = 8 * TimeSecond;
inline constexpr int HOW_MANY_PACKETS_CAN_MSG_HAVE = 100000;
inline constexpr TimeDuration ENV_SAVE_INTERVAL = 600 * TimeSecond;
inline constexpr int MIN_CREDIT_POINT = 3600;
inline constexpr TimeDuration RELAY_MSG_MEMORIZE_TIME = 30 * TimeSecond;
inline constexpr TimeDuration RELAY_MSG_STEP_TIME = 10 * TimeSecond;
inline constexpr TimeDuration DUMMY_BLOCK_INTERVAL = 5 * TimeSecond;
inline constexpr int MAX_RBCHANNEL = 1024;
inline constexpr int MAX_PBCHANNEL = 1024;
inline constexpr int MAX_SCHANNEL = 1024;
inline constexpr int MAX_RBQUE = 2048;
inline constexpr int MAX_PBQUE = 2048;
inline constexpr int MAX_SQUEBEFORECHANNEL = 2048;
inline constexpr int MAX_SQUE = 2048;
inline constexpr int MAX_RQUE = 2048;
inline constexpr int MAX_IMMRBCHANNEL = 64;
inline constexpr int MAX_IMMPBCHANNEL = 64;
inline constexpr int MAX_RECVING_GR = 64;
inline constexpr int MAX_IMMRBQUE = 128;
inline constexpr int MAX_IMMPBQUE = 128;

// ---- fixed errors of handlers and the message codec ----

inline const Error ErrContent = Error::Text("content nil");
inline const Error ErrSender = Error::Text("sender nil");
inline const Error ErrEndpoint = Error::Text("invalid endpoint");
inline const Error ErrUnknownNode = Error::Text("unknown node");
inline const Error ErrUnknownMsgEvent = Error::Text("unknown message event");
inline const Error ErrZip = Error::Text("fail to zip");

}  // namespace qc::network::peerxnet::pxenv
