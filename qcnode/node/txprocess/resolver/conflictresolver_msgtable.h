// The resolver's message table: the ids 100 to 123, their names, the kind of
// handler the network facade keeps for each and its settings, and the
// resolver method that handles each. RegisterTxMsgTable registers the
// table in ascending id order, binding each id to its name first.
//
// Every handler is a method of ConflictResolver declared in the header of the
// file that builds it; a row without a handler binds its name only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "network/message.h"
#include "network/msgids.h"
#include "network/netfacade.h"
#include "node/txprocess/nodeview/inode.h"
#include "types/core/round.h"

namespace qc::node::txprocess::resolver {

class ConflictResolver;

enum class TxMsgKind : uint8_t { PeerMessage, Message, Query, PeerQuery, Survey };

// Handler forms, one per kind.
using TxPeerMessageFn = Error (ConflictResolver::*)(const network::PeerRef& peer, const network::MessagePtr& m,
                                                    types::NetworkTime arrival);
using TxMessageFn = Error (ConflictResolver::*)(const network::MessagePtr& m);
using TxQueryFn = Error (ConflictResolver::*)(const network::ReplyKey& key, const network::PeerRef& peer,
                                              types::ByteView payload);
using TxPrecheckFn = bool (ConflictResolver::*)(const network::Message& m, int offset,
                                                const network::PrecheckInfo& info);

struct TxMsgRow {
  network::MsgType Id = 0;
  const char* Name = "";  // the listed name of Id
  TxMsgKind Kind = TxMsgKind::Message;
  network::SuspendType Suspendable = 0;
  // Peer messages: receive once. Every other kind: call self.
  bool Flag = false;
  // Messages only; a row that follows the limited-mass-broadcast switch
  // reads it at registration.
  bool MassBroadcast = false;
  bool MassBroadcastBySwitch = false;
  // Queries, peer queries and surveys: how long a reply key lives.
  int64_t ExpiryNs = 0;
  TxPeerMessageFn OnPeerMessage = nullptr;
  TxMessageFn OnMessage = nullptr;
  TxQueryFn OnQuery = nullptr;
  TxPrecheckFn Precheck = nullptr;

  bool HasHandler() const { return OnPeerMessage || OnMessage || OnQuery; }
};

inline constexpr size_t TxMsgTableSize = 24;

// The table, ids 100 to 123 in ascending order.
const std::array<TxMsgRow, TxMsgTableSize>& TxMsgTable();

// Binds every id to its name and sets the handler of every row that has one
// on the facade, in ascending id order.
void RegisterTxMsgTable(ConflictResolver* cr, network::NetFacade* f);

// A resolver made with the node's services, every handler of the message
// table registered on the node's facade.
std::unique_ptr<ConflictResolver> InitConflictResolver(nodeview::INode* node);

}  // namespace qc::node::txprocess::resolver
