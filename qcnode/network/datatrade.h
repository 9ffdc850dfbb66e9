// Data-trade bookkeeping: three short-lived tables that tie the steps of a
// data trade together across messages and transactions.
//
// Query records (requester's node): a trader's answer, by the Key digest of
// its reply key, so that the requester's later request can answer it.
// Reply records (trader's node): the reward and data promised for a request
// transaction, by (height, requester). Receive records (requester's node):
// the expected delivery for a request transaction, by (height, requester,
// trader), with the callback that receives the data.
//
// A record is alive while the local time is at most its push time plus its
// table's lifetime. A full table sweeps its dead records before refusing a
// new one. Records are never changed once stored. One mutex guards all
// three tables; the receive callback runs without it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::network {

struct ReplyKey;

using CsDataType = uint8_t;

inline constexpr size_t DATATRADE_QUERY_INFO_LIMIT = 32;
inline constexpr int64_t DATATRADE_QUERY_INFO_CACHE_TIME = 2'000'000'000;
inline constexpr size_t DATATRADE_REPLY_INFO_LIMIT = 256;
inline constexpr int64_t DATATRADE_REPLY_INFO_CACHE_TIME = 240'000'000'000;
inline constexpr size_t DATATRADE_RECV_INFO_LIMIT = 256;
inline constexpr int64_t DATATRADE_RECV_INFO_CACHE_TIME = 540'000'000'000;

using FnOnRecvDataTrade = std::function<Error(const types::Digest& reqHash, const types::BinData& data)>;

using DataTradeReplyKey = std::array<uint8_t, 4 + types::AddressSize>;
using DataTradeRecvKey = std::array<uint8_t, 4 + 2 * types::AddressSize>;

Result<DataTradeReplyKey> makeDTReplyInfoKey(const types::Address& requester, types::TxHeight height);
Result<DataTradeRecvKey> makeDTRecvInfoKey(const types::Address& trader, const types::Address& requester,
                                           types::TxHeight height);

}  // namespace qc::network
