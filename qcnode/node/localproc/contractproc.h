// The record of message 315 MSG_PROPAGATE_PREVIEW_VTX_LIST: the preview
// results of contract transactions that concern accounts of the local shard,
// broadcast to every node of the shard (the sender included).
//
// Written form (binary codec):
//   vmId (24), results: list count (7-bit groups), then each PreviewVtxList
//   (its Addr, 24 bytes, then its list of VmTxState). A read refuses a count
//   whose entries would not fit at 25 bytes each in what is left.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "network/message.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/tx/vmtxstate.h"

namespace qc::node::localproc {

// The smallest written PreviewVtxList: its address and an empty list count.
inline constexpr uint64_t PreviewVtxListWrittenMinSize = 24 + 1;

struct msgPropagatePreviewVtxList final : network::IMarshal {
  types::Address vmId{};  // not used by the receiver
  std::vector<std::shared_ptr<types::PreviewVtxList>> results;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

}  // namespace qc::node::localproc
