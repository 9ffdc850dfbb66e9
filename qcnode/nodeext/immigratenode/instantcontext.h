// An instant node as the account importer drives it: a second, complete node
// running on a task of its own inside this process. The importer sees it only
// through this interface; the instant-node package implements it.
//
// Work crosses to the child's task only through `CallThread` (run on the
// child's next tick). `GetState`/`SetState` hold the driver's own state: the
// driver's step function uses them on the child's task and the importer's
// RPC functions on the parent's thread, so an implementation guards them
// with a lock (each call copies the value in or out whole).
#pragma once

#include <any>
#include <functional>
#include <memory>

namespace qc::node {
class Node;
}

namespace qc::nodeext::immigratenode {

class InstantContext {
 public:
  // The driver's step function: called once per tick on the child's task.
  using Proc = std::function<void(InstantContext&)>;

  virtual ~InstantContext() = default;
  // Queues `f` for the child's next tick and returns at once.
  virtual void CallThread(std::function<void()> f) = 0;
  // Asks the child to end at the end of the tick that first sees it.
  virtual void Close() = 0;
  // The current child node (after a restart, the new one); null before it
  // has been created.
  virtual node::Node* GetNode() = 0;
  virtual std::any GetState() = 0;
  virtual void SetState(std::any state) = 0;
  // Runs the child for its whole life on the caller's task; returns once the
  // node has ended. `proc` may be empty.
  virtual void StartNode(Proc proc) = 0;
};
using InstantContextPtr = std::shared_ptr<InstantContext>;

}  // namespace qc::nodeext::immigratenode
