/*
 * Holds the process's one link factory behind a mutex; a later set replaces it, and making a link
 * uses whichever is current.
 */
#include "run/qcnode_tn/qcnode/runner/managerlink.h"

#include <mutex>

namespace qc::run::qcnode_tn::qcnode::runner {

namespace {
struct linkFactoryCell {
  std::mutex mu;
  ManagerLinkFactory make;
};
// Built on first use, so other files' static initializers may already call it.
linkFactoryCell& linkFactory() {
  static linkFactoryCell c;
  return c;
}
}  // namespace

void SetManagerLinkFactory(ManagerLinkFactory f) {
  std::lock_guard lk(linkFactory().mu);
  linkFactory().make = std::move(f);
}

std::unique_ptr<INodeManagerLink> NewManagerLink(const ManagerAddress& where) {
  ManagerLinkFactory make;
  {
    // Only the copy is made under the lock: a factory that itself sets a new one would otherwise
    // deadlock.
    std::lock_guard lk(linkFactory().mu);
    make = linkFactory().make;
  }
  return make ? make(where) : nullptr;
}

}  // namespace qc::run::qcnode_tn::qcnode::runner
