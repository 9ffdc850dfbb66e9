/*
 * Decides locally whether a node should do a task by comparing small classes taken from the first
 * bytes of ids. IsSelectedForTaskByClass turns each class into a closeness level and accepts the
 * node if no peer's level is higher.
 */
#include "network/netsub/tns/tns.h"

namespace qc::network::netsub::tns {

int64_t calcClass(ByteView data, int64_t divider) {
  uint64_t v = 0;
  for (size_t i = 0; i < data.size() && i < 4; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  if (divider <= 0) return 0;
  return static_cast<int64_t>(v % static_cast<uint64_t>(divider));
}

// Halves all three until the classes agree, losing 300 per step. For t=5, c=13, d=32 they agree
// after four halvings, giving 28800 + b. As b is at most 255, it cannot outrank a closer match.
int16_t calcTaskQualifiedLevel(int64_t t, int64_t c, int64_t d, uint8_t b) {
  int level = maxTnsLevel;
  while (d > 0) {
    if (c == t) return static_cast<int16_t>(level < maxTnsLevel ? level + b : level);
    t /= 2;
    c /= 2;
    d /= 2;
    level -= tnsLevelMultiplier;
  }
  return 0;
}

int GetBaseClass(ByteView data) { return static_cast<int>(calcClass(data, maxDivder)); }

bool IsQualifiedForTask(ByteView task, ByteView own, int divider) {
  if (divider <= 0) return false;
  return calcClass(task, divider) == calcClass(own, divider);
}

int16_t getMemberMaxLevelByClass(const std::vector<int>& classes, uint8_t base, int64_t taskClass, int64_t divider) {
  int16_t best = 0;
  for (int bc : classes) {
    const int16_t l = calcTaskQualifiedLevel(taskClass, bc % divider, divider, static_cast<uint8_t>(base + bc));
    if (l > best) best = l;
    if (best >= maxTnsLevel) break;
  }
  return best;
}

bool IsSelectedForTaskByClass(ByteView task, int nodeBaseClass, const std::vector<int>& membersBaseClass,
                              const std::vector<int>& members2BaseClass, int divider) {
  if (task.empty() || divider <= 0) return false;
  const uint8_t base = task[0];
  const int64_t t = calcClass(task, divider);
  const int16_t nodeLevel =
      calcTaskQualifiedLevel(t, nodeBaseClass % divider, divider, static_cast<uint8_t>(base + nodeBaseClass));
  // An exact match is accepted whatever the peers' levels, so several nodes may be selected.
  if (nodeLevel == maxTnsLevel) return true;
  int16_t m = getMemberMaxLevelByClass(membersBaseClass, base, t, divider);
  if (m < maxTnsLevel && !members2BaseClass.empty())
    m = std::max(m, getMemberMaxLevelByClass(members2BaseClass, base, t, divider));
  if (m == maxTnsLevel) return false;
  // Ties select the node.
  return nodeLevel >= m;
}

}  // namespace qc::network::netsub::tns
