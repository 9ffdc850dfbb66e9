// Messages and queries addressed to an account: they go to the shard that
// works for the account, after the node has looked that shard up.
#pragma once

#include <functional>
#include <optional>

#include "network/protocol/protocoldef/querydest.h"
#include "types/core/address.h"

namespace qc::network::protocol {

using protocoldef::FnExpireReply;
using protocoldef::FnRecvReply;
using protocoldef::IResponse;
using protocoldef::ISendQRA;
using protocoldef::NewQuerySessionId;
using protocoldef::QueryDest;
using protocoldef::ResponsePtr;
using protocoldef::SendQRAPtr;
using network::Bitset;
using network::FnOnExpire;
using network::FnOnReturn;
using network::IMarshal;
using network::MsgType;
using network::NetFacade;
using network::PeerRef;
using network::ReplyKey;
using network::TicketID;
using network::WaitEvent;
using types::Address;
using types::ByteView;
using types::Bytes;
using types::RoundNum;
using types::ShardNum;

// Wait event of the account-addressed functions: the account's working
// shard could not be found.
inline constexpr int EQA_NoAccount = 0;

struct ShardRoundPair {
  ShardNum Shard = 0;
  RoundNum Round = 0;
};

using FnOnWorkingShard = std::function<Error(const ShardRoundPair* workingShard, bool verified, WaitEvent wev)>;
using FnOnWorkingShardExpire = std::function<void(WaitEvent wev)>;

// The node as the account-addressed functions see it.
class INodeM2A {
 public:
  virtual ~INodeM2A() = default;
  virtual ShardNum GetLocalShard() = 0;
  virtual NetFacade* GetNetFacade() = 0;
  virtual RoundNum GetRound() = 0;
  // May call onReturn before it returns; a null shard: not found.
  virtual Error RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                           FnOnWorkingShard onReturn, FnOnWorkingShardExpire onExpire) = 0;
};

// What a working-shard callback returns to refuse an answer it cannot use:
// the lookup does not end with that answer but waits for another one (the
// directory queries hand this error back to the facade, which then does not
// count the answer). Always the same value (Error::Same).
Error ErrUnverifiedWorkingShard();

// Broadcasts a one-way message in the shard that works for the account, once.
// It routes by what the node itself knows (its ledger and directory, and the
// directory cache, which keeps only proven entries) and by an answer of
// another node only when that answer is verified: an unverified one (a
// forged 302 answer looks the same as one without a proof) is refused and
// the notice waits for a proven answer; without one it is not sent and
// onExpire runs when the lookup expires.
Error NotifyToAccount(INodeM2A* n, const Address& addr, MsgType id, const IMarshal* msg,
                      std::function<void(WaitEvent)> onExpire);
// Sends a query to that shard (the local shard includes this node itself).
Error SendQueryToAccount(INodeM2A* n, const Address& addr, MsgType id, const IMarshal* msg, FnOnReturn onReturn,
                         FnOnExpire onExpire);
// As SendQueryToAccount; no address or an unknown account: the whole network.
Error SendQueryToAccountOrWorld(INodeM2A* n, const Address* addr, MsgType id, const IMarshal* msg,
                                FnOnReturn onReturn, FnOnExpire onExpire);

// A destination whose queries go to the shard that works for addr.
struct queryToAccount final : ISendQRA {
  INodeM2A* n = nullptr;
  Address addr{};
  queryToAccount(INodeM2A* n, const Address& a) : n(n), addr(a) {}
  Error SendAnswer(const ReplyKey& key, const IMarshal* msg) override;
  Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) override;
  Error SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) override;
  Error SkipReply(const ReplyKey& key, Error err) override;
};

}  // namespace qc::network::protocol
