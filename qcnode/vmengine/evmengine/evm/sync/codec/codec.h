// The codec manager of the sync wire format: every message starts with a u16
// codec version, the manager maps versions to codecs and bounds the size of
// a whole message (version included). Lookups take the table lock shared,
// registration exclusively; encoding and decoding run on any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "vmengine/evmengine/evm/sync/codec/linearcodec/linearcodec.h"

namespace qc::vmengine::evmengine::evm::sync::codec {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Codec = linearcodec::Codec;

inline constexpr size_t initialSliceCap = 128;

extern const Error errUnknownVersion;      // "unknown codec version"
extern const Error errDuplicatedVersion;   // "duplicated codec version"
extern const Error errCantPackVersion;     // "couldn't pack codec version"
extern const Error errCantUnpackVersion;   // "couldn't unpack codec version"

class Manager {
 public:
  explicit Manager(int64_t maxSize) : maxSize_(maxSize) {}

  Error RegisterCodec(uint16_t version, std::shared_ptr<Codec> c);
  void SetMaxSize(int64_t size);

  // Encoded size of v with the two version bytes.
  template <class T>
  Result<int> Size(uint16_t version, const T& v) {
    auto c = lookup(version);
    if (!c) return errUnknownVersion;
    auto s = c->Size(v);
    if (!s.ok()) return s.error();
    return s.value() + 2;
  }

  // A fresh buffer: the version and the encoding of v.
  template <class T>
  Result<Bytes> Marshal(uint16_t version, const T& v) {
    int64_t maxSize = 0;
    auto c = lookup(version, &maxSize);
    if (!c) return errUnknownVersion;
    utils::wrappers::Packer p;
    p.MaxSize = maxSize;
    // One allocation of the final size (an encoding that would not fit fails below).
    auto size = c->Size(v);
    const int64_t want = size.ok() ? static_cast<int64_t>(size.value()) + 2 : static_cast<int64_t>(initialSliceCap);
    p.Bytes_.reserve(static_cast<size_t>(std::clamp<int64_t>(want, 2, maxSize)));
    p.PackShort(version);
    if (p.Errored()) return errCantPackVersion;
    if (Error e = c->MarshalInto(v, p)) return e;
    return std::move(p.Bytes_);
  }

  // Decodes b into *dest; *version (when given) receives the version read,
  // also when that version is unknown.
  template <class T>
  Error Unmarshal(ByteView b, T* dest, uint16_t* version = nullptr) {
    if (dest == nullptr) return codec::reflectcodec::errUnmarshalNil;
    int64_t maxSize = 0;
    std::shared_ptr<Codec> c;
    uint16_t v = 0;
    if (Error e = header(b, &v, &c, &maxSize)) return e;
    if (version) *version = v;
    if (!c) return errUnknownVersion;
    return c->Unmarshal(b.subspan(2), dest);
  }

 private:
  std::shared_ptr<Codec> lookup(uint16_t version, int64_t* maxSize = nullptr);
  Error header(ByteView b, uint16_t* version, std::shared_ptr<Codec>* c, int64_t* maxSize);

  std::shared_mutex lock_;
  int64_t maxSize_;
  std::map<uint16_t, std::shared_ptr<Codec>> codecs_;
};

std::shared_ptr<Manager> NewManager(int64_t maxSize);

}  // namespace qc::vmengine::evmengine::evm::sync::codec
