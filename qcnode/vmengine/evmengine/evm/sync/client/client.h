// The requesting side of the state sync.
//
// The client sends one request at a time per call through a NetworkSyncClient,
// checks the reply (range proofs for leaves, hashes and sizes for code,
// hashes for blocks) and retries until it gets a valid reply or the caller's
// context ends: with a growing pause between failed attempts (10 ms, then
// doubling up to 2 s), and ending with an error once the context is
// cancelled or its deadline passes. A reply larger than the request asked
// for (more leaves, more proof nodes than two key paths hold, more or larger
// codes, more blocks) is refused before it is processed.
//
// The leaf syncer takes LeafSyncTasks from a bounded queue and fetches each
// task's key range with the client, request after request, on numThreads
// workers (std::jthread) of a task group: the first failing worker cancels the
// others, onFailure runs once with that error, and Done() then delivers
// exactly one value (none on success) and is closed.
//
// A client serves any number of calls at once (its node counter is atomic);
// a NetworkSyncClient must allow concurrent calls and must return once the
// context it is handed ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vmengine/evmengine/evm/core/types/block.h"
#include "vmengine/evmengine/evm/sync/client/stats/stats.h"
#include "vmengine/evmengine/evm/sync/ids/ids.h"
#include "vmengine/evmengine/evm/sync/message/message.h"
#include "vmengine/evmengine/evm/sync/utils/context.h"

namespace qc::vmengine::evmengine::evm::sync::client {

using common::Hash;
using message::Bytes;
using utils::Chan;
using utils::Context;

inline constexpr uint16_t defaultLeafRequestLimit = 1024;
inline constexpr auto failedRequestSleepInterval = std::chrono::milliseconds(10);
inline constexpr auto maxRetrySleepInterval = std::chrono::seconds(2);
inline constexpr uint32_t StateSyncVersion = 1;
// Nodes on the paths of two keys of at most 40 bytes (80 nibbles each, plus
// the root and a value node): the most a valid range proof holds.
inline constexpr size_t maxProofNodes = 2 * (2 * 40 + 2);

extern const Error errEmptyResponse;           // "empty response"
extern const Error errTooManyBlocks;           // "response contains more blocks than requested"
extern const Error errHashMismatch;            // "hash does not match expected value"
extern const Error errInvalidRangeProof;       // "failed to verify range proof"
extern const Error errTooManyLeaves;           // "response contains more than requested leaves"
extern const Error errTooManyProofNodes;       // "response contains more proof nodes than a range proof has"
extern const Error errUnmarshalResponse;       // "failed to unmarshal response"
extern const Error errInvalidCodeResponseLen;  // "number of code bytes in response does not match requested hashes"
extern const Error errMaxCodeSizeExceeded;     // "max code size exceeded"
extern const Error errFailedToFetchLeafs;      // "failed to fetch leafs"

// What the client sends through. Calls may overlap; each returns once its
// context ends (with the context's error) if no reply came before.
class NetworkSyncClient {
 public:
  virtual ~NetworkSyncClient() = default;
  virtual Error Gossip(const Bytes& msg) = 0;
  virtual Result<Bytes> SendAppRequest(const Context& ctx, const ids::NodeID& nodeID, const Bytes& request) = 0;
  // The reply and the node that gave it.
  virtual Result<std::pair<Bytes, ids::NodeID>> SendAppRequestAny(const Context& ctx, uint32_t minVersion,
                                                                  const Bytes& request) = 0;
  virtual Result<Bytes> SendCrossChainRequest(const Context& ctx, const ids::ID& chainID, const Bytes& request) = 0;
  virtual void TrackBandwidth(const ids::NodeID& nodeID, double bandwidth) = 0;
};

class LeafClient {
 public:
  virtual ~LeafClient() = default;
  virtual Result<message::LeafsResponse> GetLeafs(const Context& ctx, const message::LeafsRequest& req) = 0;
};

class Client : public LeafClient {
 public:
  // One code per hash, in the hashes' order, each checked against its hash.
  virtual Result<std::vector<Bytes>> GetCode(const Context& ctx, const std::vector<Hash>& hashes) = 0;
};

class EthBlockParser {
 public:
  virtual ~EthBlockParser() = default;
  virtual Result<std::shared_ptr<core::types::Block>> ParseEthBlock(const Bytes& b) = 0;
};

struct ClientConfig {
  std::shared_ptr<NetworkSyncClient> NetworkClient;
  codec::Manager* Codec = nullptr;
  std::shared_ptr<stats::ClientSyncerStats> Stats;
  std::vector<ids::NodeID> StateSyncNodeIDs;
  std::shared_ptr<EthBlockParser> BlockParser;
};

// A reply parser: (codec, request, reply bytes) -> (parsed reply, element count).
template <class R>
using ParseFn = std::function<Result<std::pair<R, int64_t>>(codec::Manager&, const message::Request&, const Bytes&)>;

class client final : public Client {
 public:
  explicit client(const ClientConfig& config);
  Result<message::LeafsResponse> GetLeafs(const Context& ctx, const message::LeafsRequest& req) override;
  Result<std::vector<Bytes>> GetCode(const Context& ctx, const std::vector<Hash>& hashes) override;
  Result<std::vector<std::shared_ptr<core::types::Block>>> GetBlocks(const Context& ctx, const Hash& hash,
                                                                     uint64_t height, uint16_t parents);

