// The bulk download client: carries the node's sync requests over TCP to one
// bulk download server and hands the checked replies back to the node's
// processing thread (CheckReqData). A reply counts only when its body digest
// matches and its signature verifies with the long-lived public key of the
// server node, learnt together with the server's address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/tcpdownload/wire.h"
#include "types/core/flexkey.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::network::tcpdownload {

using FnOnReply = std::function<void(const Bytes& body)>;
using FnOnTimeout = std::function<void()>;

class TcpDownloadClient {
 public:
  // queueCap: how many requests the send queue holds.
  explicit TcpDownloadClient(size_t queueCap = 20);
  ~TcpDownloadClient();
  TcpDownloadClient(const TcpDownloadClient&) = delete;
  TcpDownloadClient& operator=(const TcpDownloadClient&) = delete;

  // Where the configuration is kept (default "tcpserver.cfg" in the working
  // directory). Set before Start.
  void SetConfigPath(const std::string& path);

  // Loads the configuration; without one the default address and shard -1.
  Error Start(const std::string& defaultIpPort);
  // The server address, its shard and its node's public key; with save the
  // configuration file is written.
  void SetIpPort(const std::string& ipPort, types::ShardNum shard, const types::FlexPublicKey& serverKey, bool save);
  types::ShardNum GetShardNum() const;
  std::string GetIpPort() const;
  Error DeleteConfigFile();
  // Queues one request; every failure reaches onTimeout, once.
  Error SendRequest(const Bytes& req, types::ShardNum shard, bool worldInfo, types::TimeDuration timeout,
                    FnOnReply onReply, FnOnTimeout onTimeout);
  // On the processing thread: delivers finished and timed-out requests.
  void CheckReqData();
  void DeleteReqData(const std::vector<Bytes>& keys);
  void CloseConnect();
  void Close();

  // Pending requests (tests).
  size_t PendingCount() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

inline std::unique_ptr<TcpDownloadClient> G_TcpDownloadClient;

}  // namespace qc::network::tcpdownload
