// The storage key layouts of the ledger's address-keyed tables: a prefix byte
// followed by an address (25 bytes), and the listers that read a table's keys
// back as addresses (24-byte keys), key addresses (20-byte keys) or addresses
// behind one prefix byte. Keys of other lengths are passed over; a table
// without a store lists nothing and leaves the list as it was.
#pragma once

#include <cstdint>
#include <vector>

#include "types/core/address.h"
#include "util/cerrors/error.h"
#include "util/storage/storage.h"

namespace qc::ledger::store {

// The 25-byte key of a prefix byte followed by the address.
util::storage::Bytes MakeIdAddrKey(uint8_t id, const types::Address& addr);

// The 24-byte keys as addresses, in key order.
Error GetAddrKeys(const util::storage::BaseStorage& st, std::vector<types::Address>& keys);
// The 20-byte keys as key addresses, in key order.
Error GetKeyAddrKeys(const util::storage::BaseStorage& st, std::vector<types::KeyAddress>& keys);
// The 25-byte keys whose first byte is id, each as the address after the id
// byte, in key order.
Error GetIdAddrKeys(const util::storage::BaseStorage& st, uint8_t id, std::vector<types::Address>& keys);

}  // namespace qc::ledger::store
