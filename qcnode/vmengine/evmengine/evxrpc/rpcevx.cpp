#include "vmengine/evmengine/evxrpc/rpcevx.h"

#include <chrono>
#include <ctime>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/vmchain/interfaces.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace {
constexpr uint64_t kGasPrice = 1000;
constexpr uint64_t kGasEstimate = 9'000'000;
}  // namespace

vmchain::EvmContext* RpcEvx::GetEvmContext() {
  if (!evmContext_.load() && rpc_) evmContext_ = rpc_->PublishedEvmContext();
  return evmContext_.load();
}

bool RpcEvx::ready() { return context_ && rpc_ && GetEvmContext() && rpc_->EvmRunning(); }

Error RpcEvx::storeRefusal() { return context_ && rpc_ ? rpc_->StoreRefusal() : Error{}; }

Error RpcEvx::rpc2Main(const std::function<void()>& work) {
  // A store that cannot be read is said as such, not as an engine that is
  // starting, nor answered from what the reads could not find.
  if (Error refused = storeRefusal()) return refused;
  if (!ready()) return Error::Text(ErrorStringVmeNotReady);
  return rpc_->Rpc2Main([work] {
    work();
    return true;
  });
}

RpcValue RpcEvx::ChainId() { return RpcValue(hexutil::EncodeUint64(chainId)); }

Result<RpcValue> RpcEvx::BlockNumber() {
  // Without an EVM context (the engine not made yet, being made again after
  // a restart, or its contract store refused), or with a store behind what
  // the engine executed, no block is its head: the same answer as the calls
  // that need its state, not a block it does not stand on. A new engine's
  // head is, also before its state is opened (a committee engine opens it at
  // its first executed transaction, and a client asks for the head before
  // it sends one).
  if (Error refused = storeRefusal()) return refused;
  if (!context_ || !rpc_ || !rpc_->EvmHeadCurrent()) return Error::Text(ErrorStringVmeNotReady);
  return RpcValue(hexutil::EncodeUint64(rpc_->LatestBlockHeight()));
}

Result<RpcValue> RpcEvx::GasPrice(CallContext) {
  RpcValue out;
  if (Error e = rpc2Main([&] { out = RpcValue(hexutil::EncodeUint64(kGasPrice)); })) return e;
  return out;
}

Result<RpcValue> RpcEvx::EstimateGas(CallContext, TransactionArgs, std::optional<BlockNumberOrHash>) {
  RpcValue out;
  if (Error e = rpc2Main([&] { out = RpcValue(hexutil::EncodeUint64(kGasEstimate)); })) return e;
  return out;
}

RpcValue RpcEvx::Echo(std::string text) {
  std::string out;
  if (Error e = rpc2Main([&] { out = EchoText(text); })) return RpcValue(e.text());
  return RpcValue(out);
}

std::string EchoText(const std::string& text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32], zone[16], name[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::strftime(name, sizeof name, "%Z", &tm);
  return util::strfmt::Sprintf("%s @ %s.%09d %s %s", text, date, static_cast<int64_t>(ns), zone, name);
}

ServiceTable RpcEvx::Table(const std::shared_ptr<RpcEvx>& self) {
  ServiceTable t("*evxrpc.RpcEvx");
  t.Add("ChainId", self, &RpcEvx::ChainId)
      .Add("BlockNumber", self, &RpcEvx::BlockNumber)
      .Add("GasPrice", self, &RpcEvx::GasPrice)
      .Add("EstimateGas", self, &RpcEvx::EstimateGas)
      .Add("Echo", self, &RpcEvx::Echo)
      .Add("GetBlockByNumber", self, &RpcEvx::GetBlockByNumber)
      .Add("GetBlockByHash", self, &RpcEvx::GetBlockByHash)
      .Add("GetLogs", self, &RpcEvx::GetLogs)
      .Add("GetBalance", self, &RpcEvx::GetBalance)
      .Add("GetCode", self, &RpcEvx::GetCode)
      .Add("GetTransactionCount", self, &RpcEvx::GetTransactionCount)
      .Add("Call", self, &RpcEvx::Call)
      .Add("ViewContract", self, &RpcEvx::ViewContract)
      .Add("GetTransactionByHash", self, &RpcEvx::GetTransactionByHash)
      .Add("GetTransactionReceipt", self, &RpcEvx::GetTransactionReceipt)
      .Add("SendRawTransaction", self, &RpcEvx::SendRawTransaction)
      .ChangesState();
  return t;
}

ServiceTable NetAPI::Table(const std::shared_ptr<NetAPI>& self) {
  ServiceTable t("*evxrpc.NetAPI");
  t.Add("Listening", self, &NetAPI::Listening)
      .Add("PeerCount", self, &NetAPI::PeerCount)
      .Add("Version", self, &NetAPI::Version);
  return t;
}

Error RegisterEngineServices(EvxRpcInfo& info,
                             const std::function<Error(const std::string& ns, const ServiceTable& t)>& reg) {
  auto eth = std::make_shared<RpcEvx>();
  eth->SetParent(&info, info.parent());
  eth->SetSendRecord(&info.Sends());
  if (Error e = reg("eth", RpcEvx::Table(eth))) return e;
  return reg("net", NetAPI::Table(std::make_shared<NetAPI>()));
}

}  // namespace qc::vmengine::evmengine::evxrpc
