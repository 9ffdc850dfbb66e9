// Records of the account directory: the key information of an account
// (master key, validation key, representative, each optional, from a round
// on), its working shard with a recorded leave, the chains of both kept
// newest first in a directory entry, and the entry's leaf record at a round,
// whose hash is the entry's leaf in the directory trie.
//
// Written forms (binary codec, integers big-endian):
//   AccountDirKeyInfo    Round (4); presence byte + FlexPublicKey; presence
//                        byte + 33 bytes; presence byte + 24 bytes (at least 7)
//   AccountDirShardInfo  WorkingShard.Shard, WorkingShard.Round, DestShardP1,
//                        LeaveRound (16)
//   leaf record          addr (24), shard info (16), disableRound (4), key info
//
// The view of an entry at round r takes the newest blocks whose round is
// below r (compared as round <= r − 1, unsigned, so r = 0 takes the newest).
//
// Plain values; the chains are singly linked lists of shared blocks, so an
// entry is changed only through a copy (cloneEntry) that then replaces it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "ledger/store/tablefamily.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/keys/validationkey.h"

namespace qc::ledger::directory {

using types::Address;
using types::ByteReader;
using types::Digest;
using types::KeyAddress;
using types::RoundNum;
using types::ShardNum;
using types::ShortDigest;
using types::Writer;

inline constexpr uint64_t MinAccountDirKeyInfoSize = 7;
inline constexpr uint64_t AccountDirShardInfoSize = 16;

struct ShardRoundPair {
  ShardNum Shard = 0;
  RoundNum Round = 0;
  Error Write(Writer& w) const { return types::BinaryWrites(w, Shard, Round); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Shard, Round); }
  bool operator==(const ShardRoundPair&) const = default;
};

struct AddrDigestPair {
  Address Addr{};
  ShortDigest Hash{};
  bool operator==(const AddrDigestPair&) const = default;
};

struct AccountDirKeyInfo {
  RoundNum Round = 0;
  std::optional<types::FlexPublicKey> Pkey;
  std::optional<types::VPublicKey> Vpkey;
  std::optional<Address> Repr;

  bool IsEmpty() const { return !Pkey && !Vpkey && !Repr; }
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  bool operator==(const AccountDirKeyInfo&) const = default;
};

// Two absent records are equal, an absent one equals nothing else;
// otherwise rounds and every key (absent on both sides or equal).
bool AccountDirKeyInfoEqual(const AccountDirKeyInfo* a, const AccountDirKeyInfo* b);

struct AccountDirShardInfo {
  ShardRoundPair WorkingShard;
  ShardNum DestShardP1 = 0;
  RoundNum LeaveRound = 0;
  Error Write(Writer& w) const {
    return types::BinaryWrites(w, WorkingShard.Shard, WorkingShard.Round, DestShardP1, LeaveRound);
  }
  // Shard numbers are never negative (a destination is stored as shard + 1).
  Error Read(ByteReader& r) {
    if (Error e = types::BinaryReads(r, WorkingShard.Shard, WorkingShard.Round, DestShardP1, LeaveRound)) return e;
    if (WorkingShard.Shard < 0 || DestShardP1 < 0) return Error::Text("invalid shard in directory record");
    return {};
  }
  bool operator==(const AccountDirShardInfo&) const = default;
};

struct accountDirKeyBlock {
  AccountDirKeyInfo info;
  std::shared_ptr<accountDirKeyBlock> prev;
};

struct accountDirShardBlock {
  AccountDirShardInfo info;
  std::shared_ptr<accountDirShardBlock> prev;
};

struct accountDirectory {
  Address addr{};
  std::shared_ptr<accountDirKeyBlock> keyChain;
  std::shared_ptr<accountDirShardBlock> shardChain;
  RoundNum disableRound = 0;

  KeyAddress KeyAddr() const { return addr.GetKeyAddress(); }
};
using AccountDirectoryPtr = std::shared_ptr<accountDirectory>;

// An independent copy of the entry and its chains.
AccountDirectoryPtr cloneEntry(const accountDirectory& e);

// The newest blocks in force at round r (blocks of rounds below r).
const accountDirKeyBlock* keyBlockAt(const accountDirectory& e, RoundNum r);
const accountDirShardBlock* shardBlockAt(const accountDirectory& e, RoundNum r);

// The leaf record of an entry.
struct accountDirectorySnapshotInfo {
  Address addr{};
  AccountDirShardInfo shardInfo;
  AccountDirKeyInfo keyInfo;
  RoundNum disableRound = 0;
  Error Write(Writer& w) const;
  // BLAKE2b-256 of the written form; the blank digest and the error when
  // the write fails.
  std::pair<Digest, Error> calculateHash() const;
};

// The leaf record at r: none when the entry was disabled before r or has no
// key or no shard block in force at r.
std::optional<accountDirectorySnapshotInfo> getAccDirSnapshot(const accountDirectory& e, RoundNum r);
// Always a record: missing blocks give {0, 0} and an empty key record; the
// entry's current disable round.
accountDirectorySnapshotInfo getAccDirSnapshotForce(const accountDirectory& e, RoundNum r);

}  // namespace qc::ledger::directory
