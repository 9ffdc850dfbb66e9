/*
 * Resolves names directly in Num and numbers through a lazily built reverse map. That map is
 * immutable once stored, so copies of a table share it by pointer, and the lock covers only
 * reading or replacing the pointer, not the search.
 */
#include "network/netsub/prober/mapcmd/mapcmd.h"

#include <mutex>
#include <shared_mutex>

namespace qc::network::netsub::prober::mapcmd {

namespace {
// g_mtxInvMap: guards the reverse map of every table.
std::shared_mutex& invMapMutex() {
  // A function-local static is constructed on first use, so tables with static storage can use the
  // lock during program start.
  static std::shared_mutex m;
  return m;
}
}  // namespace

MapCmd::MapCmd(const MapCmd& o) : Num(o.Num) {
  std::shared_lock<std::shared_mutex> g(invMapMutex());
  inv_ = o.inv_;
}

MapCmd& MapCmd::operator=(const MapCmd& o) {
  if (this == &o) return *this;
  Num = o.Num;
  // The source pointer is fetched under the read lock and stored under the write lock in turn;
  // holding both at once would deadlock on this mutex.
  std::shared_ptr<const InvMap> inv;
  {
    std::shared_lock<std::shared_mutex> g(invMapMutex());
    inv = o.inv_;
  }
  std::unique_lock<std::shared_mutex> g(invMapMutex());
  inv_ = std::move(inv);
  return *this;
}

uint16_t MapCmd::Number(std::string_view name) const {
  auto it = Num.find(std::string(name));
  return it == Num.end() ? 0 : it->second;
}

std::string MapCmd::String(uint16_t number) const {
  std::shared_ptr<const InvMap> inv;
  {
    std::shared_lock<std::shared_mutex> g(invMapMutex());
    inv = inv_;
  }
  if (!inv) {
    auto built = std::make_shared<InvMap>();
    // emplace does not overwrite, so the first name met for a shared number stays.
    for (const auto& [name, num] : Num) built->emplace(num, name);
    std::unique_lock<std::shared_mutex> g(invMapMutex());
    inv_ = built;  // two tasks that both built one store equal maps; the later stays
    inv = std::move(built);
  }
  auto it = inv->find(number);
  return it == inv->end() ? std::string() : it->second;
}

}  // namespace qc::network::netsub::prober::mapcmd
