// The type-id layer of the sync codec: every type that may be held through
// an interface is registered once, and its id (registration order from 0) is
// written as a u32 before the held value. The tables live under a
// reader-writer lock: registration takes it exclusively, encoding and
// decoding shared, so any number of threads may encode and decode at once.
//
// Registered types derive from reflectcodec::Polymorphic and name themselves
// with a static kTypeName (the name used in error texts).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "vmengine/evmengine/evm/sync/codec/reflectcodec/reflectcodec.h"

namespace qc::vmengine::evmengine::evm::sync::codec::linearcodec {

using reflectcodec::ByteView;
using reflectcodec::Packer;
using reflectcodec::Polymorphic;

inline constexpr const char* DefaultTagName = "serialize";

class Codec final : public reflectcodec::TypeCodec {
 public:
  explicit Codec(uint32_t maxSliceLen) : gc_(this, maxSliceLen) {}

  // Gives T the next id; "type %v has already been registered" when it has one.
  template <class T>
    requires std::derived_from<T, Polymorphic> && std::default_initializable<T>
  Error RegisterType() {
    std::unique_lock lk(lock_);
    const std::type_index ti(typeid(T));
    if (typeToTypeID_.count(ti)) {
      return Error::Text(util::strfmt::Sprintf("type %v has already been registered", std::string(T::kTypeName)));
    }
    entry e{ti, T::kTypeName, [] { return std::shared_ptr<Polymorphic>(std::make_shared<T>()); },
            [this](const Polymorphic& v, Packer& p) { return gc_.marshal(static_cast<const T&>(v), p, maxLen()); },
            [this](const Polymorphic& v) -> Result<int> { return gc_.Size(static_cast<const T&>(v)); },
            [this](Polymorphic& v, Packer& p) { return gc_.unmarshal(p, static_cast<T&>(v), maxLen()); }};
    typeIDToType_.emplace(nextTypeID_, std::move(e));
    typeToTypeID_.emplace(ti, nextTypeID_);
    ++nextTypeID_;
    return {};
  }
  void SkipRegistrations(uint32_t n) {
    std::unique_lock lk(lock_);
    nextTypeID_ += n;
  }

  template <class T>
  Error MarshalInto(const T& v, Packer& p) const {
    return gc_.MarshalInto(v, p);
  }
  template <class T>
  Result<int> Size(const T& v) const {
    return gc_.Size(v);
  }
  template <class T>
  Error Unmarshal(ByteView b, T* dest) const {
    return gc_.Unmarshal(b, dest);
  }

  Error PackPrefix(Packer& p, std::type_index t) override;
  int PrefixSize(std::type_index) override { return 4; }
  Result<std::shared_ptr<Polymorphic>> UnpackPrefix(Packer& p,
                                                    const std::function<bool(const Polymorphic&)>& implements,
                                                    const char* iface) override;
  Error MarshalHeld(const Polymorphic& v, Packer& p) override;
  Result<int> SizeHeld(const Polymorphic& v) override;
  Error UnmarshalHeld(Polymorphic& v, Packer& p) override;

 private:
  struct entry {
    std::type_index type;
    std::string name;
    std::function<std::shared_ptr<Polymorphic>()> make;
    std::function<Error(const Polymorphic&, Packer&)> marshal;
    std::function<Result<int>(const Polymorphic&)> size;
    std::function<Error(Polymorphic&, Packer&)> unmarshal;
  };
  uint32_t maxLen() const { return reflectcodec::DefaultMaxSliceLength; }
  // The entry of a held value's type, or none (under the shared lock).
  const entry* find(std::type_index t, uint32_t* id);

  std::shared_mutex lock_;
  uint32_t nextTypeID_ = 0;
  std::map<uint32_t, entry> typeIDToType_;
  std::unordered_map<std::type_index, uint32_t> typeToTypeID_;
  reflectcodec::genericCodec gc_;
};

// A codec with the list limit 262144.
std::shared_ptr<Codec> NewDefault();
std::shared_ptr<Codec> New(uint32_t maxSliceLen);

}  // namespace qc::vmengine::evmengine::evm::sync::codec::linearcodec
