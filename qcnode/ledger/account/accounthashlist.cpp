/*
 * Writes and reads the flat account hash list and steps through it. Read mirrors Write, address
 * before digest, so a change of order in one must be made in both.
 */
#include "ledger/account/accounthashlist.h"

#include <span>

#include "util/codec/codec.h"

namespace qc::ledger::account {

namespace codec = util::codec;

bool ahIterator::Next() {
  if (pos + 1 >= static_cast<int64_t>(r->size())) return false;
  ++pos;
  return true;
}

Error AccountHashList::Write(types::Writer& w) const {
  if (Error e = codec::WriteCount7(w, list.size())) return e;
  for (const AccountHash& a : list) {
    if (Error e = w.Write(std::span<const uint8_t>(a.addr.data(), a.addr.size()))) return e;
    if (Error e = w.Write(std::span<const uint8_t>(a.hash.data(), a.hash.size()))) return e;
  }
  return {};
}

Error AccountHashList::Read(types::ByteReader& r) {
  uint64_t count = 0;
  if (Error e = codec::ReadCount7(r, count)) return e;
  // count > left / 56, not 56 * count > left: the product could wrap.
  if (count != 0)
    if (Error e = codec::CheckListCount(r, count, AccountHashSize)) return e;
  // With an equal count the old elements are overwritten in place, so after a failed read the list
  // may mix new and old ones.
  if (list.size() != count) list = std::vector<AccountHash>(static_cast<size_t>(count));
  for (AccountHash& a : list) {
    if (Error e = codec::ReadFull(r, std::span<uint8_t>(a.addr.data(), a.addr.size()))) return e;
    if (Error e = codec::ReadFull(r, std::span<uint8_t>(a.hash.data(), a.hash.size()))) return e;
  }
  return {};
}

}  // namespace qc::ledger::account
