/*
 * Maps C++ types to the numeric IDs that stand before interface values on the wire, and back.
 * PackPrefix writes the ID and MarshalHeld the body; on the way in, UnpackPrefix creates a fresh
 * object for the ID and UnmarshalHeld fills it. The lookups here take the lock in shared mode, so
 * they can run side by side.
 */
#include "vmengine/evmengine/evm/sync/codec/linearcodec/linearcodec.h"

namespace qc::vmengine::evmengine::evm::sync::codec::linearcodec {

using util::strfmt::Sprintf;

// The caller must hold lock_. Both maps have to agree, as at() throws for an ID that only
// typeToTypeID_ knows.
const Codec::entry* Codec::find(std::type_index t, uint32_t* id) {
  auto it = typeToTypeID_.find(t);
  if (it == typeToTypeID_.end()) return nullptr;
  if (id) *id = it->second;
  return &typeIDToType_.at(it->second);
}

Error Codec::PackPrefix(Packer& p, std::type_index t) {
  std::shared_lock lk(lock_);
  uint32_t id = 0;
  if (!find(t, &id)) return Error::Text(Sprintf("can't marshal unregistered type %q", std::string(t.name())));
  p.PackInt(id);
  return p.Err;
}

Result<std::shared_ptr<Polymorphic>> Codec::UnpackPrefix(Packer& p,
                                                         const std::function<bool(const Polymorphic&)>& implements,
                                                         const char* iface) {
  std::shared_lock lk(lock_);
  const uint32_t id = p.UnpackInt();
  if (p.Errored()) return reflectcodec::Wrap("couldn't unmarshal interface", p.Err);
  auto it = typeIDToType_.find(id);
  if (it == typeIDToType_.end()) return Error::Text(Sprintf("couldn't unmarshal interface: unknown type ID %d", id));
  auto v = it->second.make();
  // The check runs on the fresh object before any of its fields is read, so a type that does not
  // fit costs no decoding: a byteRec sent where a Shape is wanted ends here.
  if (!implements(*v)) {
    return Error::Text(
        Sprintf("couldn't unmarshal interface: %s does not implement interface %s", it->second.name, std::string(iface)));
  }
  return v;
}

Error Codec::MarshalHeld(const Polymorphic& v, Packer& p) {
  const entry* e;
  {
    std::shared_lock lk(lock_);
    // typeid gives the type of the object itself, so a square held as a Shape finds the entry of
    // square. The entry is used after the lock is released, so a registered entry must stay in
    // place.
    e = find(std::type_index(typeid(v)), nullptr);
  }
  if (!e) return Error::Text(Sprintf("can't marshal unregistered type %q", std::string(typeid(v).name())));
  return e->marshal(v, p);
}

Result<int> Codec::SizeHeld(const Polymorphic& v) {
  const entry* e;
  {
    std::shared_lock lk(lock_);
    e = find(std::type_index(typeid(v)), nullptr);
  }
  if (!e) return Error::Text(Sprintf("can't marshal unregistered type %q", std::string(typeid(v).name())));
  return e->size(v);
}

Error Codec::UnmarshalHeld(Polymorphic& v, Packer& p) {
  const entry* e;
  {
    std::shared_lock lk(lock_);
    e = find(std::type_index(typeid(v)), nullptr);
  }
  if (!e) return Error::Text("can't unmarshal unregistered type");
  return e->unmarshal(v, p);
}

std::shared_ptr<Codec> NewDefault() { return New(reflectcodec::DefaultMaxSliceLength); }
std::shared_ptr<Codec> New(uint32_t maxSliceLen) { return std::make_shared<Codec>(maxSliceLen); }

}  // namespace qc::vmengine::evmengine::evm::sync::codec::linearcodec
