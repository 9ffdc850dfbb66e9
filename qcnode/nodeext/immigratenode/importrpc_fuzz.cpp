// The importer's RPC functions (commands 80 to 83) with arbitrary parameter
// records, and the key-file / key-bind reader with arbitrary text: the first
// byte picks the target (mod 5), the rest is its JSON input (for 4: the
// text up to the first NUL is the key text, the rest the password). Every
// call is answered exactly once (a parked transaction once the import has
// ended), and nothing crashes or throws.
#include <any>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "node/node.h"
#include "nodeext/immigratenode/importrpc.h"
#include "nodeext/immigratenode/importstate.h"
#include "nodeext/immigratenode/importtx.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "types/core/addresscodec.h"

namespace imn = qc::nodeext::immigratenode;

namespace {

// A child context that never runs: it only holds the import's record.
struct RpcFuzzChild final : imn::InstantContext {
  std::any state;
  void CallThread(std::function<void()>) override {}
  void Close() override {}
  qc::node::Node* GetNode() override { return nullptr; }
  std::any GetState() override { return state; }
  void SetState(std::any s) override { state = std::move(s); }
  void StartNode(Proc) override {}
};

struct RpcFuzzWorld {
  qc::node::Node parent;
  imn::AccountImporter importer;
  std::shared_ptr<RpcFuzzChild> child = std::make_shared<RpcFuzzChild>();
  RpcFuzzWorld() {
    importer.ParentNode = &parent;
    importer.SetCreateNodeFunc([this](imn::AccountImporter&, imn::InstantContext::Proc, const qc::types::Address&) {
      child->state = std::make_shared<imn::ImportAccountState>();
      return child;
    });
  }
};

RpcFuzzWorld& rpcFuzzWorld() {
  static RpcFuzzWorld w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const int pick = data[0] % 5;
  if (pick == 4) {
    const size_t nul = in.find('\0');
    const std::string_view key = in.substr(0, nul);
    const std::string_view pw = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    auto k = imn::openImportKeystore(key, pw);
    if (k.ok() && !key.empty() && !k->Found && !imn::loadKeyBind(key).ok()) std::abort();
    return 0;
  }
  qc::Result<qc::nodeext::rpcquarn::RpcValue> params = qc::nodeext::rpcquarn::ParseJsonValue(in);
  if (!params.ok()) return 0;
  RpcFuzzWorld& w = rpcFuzzWorld();
  using Fn = void (*)(imn::AccountImporter&, const std::any&, const qc::node::rpc::dispatch::RpcSink&);
  const Fn fns[] = {imn::RpcFuncImportAccount, imn::RpcFuncGetImportAccount, imn::RpcFuncGetImportAccountLog,
                    imn::RpcFuncSetImportAccountTx};
  auto answers = std::make_shared<int>(0);
  fns[pick](w.importer, std::any(*params), [answers](std::any) { ++*answers; });
  // An import started by the call ends here, which answers a parked call.
  qc::types::Address addr{};
  if (std::optional<std::string> acct = params->GetText("Account");
      acct && !qc::types::DecodeAddress(*acct, addr)) {
    w.importer.OnNodeClosed(addr);
  }
  w.importer.Update();
  if (*answers != 1) std::abort();
  return 0;
}
