// The publish loop and the block queues of both directions.
#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxlog/pxlog.h"
#include "network/peerxnet/pxnet/cnode.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace plog = netsub::prober::utils;
using netsub::datatrain::DataSliceClass;

}  // namespace

// Appends the block, if there is one, to the list and then refills the ready channel from the
// list's head until the channel is full or the list is empty. Without a block it only refills,
// which is how consumers pull the backlog forward. Passing warnLen only prints a warning; the
// block has been pushed by then.
template <class Q, class T>
void CNode::handOver(BlockQue<T>& list, Q& ready, std::optional<T> b, size_t warnLen, const char* warn) {
  if (b) {
    const size_t n = list.Push(std::move(*b));
    if (n > warnLen)
      plog::PrintAfterTime(plog::DEBUG_PRINT_FLAGS::ON, "", 10.0, qc::util::clog::FormatAt(warn), id_);
  }
  // One mover at a time keeps the blocks in the order they were queued.
  std::lock_guard g(list.MoveMu());
  // Room is checked before the pop because a popped block is not put back into the list.
  while (ready.Len() < ready.Cap()) {
    std::optional<T> next = list.Pop();
    if (!next) return;
    if (!ready.TrySend(std::move(*next))) return;  // closed (or filled by another producer)
  }
}

Error CNode::SendBlock(std::optional<PublishBlock> b) {
  handOver(PublishQ, PublishC, std::move(b), pxenv::MAX_PBQUE, "%.4x PublishQ is full !!\n");
  return {};
}

Error CNode::SendImmBlock(std::optional<PublishBlock> b) {
  handOver(PublishImmQ, PublishImmC, std::move(b), pxenv::MAX_IMMPBQUE, "%.4x PublishImmQ is full !!\n");
  return {};
}

void CNode::ReceiveBlock(std::optional<ReceivedBlock> b) {
  handOver(ReceiveQ, ReceiveC, std::move(b), pxenv::MAX_RBQUE, "error:%.4x ReceiveQ is full !!\n");
}

void CNode::ReceiveImmBlock(std::optional<ReceivedBlock> b) {
  handOver(ReceiveImmQ, ReceiveImmC, std::move(b), pxenv::MAX_IMMRBQUE, "%.4x error:ReceiveImmQ is full !!\n");
}

void CNode::FlushQueues() {
  (void)SendBlock(std::nullopt);
  (void)SendImmBlock(std::nullopt);
  ReceiveBlock(std::nullopt);
  ReceiveImmBlock(std::nullopt);
}

// Waits for the next block of the chosen queue. When the queue yields none the result is false and
// out is left as it was.
bool CNode::WaitReceive(bool imm, ReceivedBlock& out) {
  util::Chan<ReceivedBlock>& q = imm ? ReceiveImmC : ReceiveC;
  std::optional<ReceivedBlock> b = q.Recv();
  if (!b) return false;
  out = std::move(*b);
  // Room was made: move what waits behind (the tail of a burst moves with
  // the consumer, not only with the next producer).
  if (imm) {
    ReceiveImmBlock(std::nullopt);
  } else {
    ReceiveBlock(std::nullopt);
  }
  return true;
}

// An empty Includeid means the current QC peers, and Excludeid applies to either choice: with
// peers A, B and C and B excluded, A and C are tried. Targets the prober does not know are
// skipped, and send results are ignored so that one failing peer does not keep the block from the
// rest.
void CNode::sendPublishedBlock(pxenv::CMD_TYPE cmd, const PublishBlock& b) {
  const std::vector<NodeID> targets = b.Includeid.empty() ? GetQcPeers() : b.Includeid;
  auto pr = GetProber();
  if (!pr || !b.Data) return;
  for (const NodeID& t : targets) {
    if (std::find(b.Excludeid.begin(), b.Excludeid.end(), t) != b.Excludeid.end()) continue;
    auto [p, found] = pr->FindById(t);
    if (!found) continue;
    // Built anew for each target because the send takes the message over by move.
    msgx::Msg m;
    m.Type = cmd;
    m.Content = DataSliceClass::EncodeMessageToNet(*b.Data);
    (void)sendToPeerOrThroughRelay(&p, std::move(m), pxenv::RUNMODE_TASK);
  }
}

void CNode::cnodeReceiveBlock(const NodeID& sender, bool imm, const TicketID& tid, std::vector<Chunk> data) {
  ReceivedBlock b;
  b.ID = sender;
  b.TicketID = tid;
  b.Data = std::move(data);
  if (plog::DEBUG.load())
    pxlog::AddHistory(id_.ToHex(), qc::util::strfmt::Sprintf("msg: \u2190 id:%.4x", sender));
  if (imm) {
    ReceiveImmBlock(std::move(b));
  } else {
    ReceiveBlock(std::move(b));
  }
}

