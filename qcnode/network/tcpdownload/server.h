// The bulk download server: accepts connections of bulk download clients,
// reads one request from each, hands the requests to the node's sync
// request handling on the node's processing thread and writes the reply
// frame back, signed with the node's long-lived key.
//
// Threads: an accept task, an expiry task, one reader per accepted
// connection and one writer per reply. The table lock guards only the
// connection table; no socket or file I/O happens under it, so a slow or
// idle client delays nobody but itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "network/tcpdownload/wire.h"
#include "types/core/flexkey.h"
#include "util/cerrors/error.h"

namespace qc::network::tcpdownload {

class TcpDownloadServer {
 public:
  // Takes the reply key and the request bytes.
  using Handler = std::function<Error(const Bytes& key, const Bytes& req)>;

  // Limits and timings; the defaults are those of the running node.
  struct Options {
    std::chrono::nanoseconds readTimeout = std::chrono::seconds(5);
    std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
    std::chrono::nanoseconds recordLife = std::chrono::seconds(30);
    uint32_t maxRequest = MAX_REQUEST_SIZE;
    // Connections open at once; more are closed at accept.
    size_t maxConnections = 256;
    // Reply cache files go here ("" is the working directory).
    std::string cacheDir;
  };

  TcpDownloadServer();
  explicit TcpDownloadServer(Options opt);
  ~TcpDownloadServer();
  TcpDownloadServer(const TcpDownloadServer&) = delete;
  TcpDownloadServer& operator=(const TcpDownloadServer&) = delete;

  void SetIpPort(const std::string& ipPort);
  void SetHandler(Handler h);
  // The node's long-lived key pair; replies are signed with it and clients
  // check them against the public key they know for this node.
  void SetNodeKey(const types::FlexPublicKey& pk, const types::FlexSecretKey& sk);
  std::string GetIpPort() const;
  // The port listened on (after Start).
  uint16_t ListenPort() const;

  Error Start();
  // On the node's processing thread: hands waiting requests to the handler.
  void ProcessReceive();
  // Sends the reply on the connection of key from a writer task; returns at
  // once.
  Error SendReply(const Bytes& key, const Bytes& reply);
  // The same for a reply held elsewhere (no copy is made).
  Error SendReplyShared(const Bytes& key, std::shared_ptr<const Bytes> reply);
  void Close();

  // Connections in the table (tests).
  size_t ConnectionCount() const;
  // The cache file name of a request: its digest in hexadecimal + ".dat".
  std::string CacheFilePath(ByteView req) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The reply cache file is written as a temporary file and renamed into
// place, so a file under the final name is always whole.
Error WriteCacheFileAtomic(const std::string& path, ByteView body);

inline std::unique_ptr<TcpDownloadServer> G_TcpDownloadServer;

}  // namespace qc::network::tcpdownload
