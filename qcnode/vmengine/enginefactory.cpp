/*
 * Keeps one process-wide engine factory behind a mutex; a later registration replaces the earlier
 * one.
 */
#include "vmengine/enginefactory.h"

#include <mutex>
#include <utility>

namespace qc::vmengine {

namespace {

struct vmeFactorySlot {
  std::mutex mu;
  VmEngineFactory factory;
};

vmeFactorySlot& theVmeFactory() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static vmeFactorySlot* s = new vmeFactorySlot();
  return *s;
}

}  // namespace

void RegisterVmEngineFactory(VmEngineFactory factory) {
  auto& s = theVmeFactory();
  std::lock_guard<std::mutex> lock(s.mu);
  s.factory = std::move(factory);
}

VmEngineFactory RegisteredVmEngineFactory() {
  auto& s = theVmeFactory();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.factory;
}

}  // namespace qc::vmengine
