// Fuzzes the snapshot's readers of stored bytes (the first byte picks): the
// account entry in its slim and full encodings (FullAccount, FullAccountRLP,
// decodeAccount) and the journal's records (generator progress, destructed
// accounts, account blobs, storage slots, and their lists as a diff layer
// writes them). No crash; whatever decodes encodes and decodes back to the
// same bytes; the full form of an account is the full form of its slim form.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/evm/core/state/snapshot/journal.h"
#include "vmengine/evmengine/evm/core/state/snapshot/snapshot.h"

using namespace qc::vmengine::evmengine::evm;
using namespace qc::vmengine::evmengine::evm::core::state::snapshot;

namespace {

template <class T>
void stable(ByteView in) {
  T v;
  if (rlp::DecodeBytes(in, &v)) return;
  auto once = rlp::EncodeToBytes(v);
  if (!once.ok()) return;
  T again;
  if (rlp::DecodeBytes(*once, &again)) std::abort();
  auto twice = rlp::EncodeToBytes(again);
  if (!twice.ok() || *twice != *once) std::abort();
}

void account(ByteView in) {
  auto slim = decodeAccount(Bytes(in.begin(), in.end()));
  if (in.empty()) {  // an empty entry is no account
    if (!slim.ok() || slim->has_value()) std::abort();
    return;
  }
  auto full = FullAccount(in);
  if (slim.ok() != full.ok() || (slim.ok() && !slim->has_value())) std::abort();
  if (!full.ok()) return;
  auto fullRLP = FullAccountRLP(in);
  if (!fullRLP.ok()) return;  // e.g. a negative balance cannot be written
  // The full form decodes to itself.
  auto back = FullAccount(*fullRLP);
  if (!back.ok()) std::abort();
  auto again = rlp::EncodeToBytes(*back);
  if (!again.ok() || *again != *fullRLP) std::abort();
  // Slim, then full again: the same full form.
  if (full->Root.size() != 32) return;  // SlimAccountRLP takes a 32-byte root
  Bytes slimRLP = SlimAccountRLP(full->Nonce, full->Balance, common::BytesToHash(full->Root), full->CodeHash);
  auto viaSlim = FullAccountRLP(slimRLP);
  if (!viaSlim.ok() || *viaSlim != *fullRLP) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: account(in); break;
    case 1: stable<journalGenerator>(in); break;
    case 2: stable<journalDestruct>(in); break;
    case 3: stable<journalAccount>(in); break;
    case 4: stable<journalStorage>(in); break;
    case 5: stable<std::vector<journalDestruct>>(in); break;
    case 6: stable<std::vector<journalAccount>>(in); break;
    default: stable<std::vector<journalStorage>>(in); break;
  }
  return 0;
}
