#include "vmengine/evmengine/evm/core/vm/stack.h"

#include <memory>
#include <mutex>
#include <vector>

namespace qc::vmengine::evmengine::evm::core::vm {

namespace {

struct StackPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Stack>> free;
};

StackPool& stackPool() {
  static StackPool* p = new StackPool();  // lives to the end of the process
  return *p;
}

// Stacks kept for reuse; more than this are freed on return.
constexpr size_t kMaxPooled = 64;

}  // namespace

Stack* newstack() {
  auto& p = stackPool();
  {
    std::lock_guard<std::mutex> lk(p.mu);
    if (!p.free.empty()) {
      Stack* s = p.free.back().release();
      p.free.pop_back();
      return s;
    }
  }
  return new Stack();
}

void returnStack(Stack* s) {
  if (!s) return;
  s->reset();
  auto& p = stackPool();
  std::lock_guard<std::mutex> lk(p.mu);
  if (p.free.size() >= kMaxPooled) {
    delete s;
    return;
  }
  p.free.emplace_back(s);
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
