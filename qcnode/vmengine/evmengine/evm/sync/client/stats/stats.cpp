/*
 * Binds each kind of sync request to a fixed set of counters and a timer in the default metrics
 * registry. A clientSyncerStats creates its four messageMetrics once, and GetMetric picks one by
 * the dynamic type of the request, after which the caller updates it through the MessageMetric
 * interface.
 */
#include "vmengine/evmengine/evm/sync/client/stats/stats.h"

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::sync::client::stats {

namespace {
class messageMetric final : public MessageMetric {
 public:
  // Looks all six metrics up once, so later updates go through the kept pointers and not through
  // the registry by name. The prefix sync_code gives, for example, sync_code_requested and
  // sync_code_request_latency.
  explicit messageMetric(const std::string& name)
      : requested_(metrics::DefaultRegistry().GetOrRegisterCounter(name + "_requested")),
        succeeded_(metrics::DefaultRegistry().GetOrRegisterCounter(name + "_succeeded")),
        failed_(metrics::DefaultRegistry().GetOrRegisterCounter(name + "_failed")),
        invalidResponse_(metrics::DefaultRegistry().GetOrRegisterCounter(name + "_invalid_response")),
        received_(metrics::DefaultRegistry().GetOrRegisterCounter(name + "_received")),
        requestLatency_(metrics::DefaultRegistry().GetOrRegisterTimer(name + "_request_latency")) {}
  void IncFailed() override { failed_->Inc(1); }
  void IncInvalidResponse() override { invalidResponse_->Inc(1); }
  void IncReceived(int64_t n) override { received_->Inc(n); }
  void IncRequested() override { requested_->Inc(1); }
  void IncSucceeded() override { succeeded_->Inc(1); }
  void UpdateRequestLatency(std::chrono::nanoseconds d) override { requestLatency_->Update(d); }

 private:
  std::shared_ptr<metrics::Counter> requested_, succeeded_, failed_, invalidResponse_, received_;
  std::shared_ptr<metrics::Timer> requestLatency_;
};

class clientSyncerStats final : public ClientSyncerStats {
 public:
  Result<std::shared_ptr<MessageMetric>> GetMetric(const message::Request& req) override {
    if (dynamic_cast<const message::BlockRequest*>(&req)) return blockRequestMetric_;
    if (dynamic_cast<const message::CodeRequest*>(&req)) return codeRequestMetric_;
    // Both tries share one request type, so NodeType decides here. A value outside the two cases,
    // such as 0, fails instead of being counted under the wrong trie.
    if (auto* lr = dynamic_cast<const message::LeafsRequest*>(&req)) {
      switch (lr->NodeType) {
        case message::StateTrieNode:
          return stateTrieLeavesMetric_;
        case message::AtomicTrieNode:
          return atomicTrieLeavesMetric_;
        default:
          return Error::Text("invalid leafs request for node type: message.NodeType");
      }
    }
    // typeid on the reference yields the type of the object passed in, so the text names the
    // actual request class; the form of that name depends on the compiler.
    return Error::Text(util::strfmt::Sprintf("attempted to get metric for invalid request with type %s",
                                             std::string(typeid(req).name())));
  }

 private:
  // These prefixes become part of the registered names, so a change here renames the metrics for
  // whoever reads the registry.
  std::shared_ptr<MessageMetric> atomicTrieLeavesMetric_ = NewMessageMetric("sync_atomic_trie_leaves");
  std::shared_ptr<MessageMetric> stateTrieLeavesMetric_ = NewMessageMetric("sync_state_trie_leaves");
  std::shared_ptr<MessageMetric> codeRequestMetric_ = NewMessageMetric("sync_code");
  std::shared_ptr<MessageMetric> blockRequestMetric_ = NewMessageMetric("sync_blocks");
};
}  // namespace

std::shared_ptr<MessageMetric> NewMessageMetric(const std::string& name) {
  return std::make_shared<messageMetric>(name);
}

std::shared_ptr<ClientSyncerStats> NewClientSyncerStats() { return std::make_shared<clientSyncerStats>(); }

}  // namespace qc::vmengine::evmengine::evm::sync::client::stats
