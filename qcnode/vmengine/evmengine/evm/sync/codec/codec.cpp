/*
 * Holds the table from version to codec and the size bound, both behind one lock. The Marshal and
 * Size templates of the class read it through lookup, Unmarshal through header, which also checks
 * the length and reads the version from the first two bytes.
 */
#include "vmengine/evmengine/evm/sync/codec/codec.h"

namespace qc::vmengine::evmengine::evm::sync::codec {

const Error errUnknownVersion = Error::Text("unknown codec version");
const Error errDuplicatedVersion = Error::Text("duplicated codec version");
const Error errCantPackVersion = Error::Text("couldn't pack codec version");
const Error errCantUnpackVersion = Error::Text("couldn't unpack codec version");

Error Manager::RegisterCodec(uint16_t version, std::shared_ptr<Codec> c) {
  std::unique_lock lk(lock_);
  if (codecs_.count(version)) return errDuplicatedVersion;
  codecs_.emplace(version, std::move(c));
  return {};
}

void Manager::SetMaxSize(int64_t size) {
  std::unique_lock lk(lock_);
  maxSize_ = size;
}

std::shared_ptr<Codec> Manager::lookup(uint16_t version, int64_t* maxSize) {
  std::shared_lock lk(lock_);
  if (maxSize) *maxSize = maxSize_;
  auto it = codecs_.find(version);
  return it == codecs_.end() ? nullptr : it->second;
}

Error Manager::header(ByteView b, uint16_t* version, std::shared_ptr<Codec>* c, int64_t* maxSize) {
  std::shared_lock lk(lock_);
  *maxSize = maxSize_;
  // The bound is checked before any byte is read; exactly maxSize_ bytes still pass.
  if (static_cast<int64_t>(b.size()) > maxSize_) {
    return Error::Text(util::strfmt::Sprintf("byte array exceeds maximum length, %d", maxSize_));
  }
  if (b.size() < 2) return errCantUnpackVersion;
  *version = static_cast<uint16_t>(b[0] << 8 | b[1]);
  // An unknown version is no error here: c becomes null, so Unmarshal can still report the version
  // before it refuses.
  auto it = codecs_.find(*version);
  *c = it == codecs_.end() ? nullptr : it->second;
  return {};
}

std::shared_ptr<Manager> NewManager(int64_t maxSize) { return std::make_shared<Manager>(maxSize); }

}  // namespace qc::vmengine::evmengine::evm::sync::codec