  template <class R>
  Result<R> get(const Context& ctx, std::shared_ptr<const message::Request> req, const ParseFn<R>& parse);

 private:
  std::shared_ptr<NetworkSyncClient> networkClient_;
  codec::Manager* codec_;
  std::vector<ids::NodeID> stateSyncNodes_;
  std::atomic<uint32_t> stateSyncNodeIdx_{0};
  std::shared_ptr<stats::ClientSyncerStats> stats_;
  std::shared_ptr<EthBlockParser> blockParser_;
};

std::shared_ptr<client> NewClient(const ClientConfig& config);

// The reply parsers (exposed for the fuzz targets and tests).
Result<std::pair<message::LeafsResponse, int64_t>> parseLeafsResponse(codec::Manager& c, const message::Request& req,
                                                                      const Bytes& reply);
Result<std::pair<std::vector<Bytes>, int64_t>> parseCode(codec::Manager& c, const message::Request& req,
                                                         const Bytes& reply);
Result<std::pair<std::vector<std::shared_ptr<core::types::Block>>, int64_t>> parseBlocks(EthBlockParser* parser,
                                                                                         codec::Manager& c,
                                                                                         const message::Request& req,
                                                                                         const Bytes& reply);

// One key range of one trie to fetch.
class LeafSyncTask {
 public:
  virtual ~LeafSyncTask() = default;
  virtual Hash Account() = 0;
  // Last key of the range, inclusive; empty for none.
  virtual Bytes End() = 0;
  virtual uint8_t NodeType() = 0;
  virtual Error OnFinish() = 0;
  virtual Error OnLeafs(const std::vector<Bytes>& keys, const std::vector<Bytes>& vals) = 0;
  // true: the range needs no request (and no OnFinish).
  virtual Result<bool> OnStart() = 0;
  virtual Hash Root() = 0;
  virtual Bytes Start() = 0;
};

using TaskQueue = Chan<std::shared_ptr<LeafSyncTask>>;

class CallbackLeafSyncer {
 public:
  CallbackLeafSyncer(std::shared_ptr<LeafClient> c, std::shared_ptr<TaskQueue> tasks);
  ~CallbackLeafSyncer();
  CallbackLeafSyncer(const CallbackLeafSyncer&) = delete;
  CallbackLeafSyncer& operator=(const CallbackLeafSyncer&) = delete;

  // Starts the workers and returns at once. Call once.
  void Start(const Context& ctx, int numThreads, std::function<Error(const Error&)> onFailure);
  // Receives one value (none on success, else the first error), then closes.
  std::shared_ptr<Chan<Error>> Done() { return done_; }

 private:
  Error workerLoop(const Context& ctx);
  Error syncTask(const Context& ctx, LeafSyncTask& task);

  std::shared_ptr<LeafClient> client_;
  std::shared_ptr<Chan<Error>> done_;
  std::shared_ptr<TaskQueue> tasks_;
  std::unique_ptr<utils::TaskGroup> group_;
  std::jthread waiter_;
};

std::unique_ptr<CallbackLeafSyncer> NewCallbackLeafSyncer(std::shared_ptr<LeafClient> c,
                                                          std::shared_ptr<TaskQueue> tasks);

}  // namespace qc::vmengine::evmengine::evm::sync::client
