// Where a query goes and how the next step of an exchange is sent back.
//
// ISendQRA names a destination: QueryDest sends over a ticket, to a shard
// set or to the whole network; other destinations (the shard that works for
// an account, the VM engine's) implement the same four operations. IResponse
// is the handle through which the code that received one step of an
// exchange sends the next one.
//
// Records handed to a send are written before the call returns; the caller
// keeps ownership.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "network/netfacade.h"

namespace qc::network::protocol::protocoldef {

using network::Bitset;
using network::FnOnExpire;
using network::FnOnReturn;
using network::IMarshal;
using network::MsgType;
using network::NetFacade;
using network::ReplyKey;
using network::TicketID;
using network::WaitEvent;
using types::ByteView;

class ISendQRA {
 public:
  virtual ~ISendQRA() = default;
  virtual Error SendAnswer(const ReplyKey& key, const IMarshal* msg) = 0;
  virtual Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) = 0;
  virtual Error SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) = 0;
  virtual Error SkipReply(const ReplyKey& key, Error err) = 0;
};
using SendQRAPtr = std::shared_ptr<ISendQRA>;

class IResponse;
using ResponsePtr = std::shared_ptr<IResponse>;
// One step of an exchange arrived: its query id, payload and the handle for
// the next step.
using FnRecvReply = std::function<Error(int64_t qid, ByteView data, WaitEvent wev, const ResponsePtr& resp)>;
// A step sent through SendResponse expired after count replies.
using FnExpireReply = std::function<void(int64_t qid, int count, WaitEvent wev)>;

class IResponse {
 public:
  virtual ~IResponse() = default;
  virtual Error SendResponse(Error err, const IMarshal* msg, FnRecvReply onReturn, FnExpireReply onExpire) = 0;
};

// The standard destination. Only Net set: the whole network.
struct QueryDest final : ISendQRA {
  NetFacade* Net = nullptr;
  std::optional<TicketID> Ticket;
  std::optional<Bitset> ShardSet;

  QueryDest() = default;
  explicit QueryDest(NetFacade* net) : Net(net) {}

  Error SendAnswer(const ReplyKey& key, const IMarshal* msg) override;
  Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) override;
  Error SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) override;
  Error SkipReply(const ReplyKey& key, Error err) override;
};

// The process-wide query id counter.
inline std::atomic<int64_t> g_qid{0};

// The next query id; never 0 (the counter that wraps to 0 goes on at 1).
int64_t NewQuerySessionId();

}  // namespace qc::network::protocol::protocoldef
