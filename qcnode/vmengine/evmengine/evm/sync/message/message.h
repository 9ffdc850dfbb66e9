// The records of the EVM state sync and their codec: three requests
// (LeafsRequest, CodeRequest, BlockRequest), their replies, two gossip
// records and the sync summary.
//
// Wire format: a request is a u16 codec version (0), a u32 type id and the
// request's fields; a reply is the version and the reply's fields; integers
// big-endian, byte strings and lists with u32 lengths, hashes as 32 raw
// bytes; a whole message at most 1,048,576 bytes. Type ids follow the
// registration order of Codec():
//   0 AtomicTxGossip  1 EthTxsGossip  2 SyncSummary  3 BlockRequest
//   4 BlockResponse   5 LeafsRequest  6 LeafsResponse 7 CodeRequest
//   8 CodeResponse
// Decoding into a Request accepts ids 3, 5 and 7 only.
//
// Records are plain values. The codec is built once and may be used from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/sync/codec/codec.h"
#include "vmengine/evmengine/evm/sync/ids/ids.h"
#include "vmengine/evmengine/evm/sync/utils/context.h"

namespace qc::vmengine::evmengine::evm::sync::message {

using Bytes = std::vector<uint8_t>;
using codec::reflectcodec::Field;
using codec::reflectcodec::Polymorphic;
using utils::Context;

inline constexpr uint16_t Version = 0;
inline constexpr int64_t maxMessageSize = 1048576;

// Which trie a leafs request reads.
enum NodeType : uint8_t { StateTrieNode = 1, AtomicTrieNode = 2 };
// "StateTrie", "AtomicTrie", or "Unknown".
std::string NodeTypeString(uint8_t t);

struct BlockRequest;
struct CodeRequest;
struct LeafsRequest;

// The serving side's handlers. A dropped request yields no bytes and no error.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Result<Bytes> HandleAtomicTrieLeafsRequest(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                                                     const LeafsRequest& req) = 0;
  virtual Result<Bytes> HandleBlockRequest(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                                           const BlockRequest& req) = 0;
  virtual Result<Bytes> HandleCodeRequest(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                                          const CodeRequest& req) = 0;
  virtual Result<Bytes> HandleStateTrieLeafsRequest(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                                                    const LeafsRequest& req) = 0;
};

class Request : public Polymorphic {
 public:
  static constexpr const char* kTypeName = "message.Request";
  // Dispatches the request to its handler operation.
  virtual Result<Bytes> Handle(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                               RequestHandler& handler) const = 0;
  virtual std::string String() const = 0;
};

struct LeafsRequest final : Request {
  static constexpr const char* kTypeName = "message.LeafsRequest";
  common::Hash Root{};
  common::Hash Account{};
  Bytes Start;
  Bytes End;
  uint16_t Limit = 0;
  uint8_t NodeType = 0;

  static constexpr auto SerializeFields() {
    return std::make_tuple(Field("Root", &LeafsRequest::Root), Field("Account", &LeafsRequest::Account),
                           Field("Start", &LeafsRequest::Start), Field("End", &LeafsRequest::End),
                           Field("Limit", &LeafsRequest::Limit), Field("NodeType", &LeafsRequest::NodeType));
  }
  Result<Bytes> Handle(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                       RequestHandler& handler) const override;
  std::string String() const override;
};

struct LeafsResponse final : Polymorphic {
  static constexpr const char* kTypeName = "message.LeafsResponse";
  std::vector<Bytes> Keys;
  std::vector<Bytes> Vals;
  // Not on the wire: set by the client once the range proof is checked.
  bool More = false;
  std::vector<Bytes> ProofVals;

  static constexpr auto SerializeFields() {
    return std::make_tuple(Field("Keys", &LeafsResponse::Keys), Field("Vals", &LeafsResponse::Vals),
                           Field("ProofVals", &LeafsResponse::ProofVals));
  }
};

struct CodeRequest final : Request {
  static constexpr const char* kTypeName = "message.CodeRequest";
  std::vector<common::Hash> Hashes;

