/*
 * Implements the shared parts of the engine seam: system type names, the address hash, the
 * process-wide RPC wake and the wire form of the per-account lists. TxList and VtxRecList both go
 * through one pair of templates, which handle counts, account order and addresses, while a small
 * lambda writes or reads each element. The wake is the only mutable state here and is guarded by a
 * mutex; the lists have no locking.
 */
#include "vmengine/vmengine.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "types/core/switches.h"

namespace qc::vmengine {

using types::BinaryReads;
using types::BinaryWrites;
using types::ByteReader;
using types::Writer;

// An empty string matches no name and gives false, so a caller that takes an empty type as the
// default must handle it first.
bool IsVmEngineSysType(std::string_view sysType) {
  for (const char* t : kVmEngineSysTypes)
    if (sysType == t) return true;
  return false;
}

std::string VmEngineSysTypeList() {
  std::string list;
  for (const char* t : kVmEngineSysTypes) list += (list.empty() ? "" : ", ") + std::string(t);
  return list;
}

size_t AddressHasher::operator()(const Address& a) const noexcept {
  // Addresses are random enough in their leading bytes; fold the whole value.
  uint64_t h = 1469598103934665603ULL;
  // Unsigned arithmetic wraps modulo 2^64, and multiplying after each xor makes a byte's position
  // count as well as its value.
  for (uint8_t b : a) h = (h ^ b) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

namespace {

std::mutex rpcWakeMu;
// Access the cell only with rpcWakeMu held. As a function-local static it is built on first use,
// so it does not depend on initialization order.
std::shared_ptr<const std::function<void()>>& rpcWakeCell() {
  static std::shared_ptr<const std::function<void()>> wake;
  return wake;
}

}  // namespace

void SetRpcCallWake(std::function<void()> wake) {
  // An empty function becomes a null pointer, which leaves WakeForRpcCall a single test for "no
  // wake".
  auto f = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lk(rpcWakeMu);
  rpcWakeCell() = std::move(f);
}

void WakeForRpcCall() {
  std::shared_ptr<const std::function<void()>> wake;
  {
    // Only the pointer is copied under the lock; the call comes after its release. The copy keeps
    // a wake alive while it runs even if SetRpcCallWake replaces it meanwhile, so an old wake may
    // still be running after the replacement.
    std::lock_guard lk(rpcWakeMu);
    wake = rpcWakeCell();
  }
  if (wake) (*wake)();
}

namespace {

// The pointers lead into the map and hold only until an entry is erased or the map is destroyed.
template <class E>
std::vector<const typename AccountListMap<E>::value_type*> vmeListEntries(const AccountListMap<E>& m, bool ordered) {
  std::vector<const typename AccountListMap<E>::value_type*> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(&kv);
  if (ordered || types::TF_DETERMINISTIC_RANDOM_FOR_TEST) {
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return types::AddrLess(a->first, b->first); });
  }
  return out;
}

Error vmeCountTooLarge(const char* what, size_t n) {
  return Error::Text(std::string("too many ") + what + " for a 16-bit count: " + std::to_string(n));
}

template <class E, class WriteElem>
Error vmeWriteAccountLists(Writer& w, const AccountListMap<E>& m, WriteElem writeElem) {
  // Checked before the cast: 65,536 accounts would otherwise be written as a count of 0.
  if (m.size() > 0xFFFF) return vmeCountTooLarge("accounts", m.size());
  if (Error err = BinaryWrites(w, static_cast<uint16_t>(m.size()))) return err;
  // Ascending accounts: the map's own order depends on how it was filled, so
  // a list read back would otherwise write other bytes than it was read from.
  for (const auto* kv : vmeListEntries(m, true)) {
    // By now the account count and perhaps earlier accounts are in w, so on an error the caller
    // must discard the output.
    if (kv->second.size() > 0xFFFF) return vmeCountTooLarge("entries", kv->second.size());
    if (Error err = BinaryWrites(w, kv->first, static_cast<uint16_t>(kv->second.size()))) return err;
    for (const auto& e : kv->second) {
      if (Error err = writeElem(w, e)) return err;
    }
  }
  return {};
}

template <class E, class ReadElem>
Error vmeReadAccountLists(ByteReader& r, AccountListMap<E>& m, uint64_t elemMinSize, ReadElem readElem) {
  uint16_t accounts = 0;
  if (Error err = BinaryReads(r, accounts)) return err;
  // An account takes at least 24 + 2 = 26 bytes, so a count of 3 needs 78 bytes left. A count that
  // cannot fit is refused before the loop starts.
  if (Error err = types::CheckListCount(r, accounts, AccountEntryMinSize)) return err;
  for (uint16_t i = 0; i < accounts; ++i) {
    Address addr{};
    uint16_t count = 0;
    if (Error err = BinaryReads(r, addr, count)) return err;
    // Comes before the reserve below, so that a count the input cannot hold does not drive the
    // allocation.
    if (Error err = types::CheckListCount(r, count, elemMinSize)) return err;
    std::vector<E> list;
    list.reserve(count);
    for (uint16_t j = 0; j < count; ++j) {
      E e;
      if (Error err = readElem(r, e)) return err;
      list.push_back(std::move(e));
    }
    // Assignment makes a repeated address keep its last list. The map is not cleared first, and
    // accounts stored before a later error remain in it.
    m[addr] = std::move(list);
  }
  return {};
}

}  // namespace

Error TxList::Enum(bool ordered, const EnumFn& fn) const {
  for (const auto* kv : vmeListEntries(Map, ordered)) {
    // fn receives references into Map and must not erase accounts while the enumeration runs.
    if (Error err = fn(kv->first, kv->second)) return err;
  }
  return {};
}

Error TxList::Write(Writer& w) const {
  return vmeWriteAccountLists(w, Map, [](Writer& ww, const types::TxPtr& tx) { return types::WriteTx(tx, ww); });
}

Error TxList::Read(ByteReader& r) {
  return vmeReadAccountLists(r, Map, TxWrittenMinSize, [](ByteReader& rr, types::TxPtr& tx) {
    auto [t, err] = types::ReadTx(rr);
    if (err) return err;
    // A read without error may still yield no transaction; refusing it keeps null pointers out of
    // lists that were read.
    if (!t) return Error::Text("invalid tx");
    tx = std::move(t);
    return Error{};
  });
}

Error VtxRecList::Write(Writer& w) const {
  return vmeWriteAccountLists(w, Map, [](Writer& ww, const std::shared_ptr<types::VtxRec>& rec) {
    if (!rec) return types::ErrNilValue("VtxRec");
    return rec->Write(ww);
  });
}

Error VtxRecList::Read(ByteReader& r) {
  return vmeReadAccountLists(r, Map, VtxRecMinSize, [](ByteReader& rr, std::shared_ptr<types::VtxRec>& rec) {
    auto v = std::make_shared<types::VtxRec>();
    if (Error err = v->Read(rr)) return err;
    rec = std::move(v);
    return Error{};
  });
}

}  // namespace qc::vmengine
