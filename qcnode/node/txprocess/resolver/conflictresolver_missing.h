// Records of the requests for missing account transactions (114 single,
// 115 batched), their answers, and the revive-account notice (116).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "node/txprocess/resolver/conflictinfomsg.h"

namespace qc::node::txprocess::resolver {

inline constexpr int MissingTxBatchSize = 16;

struct MsgRequestMissingAccountTx {
  Address Addr{};
  types::TxHeight Height = 0;
  Digest Hash{};

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

struct MsgReplyMissingAccountTx {
  TxPtr Tx;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// 600 bytes: the owner and 16 (height, link hash) slots; an empty slot
// holds height 0 and the zero digest.
struct MsgRequestMissingAccountTxs {
  Address Addr{};
  std::array<types::TxHeight, MissingTxBatchSize> Heights{};
  std::array<Digest, MissingTxBatchSize> Hashes{};

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// At most 16 transactions.
struct MsgReplyMissingAccountTxs {
  std::vector<TxPtr> Txs;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

struct MsgNotifyReviveAccount {
  Address Addr{};
  types::RoundNum Round = 0;
  std::shared_ptr<AccountRestorationInfo> RestoreInfo;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

}  // namespace qc::node::txprocess::resolver