  static constexpr auto SerializeFields() { return std::make_tuple(Field("Hashes", &CodeRequest::Hashes)); }
  Result<Bytes> Handle(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                       RequestHandler& handler) const override;
  std::string String() const override;
};

struct CodeResponse final : Polymorphic {
  static constexpr const char* kTypeName = "message.CodeResponse";
  std::vector<Bytes> Data;
  static constexpr auto SerializeFields() { return std::make_tuple(Field("Data", &CodeResponse::Data)); }
};

struct BlockRequest final : Request {
  static constexpr const char* kTypeName = "message.BlockRequest";
  common::Hash Hash{};
  uint64_t Height = 0;
  uint16_t Parents = 0;

  static constexpr auto SerializeFields() {
    return std::make_tuple(Field("Hash", &BlockRequest::Hash), Field("Height", &BlockRequest::Height),
                           Field("Parents", &BlockRequest::Parents));
  }
  Result<Bytes> Handle(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                       RequestHandler& handler) const override;
  std::string String() const override;
};

struct BlockResponse final : Polymorphic {
  static constexpr const char* kTypeName = "message.BlockResponse";
  std::vector<Bytes> Blocks;
  static constexpr auto SerializeFields() { return std::make_tuple(Field("Blocks", &BlockResponse::Blocks)); }
};

class GossipHandler;

struct AtomicTxGossip final : Polymorphic {
  static constexpr const char* kTypeName = "message.AtomicTxGossip";
  Bytes Tx;
  static constexpr auto SerializeFields() { return std::make_tuple(Field("Tx", &AtomicTxGossip::Tx)); }
  Error Handle(GossipHandler& handler, const ids::NodeID& nodeID) const;
  std::string String() const;
};

struct EthTxsGossip final : Polymorphic {
  static constexpr const char* kTypeName = "message.EthTxsGossip";
  Bytes Txs;
  static constexpr auto SerializeFields() { return std::make_tuple(Field("Txs", &EthTxsGossip::Txs)); }
  Error Handle(GossipHandler& handler, const ids::NodeID& nodeID) const;
  std::string String() const;
};

// The gossip side (nothing in the node implements it).
class GossipHandler {
 public:
  virtual ~GossipHandler() = default;
  virtual Error HandleAtomicTx(const ids::NodeID& nodeID, const AtomicTxGossip& msg) = 0;
  virtual Error HandleEthTxs(const ids::NodeID& nodeID, const EthTxsGossip& msg) = 0;
};

struct SyncSummary final : Polymorphic {
  static constexpr const char* kTypeName = "message.SyncSummary";
  uint64_t BlockNumber = 0;
  common::Hash BlockHash{};
  common::Hash BlockRoot{};
  common::Hash AtomicRoot{};
  // Not on the wire.
  ids::ID summaryID{};
  Bytes bytes;
  std::function<Result<bool>(const SyncSummary&)> acceptImpl;

  static constexpr auto SerializeFields() {
    return std::make_tuple(Field("BlockNumber", &SyncSummary::BlockNumber), Field("BlockHash", &SyncSummary::BlockHash),
                           Field("BlockRoot", &SyncSummary::BlockRoot), Field("AtomicRoot", &SyncSummary::AtomicRoot));
  }
  const Bytes& GetBytes() const { return bytes; }
  uint64_t Height() const { return BlockNumber; }
  const ids::ID& ID() const { return summaryID; }
  std::string String() const;
  // The accept function's answer; fails when there is none.
  Result<bool> Accept(const Context& ctx) const;
};

// The message codec: version 0, the records registered in the order above,
// 1,048,576 bytes a message at most. Built on first use.
codec::Manager& Codec();
// The first failure of building Codec() (none in a correct build).
Error CodecInitError();

// Encodes a request with its type id.
Result<Bytes> RequestToBytes(codec::Manager& c, std::shared_ptr<const Request> req);
// Decodes a request; only the request types are accepted.
Result<std::shared_ptr<Request>> BytesToRequest(codec::Manager& c, std::span<const uint8_t> b);

}  // namespace qc::vmengine::evmengine::evm::sync::message
