// Records of the account directory queries (messages 302 and 303) and the
// shard an observer address names.
//
// Written forms (binary codec, integers big-endian, an address as its 24 raw
// bytes):
//   msgRequestDirectory / msgRequestAccountExistence
//        addr (24), round (4)                                        (28)
//   msgReplyDirectory
//        addr (24), workingShardP1 (i32), workingShardRound (4),
//        keyInfo (at least 7), checkRound (4),
//        presence byte + MerkleProof                             (at least 44)
//   msgReplyAccountExistence
//        addr (24), exist (1)                                        (25)
#pragma once

#include <cstdint>
#include <optional>

#include "ledger/directory/directoryentry.h"
#include "network/msgids.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/assets/merkle.h"

namespace qc::node::localproc::dir {

QC_MSGS_LOCALDIR(QC_MSG_USING)  // the ids: network/msgids.h

inline constexpr int64_t MsgRequestDirectorySize = 28;
inline constexpr int64_t MinMsgReplyDirectorySize = 44;
inline constexpr int64_t MsgReplyAccountExistenceSize = 25;

// The shard written in an observer address: bytes 0 and 1, unsigned big-endian.
inline types::ShardNum ObserverShardOf(const types::Address& a) { return a.GetObserverShard(); }

struct msgRequestDirectory {
  types::Address addr{};
  types::RoundNum round = 0;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};
using msgRequestAccountExistence = msgRequestDirectory;

struct msgReplyDirectory {
  types::Address addr{};
  types::ShardNum workingShardP1 = 0;
  types::RoundNum workingShardRound = 0;
  ledger::directory::AccountDirKeyInfo keyInfo;
  types::RoundNum checkRound = 0;
  std::optional<types::MerkleProof> proof;

  // The working shard, none when workingShardP1 is 0.
  std::optional<ledger::directory::ShardRoundPair> WorkingShard() const;
  Error Write(types::Writer& w) const;
  // Refuses a record shorter than its minimum, a negative workingShardP1
  // and a presence byte other than 0 or 1.
  Error Read(types::ByteReader& r);
};

struct msgReplyAccountExistence {
  types::Address addr{};
  bool exist = false;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

}  // namespace qc::node::localproc::dir
