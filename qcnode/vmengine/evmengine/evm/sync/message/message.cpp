/*
 * Routes decoded sync messages to their handlers, renders them for logs and owns the codec that
 * puts them on the wire. A received request goes through BytesToRequest and then its virtual
 * Handle, which calls the matching RequestHandler operation; RequestToBytes is the sending
 * direction. The codec is one shared object built on first use, and its build error is kept for
 * CodecInitError.
 */
#include "vmengine/evmengine/evm/sync/message/message.h"

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::sync::message {

using util::strfmt::Sprintf;

std::string NodeTypeString(uint8_t t) {
  switch (t) {
    case StateTrieNode:
      return "StateTrie";
    case AtomicTrieNode:
      return "AtomicTrie";
    default:
      return "Unknown";
  }
}

Result<Bytes> LeafsRequest::Handle(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                                   RequestHandler& handler) const {
  // NodeType is a raw byte from the wire, so values outside the enum can occur and need the
  // default branch.
  switch (NodeType) {
    case StateTrieNode:
      return handler.HandleStateTrieLeafsRequest(ctx, nodeID, requestID, *this);
    case AtomicTrieNode:
      return handler.HandleAtomicTrieLeafsRequest(ctx, nodeID, requestID, *this);
    default:
      log::Root().Debug("node type is not recognised, dropping request",
                        {"nodeID", nodeID.String(), "requestID", requestID, "nodeType", NodeTypeString(NodeType)});
      // Empty bytes without an error mark a dropped request, so an unknown trie type is not
      // reported as a failure.
      return Bytes{};
  }
}

std::string LeafsRequest::String() const {
  // The Limit field is printed under the label MaxCount.
  return Sprintf("LeafsRequest(Root=%s, Account=%s, Start=%s, End=%s, MaxCount=%d, NodeType=%s)", Root.Hex(),
                 Account.Hex(), common::Bytes2Hex(Start), common::Bytes2Hex(End), Limit, NodeTypeString(NodeType));
}

Result<Bytes> CodeRequest::Handle(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                                  RequestHandler& handler) const {
  return handler.HandleCodeRequest(ctx, nodeID, requestID, *this);
}

std::string CodeRequest::String() const {
  std::string list;
  for (size_t i = 0; i < Hashes.size(); ++i) {
    if (i) list += ", ";
    list += Hashes[i].Hex();
  }
  return Sprintf("CodeRequest(Hashes=%s)", list);
}

Result<Bytes> BlockRequest::Handle(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                                   RequestHandler& handler) const {
  return handler.HandleBlockRequest(ctx, nodeID, requestID, *this);
}

std::string BlockRequest::String() const {
  return Sprintf("BlockRequest(Hash=%s, Height=%d, Parents=%d)", Hash.Hex(), Height, Parents);
}

Error AtomicTxGossip::Handle(GossipHandler& handler, const ids::NodeID& nodeID) const {
  return handler.HandleAtomicTx(nodeID, *this);
}
std::string AtomicTxGossip::String() const { return Sprintf("AtomicTxGossip(Len=%d)", Tx.size()); }

Error EthTxsGossip::Handle(GossipHandler& handler, const ids::NodeID& nodeID) const {
  return handler.HandleEthTxs(nodeID, *this);
}
std::string EthTxsGossip::String() const { return Sprintf("EthTxsGossip(Len=%d)", Txs.size()); }

std::string SyncSummary::String() const {
  return Sprintf("SyncSummary(BlockHash=%s, BlockNumber=%d, BlockRoot=%s, AtomicRoot=%s)", BlockHash.Hex(),
                 BlockNumber, BlockRoot.Hex(), AtomicRoot.Hex());
}

Result<bool> SyncSummary::Accept(const Context&) const {
  // An empty std::function would throw when called, so its absence is returned as an error
  // instead.
  if (!acceptImpl) return Error::Text("accept implementation not specified for summary: " + String());
  // The callback gets a reference to this copy, not to the summary itself.
  SyncSummary copy = *this;
  return acceptImpl(copy);
}

namespace {
struct built {
  std::unique_ptr<codec::Manager> manager;
  Error err;
};

// The static local is initialized once, even when several threads make the first call together.
built& theCodec() {
  static built b = [] {
    built r;
    r.manager = std::make_unique<codec::Manager>(maxMessageSize);
    auto c = codec::linearcodec::NewDefault();
    utils::wrappers::Errs errs;
    // Elements of a braced list are evaluated left to right, so this order fixes the type ids:
    // AtomicTxGossip is 0, CodeResponse is 8. Reordering or inserting a type changes the wire
    // format.
    errs.Add({c->RegisterType<AtomicTxGossip>(), c->RegisterType<EthTxsGossip>(), c->RegisterType<SyncSummary>(),
              c->RegisterType<BlockRequest>(), c->RegisterType<BlockResponse>(), c->RegisterType<LeafsRequest>(),
              c->RegisterType<LeafsResponse>(), c->RegisterType<CodeRequest>(), c->RegisterType<CodeResponse>(),
              r.manager->RegisterCodec(Version, c)});
    // The manager exists even when registration fails, so Codec() still returns an object;
    // CodecInitError() tells whether it is complete.
    r.err = errs.Err;
    if (r.err) log::Root().Error("failed to build the sync message codec", {"err", r.err});
    return r;
  }();
  return b;
}
}  // namespace

codec::Manager& Codec() { return *theCodec().manager; }
Error CodecInitError() { return theCodec().err; }

Result<Bytes> RequestToBytes(codec::Manager& c, std::shared_ptr<const Request> req) {
  // The cast drops const without copying the request; both pointers share ownership. Marshalling
  // through the base pointer is what brings in the type id.
  std::shared_ptr<Request> held = std::const_pointer_cast<Request>(std::move(req));
  return c.Marshal(Version, held);
}

Result<std::shared_ptr<Request>> BytesToRequest(codec::Manager& c, std::span<const uint8_t> b) {
  // The static type of this pointer limits what decodes: a BlockResponse, id 4, is registered but
  // is not a Request, so it is refused.
  std::shared_ptr<Request> req;
  if (Error e = c.Unmarshal(b, &req)) return e;
  return req;
}

}  // namespace qc::vmengine::evmengine::evm::sync::message
