// The linked contract-state query (VM message 606) that an engine answers:
// a member asks whether this engine holds the chain of executed transactions
// between two marks (account, height, state hash). The engine answers it,
// also while catching up, but never sends it: its own catch-up fetches
// contract blocks instead.
//
// Request (binary codec, integers big-endian, arrays raw, 154 bytes),
// followed by the requester data of the fast track: sender's validation key
// (33), only-difference flag (1 byte, 0 or 1), goal address (24), goal
// height (i32), goal state hash (32), starting address (24), starting height
// (i32), starting state hash (32). Reply: one length-prefixed byte string,
// empty when the whole chain is held.
#pragma once

#include "network/message.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::engine {
class Context;
}  // namespace qc::vmengine::evmengine::engine

namespace qc::vmengine::evmengine::sync {

inline constexpr size_t msgRequestContractLinkedStateSize = 154;

struct msgRequestContractLinkedState final : network::IMarshal {
  types::VPublicKey senderVKey{};
  bool onlyDiff = false;
  types::Address addrGoal{};
  types::TxHeight heightGoal = 0;
  types::Digest hStateGoal{};
  types::Address addrFrom{};
  types::TxHeight heightFrom = 0;
  types::Digest hStateFrom{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

class VmEngineSyncContext;
// Installs the engine's contract-state step (SyncContractStateData) as sync
// element 2 of the context.
void bindContractStateSync(engine::Context& ct, VmEngineSyncContext& sc);

struct msgReplyContractLinkedState final : network::IMarshal {
  types::Bytes data;
  Error Marshal(types::Writer& w) const override { return types::BinaryWriteByteSlice(w, data); }
  Error Unmarshal(types::ByteReader& r) { return types::BinaryReadByteSlice(r, data); }
};

}  // namespace qc::vmengine::evmengine::sync
