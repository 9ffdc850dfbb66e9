/*
 * Adapts snapshot iterators to the ethdb key/value interface by copying the current entry's hash
 * and value into buffers the wrapper owns. Key and Value return views of those buffers, so a view
 * must not be used after the following Next.
 */
#include "vmengine/evmengine/evm/sync/syncutils/iterators.h"

namespace qc::vmengine::evmengine::evm::sync::syncutils {

bool AccountIterator::Next() {
  if (err_) return false;
  if (!it_->Next()) {
    val_.clear();
    key_.clear();
    return false;
  }
  auto slim = it_->Account();
  auto full = core::state::snapshot::FullAccountRLP(slim ? ByteView(*slim) : ByteView());
  if (!full.ok()) {
    // The stored error is sticky: later Next calls return false at once, and Key and Value give
    // empty views, so a stale key_ is not seen.
    err_ = full.error();
    val_.clear();
    return false;
  }
  val_ = std::move(full.value());
  const auto h = it_->Hash();
  key_.assign(h.begin(), h.end());
  return true;
}

ByteView AccountIterator::Key() {
  if (err_) return {};
  return key_;
}

ByteView AccountIterator::Value() {
  if (err_) return {};
  return val_;
}

qc::Error AccountIterator::Error() {
  if (err_) return err_;
  return it_->Error();
}

bool StorageIterator::Next() {
  if (!it_->Next()) {
    key_.clear();
    val_.clear();
    return false;
  }
  const auto h = it_->Hash();
  key_.assign(h.begin(), h.end());
  auto slot = it_->Slot();
  val_ = slot ? *slot : Bytes{};
  return true;
}

}  // namespace qc::vmengine::evmengine::evm::sync::syncutils
