// The game chain's command bridge: named commands (node id and state, log
// lines, host account, network time, game-data and chat streams, sending and
// queueing data and chat, opening the host account, the last posting error,
// the charge confirmation time), answered on the node thread either directly
// (the node's RPC handler) or from the request queue that host threads fill
// and the game chain serves at every tick.
//
// Command records carry their parameter and value as JSON texts so that no
// JSON library reaches this header; byte values are padded standard base64.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "nodeext/riruveruv/synthque.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::riruveruv {

struct RiruVeruvCmd {
  std::string Uid;
  std::string Cmd;
  // The JSON text of Param; absent for no parameter.
  std::optional<std::string> Param;
};

struct RiruVeruvCmdResult {
  Error Err;
  // The JSON text of Value; absent when the command has nothing to give.
  std::optional<std::string> Value;
};

// Padded standard base64.
std::string EncodeBase64Padded(ByteView b);
Result<Bytes> DecodeBase64Padded(std::string_view s);

// What the bridge uses of the game chain.
class RiruVeruvRpcBridge {
 public:
  virtual ~RiruVeruvRpcBridge() = default;
  virtual int64_t GetChargingRemainConfirmTime() = 0;
  virtual int GetRiruVeruvNodeState() = 0;
  // The node's id as 64 lower-case hex digits, empty while it has none.
  virtual std::string GetNodeIDHex() = 0;
  virtual std::optional<Address> GetHostAddress() = 0;
  virtual uint32_t GetNetworkTimeSeconds() = 0;
  virtual Bytes GetSynthChatMsg(const Address& synth, ReaderPos* pos, int64_t limit) = 0;
  virtual Bytes GetSynthData(const Address& synth, ReaderPos* pos, int64_t limit) = 0;
  virtual Error GetSynthLastError() = 0;
  virtual bool IsAccountOpened() = 0;
  virtual Error OpenHostAccount() = 0;
  virtual Error PostDataToSA(const std::optional<Address>& synth, ByteView data) = 0;
  virtual void PushSynthChatMsg(const std::optional<Address>& synth, ByteView data) = 0;
  virtual void PushSynthData(const std::optional<Address>& synth, const std::optional<Address>& sender, int32_t index,
                             const std::optional<Digest>& hash, ByteView data, uint8_t kind) = 0;
  virtual Error SendMessageThroughSA(const std::optional<Address>& synth, ByteView data) = 0;
  virtual SendQue& SendMsgQue() = 0;
  virtual SendQue& SendTxQue() = 0;
  // Installs the bridge's command function in the node's RPC state.
  virtual void InstallCommandFunction(std::function<RiruVeruvCmdResult(const RiruVeruvCmd&)> fn) = 0;
};

struct LocalReq {
  RiruVeruvCmd Cmd;
  std::shared_ptr<std::promise<RiruVeruvCmdResult>> Result;
};

class RpcQue : public OrderedQue<LocalReq> {
 public:
  void Push(LocalReq r) { PushItem(std::move(r)); }
  Result<LocalReq> Pop() { return PopItem(); }
};

class RiruVeruvRpc {
 public:
  // Keeps the bridge and installs the command function (replacing any earlier one).
  void initRiruVeruvRpc(RiruVeruvRpcBridge* parent);
  // Queues a request; the answer arrives on its Result.
  void LocalCall(LocalReq req);
  // Queues a command and waits up to `limit` for its answer; "request timed
  // out" when the game chain does not serve it in time, "game chain closed"
  // when it is released unanswered.
  RiruVeruvCmdResult CallAndWait(RiruVeruvCmd cmd, std::chrono::milliseconds limit);
  // Serves the requests queued before the call (on the node thread).
  void LocalUpdate();
  // Answers every queued request with "game chain closed".
  void ReleaseWaiting();
  // Forgets every reader position (the receive queues were cleared).
  void ResetPositions();
  RiruVeruvCmdResult rpcRecvRiruVeruv(const RiruVeruvCmd& cmd);
  size_t Waiting() const { return rpcQue_.Length(); }

 private:
  RiruVeruvCmdResult streamCommand(const RiruVeruvCmd& cmd, bool chat);
  RiruVeruvCmdResult sendCommand(const RiruVeruvCmd& cmd, bool chat, bool post);

  RiruVeruvRpcBridge* parent_ = nullptr;
  int64_t displayLogIndex_ = 0;
  ReaderPos gameDataIndex_, gameChatIndex_;
  std::map<std::string, int64_t> logIndexMap_;
  std::map<Address, std::map<std::string, ReaderPos>> gameDataIndexMap_, gameChatIndexMap_;
  RpcQue rpcQue_;
};

}  // namespace qc::nodeext::riruveruv
