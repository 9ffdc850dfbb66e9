// The balance-only mode's list handlers from arbitrary bytes: the first byte
// picks an unconfirmed (even) or a revoke (odd) list; the rest is delivered
// as it stands and, when it reads as such a list, once more signed by the
// host, so that the handling behind the signature check runs on it too. Then
// the list's first sender is looked up and a pass executes what was put. No
// crash, no allocation beyond what the bytes can hold.
#include <cstdint>
#include <memory>
#include <type_traits>

#include "util/storage/memstorage.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/modes/nvmcontext.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

namespace {

// Stands in for the node around the engine: it knows one host and one key pair, drops what the
// engine sends out, and holds the round at 10.
struct nvfNode final : qc::vmengine::INodeVm {
  qt::VKeyPair keys;
  qt::Address host{};
  qc::Error CarryVmBroadcast(const qt::Address&, const qt::Bytes&) override { return {}; }
  std::optional<qt::Address> GetHost() override { return host; }
  qt::VPublicKey GetHostValidatePublicKey() override { return keys.pk; }
  qt::VSecretKey GetHostValidateSecretKey() override { return keys.sk; }
  qt::RoundNum GetRound() override { return 10; }
  qt::RoundNum GetLatestValidatedRound() override { return 10; }
  // Rounds are 120 s apart in nanoseconds, so round 10 falls at 1,200,000,000,000.
  qc::vmengine::TimePoint GetUTCFromRound(qt::RoundNum r) override { return static_cast<qc::vmengine::TimePoint>(r) * 120'000'000'000; }
  bool IsValidVmRunnerHost(const qt::Address& a, qt::RoundNum) override { return a == host; }
  std::pair<int, qc::Error> Print(qc::util::clog::Bits, unsigned, std::string_view, qc::util::clog::Args) override {
    return {0, qc::Error{}};
  }
  void PutBlock(const qt::Address&, const qt::VmEngineBlock&, qc::vmengine::VtxRecList, const qt::Address&,
                const qt::VSign&) override {}
  void PutPreviewResults(const qt::Address&, qc::vmengine::VmPreviewList) override {}
  // The answer comes within the call, and the callback's error is returned. An address other than
  // the host gets a null key.
  qc::Error ReqAccountValidateKey(const qt::Address& a, qt::RoundNum, FnValidateKey cb) override {
    return cb(a == host ? &keys.pk : nullptr);
  }
};

// Members are destroyed in reverse order, so ct goes before the store space and the node whose
// address Init was given. mode is borrowed from ct and stays null when a setup step fails.
struct nvfEngine {
  nvfNode node;
  std::shared_ptr<qc::util::storage::MemStorageSpace> space = std::make_shared<qc::util::storage::MemStorageSpace>();
  std::unique_ptr<ve::engine::Context> ct;
  ve::modes::NonVMContext* mode = nullptr;
  nvfEngine() {
    auto kp = qt::GenerateValidationKey(nullptr);
    if (!kp.ok()) return;
    node.keys = *kp;
    node.host[0] = 1;
    ve::engine::MakeVmEngineArgs a;
    a.storeMaker = space->Factory();
    a.dbFolder = "nvmfuzz";
    a.round = 10;
    a.withEVMContext = false;
    auto made = ve::engine::MakeVmEngine(a);
    if (!made.ok()) return;
    ct = std::move(*made);
    qc::vmengine::VmeConfig cfg;
    cfg.SysType = "NVM";
    cfg.Genesis = true;
    if (ct->Init(&node, qt::Address{}, false, false, &cfg)) return;
    mode = dynamic_cast<ve::modes::NonVMContext*>(ct->GetExVmeContext());
  }
};

// Copies the bytes, so the message doesn't depend on the fuzzer's buffer.
qc::network::Message nvfMessage(qt::ByteView b) {
  qc::network::Message m;
  m.Data = qc::network::Chunk(qt::Bytes(b.begin(), b.end()));
  return m;
}

// M is the list type that matches revoke. Handler errors are ignored, since a refused list is a
// normal outcome here.
template <class M>
void nvfSigned(ve::modes::NonVMContext& mode, nvfEngine& e, qt::ByteView in, bool revoke) {
  M msg;
  qt::BytesReader r(in);
  if (msg.Unmarshal(r)) return;
  // The host is the one sender whose key the node gives out and whom it accepts as a runner.
  // Sender and signedList are set before the signing bytes are taken, so the signature is made
  // over the message as it is sent.
  msg.sender = e.node.host;
  if constexpr (std::is_same_v<M, ve::engine::msgPutRevokeTxList>) msg.signedList = true;
  auto sb = msg.SigningBytes();
  if (!sb.ok()) return;
  auto sig = qt::SignByValidationKey(&e.node.keys.sk, *sb);
  if (!sig.ok()) return;
  msg.sign = *sig;
  qt::Buffer b;
  if (msg.Marshal(b)) return;
  const qt::Bytes out = b.Take();
  if (revoke) (void)mode.OnReceiveRevokeTxList(nvfMessage(out));
  else (void)mode.OnReceivePutUnconfirmedTxList(nvfMessage(out));
  qc::vmengine::TxList put;
  // The two message types name their list differently, so the choice must be made at compile time.
  if constexpr (std::is_same_v<M, ve::engine::msgPutRevokeTxList>) put = msg.Txs;
  else put = msg.recvTxs;
  if (!put.Map.empty()) {
    const qt::Address& first = put.Map.begin()->first;
    (void)mode.ViewContract(qt::Address{}, first, qt::Bytes(first.begin(), first.end()), {});
    (void)mode.PutTransactionToRecvList(put);
    (void)mode.executeRecvTxList(~qt::RoundNum{0});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept for the whole process, so balances and lists carry over and an input's
  // effect can depend on those before it.
  static nvfEngine e;
  if (!e.mode || size == 0) return 0;
  const bool revoke = data[0] & 1;
  // A one-byte input leaves an empty view, which is still delivered.
  const qt::ByteView in(data + 1, size - 1);
  if (revoke) {
    (void)e.mode->OnReceiveRevokeTxList(nvfMessage(in));
    nvfSigned<ve::engine::msgPutRevokeTxList>(*e.mode, e, in, true);
  } else {
    (void)e.mode->OnReceivePutUnconfirmedTxList(nvfMessage(in));
    nvfSigned<ve::engine::msgPutUnconfirmedTxList>(*e.mode, e, in, false);
  }
  return 0;
}
