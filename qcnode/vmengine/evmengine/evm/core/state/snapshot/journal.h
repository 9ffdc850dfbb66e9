// The records of the snapshot journal: the generator's progress (its own
// database entry) and, per diff layer, the destructed accounts, the account
// blobs and the storage slots, each an RLP list. Plain values.
#pragma once

#include <cstdint>
#include <vector>

#include "vmengine/evmengine/evm/core/state/snapshot/account.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

struct journalGenerator {
  bool Wiping = false;
  bool Done = false;
  Bytes Marker;
  uint64_t Accounts = 0;
  uint64_t Slots = 0;
  uint64_t Storage = 0;
  static constexpr const char* kRlpName = "snapshot.journalGenerator";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Wiping", &journalGenerator::Wiping), rlp::F("Done", &journalGenerator::Done),
                           rlp::F("Marker", &journalGenerator::Marker), rlp::F("Accounts", &journalGenerator::Accounts),
                           rlp::F("Slots", &journalGenerator::Slots), rlp::F("Storage", &journalGenerator::Storage));
  }
};

struct journalDestruct {
  Hash Hash_{};
  static constexpr const char* kRlpName = "snapshot.journalDestruct";
  static auto RlpFields() { return std::make_tuple(rlp::F("Hash", &journalDestruct::Hash_)); }
};

struct journalAccount {
  Hash Hash_{};
  Bytes Blob;
  static constexpr const char* kRlpName = "snapshot.journalAccount";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Hash", &journalAccount::Hash_), rlp::F("Blob", &journalAccount::Blob));
  }
};

struct journalStorage {
  Hash Hash_{};
  std::vector<Hash> Keys;
  std::vector<Bytes> Vals;
  static constexpr const char* kRlpName = "snapshot.journalStorage";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Hash", &journalStorage::Hash_), rlp::F("Keys", &journalStorage::Keys),
                           rlp::F("Vals", &journalStorage::Vals));
  }
};

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
