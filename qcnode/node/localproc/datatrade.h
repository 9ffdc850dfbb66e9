// Data trades: an account buys an item of data it knows only by its request
// hash from the host of a node of its own shard. The negotiation: the
// requester's node queries its shard (314), a node that has the data replies
// with its proof and its host as trader, the requester has its client propose
// the provide-script transaction and answers with a request naming its
// height, and the trader records the data and reward for the accept-script
// transaction that transaction proposal makes later.
//
// Written forms (binary codec, integers big-endian, Currency in its own form):
//   query    tag (i32), shard (i32), requester (24), reqDataType (1),
//            reqHash (32), reward
//   reply    tag (i32), reqDataType (1), reqHash (32), proof (32), trader (24)
//   request  tag (i32), shard (i32), requester (24), reqDataType (1),
//            reqHash (32), reward, height (i32)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "network/datatrade.h"
#include "network/message.h"
#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/round.h"

namespace qc::node::localproc {

using network::CsDataType;

struct msgQueryDataTrade final : network::IMarshal {
  int32_t tag = 0;
  types::ShardNum shard = 0;
  types::Address requester{};
  CsDataType reqDataType = 0;
  types::Digest reqHash{};
  types::Currency reward;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReplyDataTrade final : network::IMarshal {
  int32_t tag = 0;
  CsDataType reqDataType = 0;
  types::Digest reqHash{};
  types::Digest proof{};
  types::Address trader{};

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgRequestDataTrade final : network::IMarshal {
  int32_t tag = 0;
  types::ShardNum shard = 0;
  types::Address requester{};
  CsDataType reqDataType = 0;
  types::Digest reqHash{};
  types::Currency reward;
  types::TxHeight height = 0;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// The provide and the accept script of a data type, compiled once per type
// under their lock and the same bytes on every call; none for a type other
// than the summary (15) or when compiling fails. Any thread.
std::pair<std::optional<types::Bytes>, std::optional<types::Bytes>> GenCoreScriptForDataTrade(CsDataType dt);

// The requester's callbacks.
// (trader, keyid of the trader's reply, args, provide, accept).
using FnOnDataTradeReply = std::function<Error(const types::Address& trader, const types::Digest& keyid,
                                               const std::vector<types::BinData>& args, const types::Bytes& provide,
                                               const types::Bytes& accept)>;
// Proposes the provide-script transaction: its height.
using FnProposeDataTrade =
    std::function<std::pair<types::TxHeight, Error>(const types::Address& trader, const std::vector<types::BinData>& args,
                                                    const types::Bytes& provide, const types::Bytes& accept)>;

}  // namespace qc::node::localproc
