// The extension procs a node's host program drives beside the node.
//
// An extension proc is made and initialised on the host's thread after the
// node is created, receives the host account's key record once the account
// exists, is updated once per main-loop pass under the main mutex (false asks
// the host to end the node) and is closed at shutdown. Header only: an
// extension package implements it without linking its host.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "util/cerrors/error.h"
#include "types/keystore/keystore.h"

namespace qc::node {

class Node;

class ExtMainProc {
 public:
  virtual ~ExtMainProc() = default;
  virtual void Close() = 0;
  virtual Error Init(Node* node, bool genesis, std::mutex* mainMutex) = 0;
  // The host account's key record: its address, master and node keys and
  // the master key's bind of the node key (Err set when that signing failed).
  virtual void SetAccountKeystore(const types::keystore::AccountInfo& host) = 0;
  virtual void SetBalanceCharger(const std::string& url) = 0;
  virtual bool Update() = 0;
};
using ExtMainProcPtr = std::shared_ptr<ExtMainProc>;

}  // namespace qc::node
