// The parameter and answer forms of the account-chain transfer handlers
// (commands 65 to 69): the JSON form of a height chunk list, the text form
// of a transaction in a chain transfer (padded standard base64 of its
// written form) and the bounds every call is held to.
//
// Plain functions of values; no state, no node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nodeext/rpcquarn/rpclayer.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"
#include "util/chunklist/heightchunks.h"

namespace qc::node::rpc::rpcchain {

using nodeext::rpcquarn::RpcValue;

// Most heights one download answers, and most transactions one upload or
// proof request carries (its `Txs` and its `Count`).
inline constexpr int64_t kChainMaxTxsPerCall = 1000;
// Most ranges a given height chunk list may have.
inline constexpr size_t kChainMaxHeightRanges = 1000;

// The JSON form of a HeightChunks: a list of {"Bottom": n, "Top": n}, in
// the list's order.
RpcValue HeightChunksToValue(const util::chunklist::HeightChunks& chunks);
// Reads the JSON form. Absent, null or an object (the form of clients that
// have no ranges to give) is no range. Each range needs 0 <= Bottom <= Top
// within the 32-bit height range; ranges may come in any order and may
// overlap: the result is the sorted, merged list of the heights given. More
// than kChainMaxHeightRanges ranges are refused before any is read.
Result<util::chunklist::HeightChunks> HeightChunksFromValue(const RpcValue* v);

// Padded standard base64 of the transaction's written form.
Result<std::string> TxToBase64Text(const types::TxPtr& tx);
// A list of such texts, in order: absent or null is no transaction; more
// than kChainMaxTxsPerCall texts are refused before any is decoded; the
// first text that is not a text, not padded standard base64 or not a whole
// transaction ends the read with its error.
Result<std::vector<types::TxPtr>> TxsFromBase64List(const RpcValue* list);

}  // namespace qc::node::rpc::rpcchain
