// Task node selection: every node decides by itself, without a message,
// whether it is among the nodes that should do a task named by a byte
// string. A node is selected when its class matches the task's class at
// least as closely as the class of any of its connected peers.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "types/core/codec.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::netsub::tns {

using types::ByteView;

inline constexpr int maxDivder = 32;
inline constexpr int16_t maxTnsLevel = 30000;
inline constexpr int16_t tnsLevelMultiplier = 300;

// The first four bytes (fewer when shorter) read little-endian, modulo divider.
int64_t calcClass(ByteView data, int64_t divider);
// Level of class c against task class t for divider d, with tie-breaker b.
int16_t calcTaskQualifiedLevel(int64_t t, int64_t c, int64_t d, uint8_t b);

// The class of data for divider 32 (0 .. 31).
int GetBaseClass(ByteView data);
// True exactly when divider > 0 and the task's class equals the own class.
bool IsQualifiedForTask(ByteView task, ByteView own, int divider);
// The highest level of the list (stops at maxTnsLevel).
int16_t getMemberMaxLevelByClass(const std::vector<int>& classes, uint8_t base, int64_t taskClass, int64_t divider);
// The selection rule. The task must not be empty and divider must be > 0.
bool IsSelectedForTaskByClass(ByteView task, int nodeBaseClass, const std::vector<int>& membersBaseClass,
                              const std::vector<int>& members2BaseClass, int divider);

class ILock {
 public:
  virtual ~ILock() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// "%.4x:%v:%v, peerLevel [" own id, class, level, then per peer
// "%.4x:%v:%v, ", the last ", " cut, "]\n".
template <class T>
std::string DbgGetMemberLevel(ByteView task, ByteView ownId, int nodeBaseClass, int divider, ILock* lock,
                              const std::vector<T>& peers, const std::vector<int>& peerClasses,
                              const std::function<types::Bytes(const T&)>& idOf) {
  if (task.empty() || divider <= 0) return {};
  const uint8_t base = task[0];
  const int64_t t = calcClass(task, divider);
  const int64_t nc = nodeBaseClass % divider;
  const int16_t nl = calcTaskQualifiedLevel(t, nc, divider, static_cast<uint8_t>(base + nodeBaseClass));
  std::string out = util::strfmt::Sprintf("%.4x:%v:%v, peerLevel [", ownId, nc, nl);
  if (lock) lock->Lock();
  for (size_t i = 0; i < peers.size() && i < peerClasses.size(); ++i) {
    const types::Bytes id = idOf(peers[i]);
    const int64_t pc = peerClasses[i] % divider;
    const uint8_t b = static_cast<uint8_t>(base + (id.empty() ? 0 : id[0]));
    out += util::strfmt::Sprintf("%.4x:%v:%v, ", id, pc, calcTaskQualifiedLevel(t, pc, divider, b));
  }
  if (lock) lock->Unlock();
  if (out.size() >= 2) out.resize(out.size() - 2);
  out += "]\n";
  return out;
}

}  // namespace qc::network::netsub::tns