void CNode::senderLoop(util::Chan<PublishBlock>& q, pxenv::CMD_TYPE cmd) {
  while (isPublishLoop_.load() && nConnected_.load() == 1) {
    bool timedOut = false;
    // The time limit makes an idle sender recheck the loop conditions about every 100 ms, so it
    // notices a cleared flag or a changed connection state without a new block.
    std::optional<PublishBlock> b = q.RecvFor(std::chrono::milliseconds(100), timedOut);
    if (!b) {
      if (!timedOut) return;  // closed
      // A burst's tail waits in the list queue until a hand-over moves it;
      // the sender moves it itself when its ready queue ran dry.
      if (&q == &PublishC) {
        (void)SendBlock(std::nullopt);
      } else {
        (void)SendImmBlock(std::nullopt);
      }
      continue;
    }
    sendPublishedBlock(cmd, *b);
    if (&q == &PublishC) {
      (void)SendBlock(std::nullopt);
    } else {
      (void)SendImmBlock(std::nullopt);
    }
  }
}

bool CNode::StartPublishLoop(const Peers& peers) {
  if (!IsPrepared() || isPublishLoop_.load()) return false;
  bool expected = false;
  // The flag stays set until PublishLoop returns, so overlapping calls start one task at most.
  // True means that a task was requested; the loop may still return early.
  if (!publishLoopStarting_.compare_exchange_strong(expected, true)) return false;
  // The peers are captured by copy because the task can outlive the caller's list.
  startTask("PublishLoop", [this, peers] {
    PublishLoop(peers);
    publishLoopStarting_.store(false);
  });
  return true;
}

// Sends from both publish queues in the calling thread and one helper thread, and returns when the
// node is no longer connected, the loop flag is cleared or the ordinary queue is closed. With no
// peers it only starts a boot node attempt and returns, so sending needs another call with peers.
void CNode::PublishLoop(const Peers& peers) {
  plog::Print(plog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : PublishLoop called\n", id_);
  if (!IsPrepared()) return;  // stopped: its queues are closed
  if (peers.empty()) {
    if (phase_) startTask("PublishLoop.TryConnectBootNode", [this] { (void)phase_->TryConnectBootNode(*this, false); });
    plog::Print(plog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : PublishLoop early return (len(peers) == 0)\n", id_);
    return;
  }
  std::lock_guard single(singleLoopMu_);
  // Checked again because the wait for the mutex can last as long as another caller's whole loop.
  if (!IsPrepared()) return;
  if (CanNodeMonitor() == pxenv::WATCHER_ON)
    if (PeerListReport report = peerListReport_.load()) report(*this, peers);
  if (nConnected_.load() != 1) {
    // Only a state of 0 is raised to 1, and the call that makes the change announces the node's
    // id. Any other state is left alone and ends the call below.
    int32_t zero = 0;
    if (nConnected_.compare_exchange_strong(zero, 1)) (void)ConnectedMyIdC.TrySend(id_);
  }
  if (nConnected_.load() != 1) return;
  // Set before either sender starts, as senderLoop tests it first and would return at once.
  isPublishLoop_.store(true);
  if (phase_) startTask("PublishLoop.Maintenance", [this] { phase_->Run(*this); });
  // Immediate blocks get their own thread so that they need not wait behind ordinary blocks being
  // sent.
  std::thread imm([this] {
    taskstat::ComplexKey key = taskstat::Inc(*this, "PublishLoop.ImmSender");
    senderLoop(PublishImmC, pxenv::CMD_IMM_BLOCK);
    key.Dec();
  });
  senderLoop(PublishC, pxenv::CMD_BLOCK);
  // Cleared before the join: if only the ordinary queue was closed, the other sender would
  // otherwise keep running and the join would not return.
  isPublishLoop_.store(false);
  imm.join();
  plog::Print(plog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : End of PublishLoop\n", id_);
  if (phase_) phase_->DisconnectAll(*this);
}

// Handles CMD_BLOCK and CMD_IMM_BLOCK.
static Error subCmdBlock(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& in, ThreadRunMode mode, bool imm) {
  if (in.Content.IsEmpty()) return pxenv::ErrContent;
  msgx::Msg m = in;  // the relay step rewrites a relayed block to its originator
  if (m.Relay) {
    // Without a relay, a relayed block is accepted only when this node is its target. With one,
    // duplicates are dropped, and a block that is passed on towards its target ends here.
    IRelay* r = c.Relay();
    if (!r) {
      if (m.Relay->TargetID != c.GetNodeID()) return {};
    } else {
      if (r->IsDupRelayMsg(c, m)) return {};
      if (r->ResendRelayIfNotDeliveredToTarget(c, conn, m, mode, true)) {
        r->AddRelayOccured(1);
        return {};
      }
      r->AddRelayOccured(2);
    }
  }
  // Taken from the copy after the relay step, so a relayed block is credited to its originator and
  // not to the node that forwarded it.
  const NodeID sender = IdFromText(m.SenderID);
  updateNodeInfo(c, m, conn, mode);
  if (!c.IsQcPeers(sender)) c.PushEarlyNode(sender, {types::Bytes{}});
  auto msgs = DataSliceClass::DecodeMessageFromNet(m.Content);
  // Undecodable content is dropped without an error; the sender's node info has been updated by
  // then.
  if (!msgs.ok()) return {};
  c.CNodeReceiveBlock(sender, imm, std::move(*msgs));
  return {};
}

namespace handlers {
Error CMD_BLOCK(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  return subCmdBlock(c, conn, m, mode, false);
}
Error CMD_IMM_BLOCK(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  return subCmdBlock(c, conn, m, mode, true);
}
}  // namespace handlers

}  // namespace qc::network::peerxnet::pxnet
