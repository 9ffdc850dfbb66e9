// The seam between the node and a VM engine.
//
// The node's VM engine manager drives every engine only through IVmEngine;
// an engine reaches the node only through INodeVm; IDebugVmEngine gives
// read-only state for debug and status queries. The records that cross the
// seam are declared here: transactions per account (TxList), VM transaction
// results per account (VtxRecList), preview results per account
// (VmPreviewList), the carried broadcast packet (msgCarryVmBroadcast), the
// engine configuration and three state records.
//
// Wire form of TxList and VtxRecList: a 16-bit account count, then per
// account the 24 address bytes, a 16-bit element count and the elements in
// their written forms. An empty list is 00 00. Writers put the accounts in
// ascending address order, so that equal lists write equal bytes however
// their maps were filled; readers accept any order.
//
// Lists handed across the seam are not copied: the receiver may keep them
// and the sender does not change them afterwards. No locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"
#include "util/clog/clog.h"

namespace qc::vmengine {

using types::Address;
using types::Digest;
using types::RoundNum;

// Smallest written sizes, used to check counts against the bytes left.
inline constexpr uint64_t TxWrittenMinSize = types::TxBaseStoredSize;  // the header alone
inline constexpr uint64_t VtxRecMinSize = 1 + types::VmTxStateMinSize;  // presence byte and a state
inline constexpr uint64_t AccountEntryMinSize = types::AddressSize + 2;  // address and element count

struct AddressHasher {
  size_t operator()(const Address& a) const noexcept;
};

template <class E>
using AccountListMap = std::unordered_map<Address, std::vector<E>, AddressHasher>;

// Transactions per account, in the order the producer put them.
class TxList {
 public:
  AccountListMap<types::TxPtr> Map;

  using EnumFn = std::function<Error(const Address&, const std::vector<types::TxPtr>&)>;
  // Calls fn once per account, ascending with `ordered`; stops at and returns
  // the first error of fn.
  Error Enum(bool ordered, const EnumFn& fn) const;
  Error Write(types::Writer& w) const;
  // Adds the accounts read to Map; an account enters only once all of its
  // transactions were read, a repeated address keeps its last list.
  Error Read(types::ByteReader& r);

  bool Empty() const { return Map.empty(); }
  size_t Len() const { return Map.size(); }
};

// VM transaction results per account.
class VtxRecList {
 public:
  AccountListMap<std::shared_ptr<types::VtxRec>> Map;

  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);

  bool Empty() const { return Map.empty(); }
  size_t Len() const { return Map.size(); }
};

// Results computed ahead of confirmation; no wire form.
using VmPreviewList = AccountListMap<std::shared_ptr<types::VmTxState>>;

// An engine's broadcast packet as the node carries it to the engine of the
// same id on other nodes (message 505).
struct msgCarryVmBroadcast {
  types::Address vmId{};
  types::BinData data;

  Error Write(types::Writer& w) const { return types::BinaryWrites(w, vmId, data); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, vmId, data); }
};

struct VmeConfig {
  bool Genesis = false;
  std::string SysType;
  Address Creator{};
};

// The system types an engine runs: "EVM" (the default, also taken for an
// empty type) and the modes "EVX", "NVM", "PREVM" and "SingleFast".
inline constexpr const char* kVmEngineSysTypes[] = {"EVM", "EVX", "NVM", "PREVM", "SingleFast"};
// Whether `sysType` names one of them, case included.
bool IsVmEngineSysType(std::string_view sysType);
// "EVM, EVX, NVM, PREVM, SingleFast": the list for error texts.
std::string VmEngineSysTypeList();

struct VmEngineState {
  RoundNum VmRound = 0;
  RoundNum RsVmRound = 0;
  types::BlockHeight RsHeight = 0;
  types::TotalTxHeight TotalHeight = 0;
};

struct VmEngineConsensusState {
  int32_t TotalVoteWeight = 0;
  int32_t VoteWeight = 0;
};

struct VmEngineSyncState {
  bool InSync = false;
  std::string Detail;
};

using VmLedgerCriticalErrorCallback = std::function<void(const std::string&)>;

class IDebugVmEngine {
 public:
  virtual ~IDebugVmEngine() = default;
  virtual types::Currency DebugGetBalance(const Address& addr) = 0;
  virtual VmEngineConsensusState DebugGetEpochState() = 0;
  virtual VmEngineState DebugGetState() = 0;
  virtual VmEngineSyncState DebugGetSyncState() = 0;
};

// Unix time of a round's start, in nanoseconds.
using TimePoint = int64_t;

// The node as an engine reaches it.
class INodeVm {
 public:
  virtual ~INodeVm() = default;
  using FnValidateKey = std::function<Error(const types::VPublicKey*)>;

  virtual Error CarryVmBroadcast(const Address& vmId, const types::Bytes& data) = 0;
  virtual std::optional<Address> GetHost() = 0;
  virtual types::VPublicKey GetHostValidatePublicKey() = 0;
  virtual types::VSecretKey GetHostValidateSecretKey() = 0;
  virtual RoundNum GetRound() = 0;
  // The latest native round the node has validated: it vouches for account
  // keys at that round and below only.
  virtual RoundNum GetLatestValidatedRound() = 0;
  virtual TimePoint GetUTCFromRound(RoundNum round) = 0;
  virtual bool IsValidVmRunnerHost(const Address& addr, RoundNum round) = 0;
  // The hosts whose stake locked for the engine is in force at the native
  // round, in address order, as the node's world records them; none when the
  // node cannot tell.
  virtual std::vector<Address> GetVmEngineRunners(const Address& vmId, RoundNum round) {
    (void)vmId, (void)round;
    return {};
  }
  virtual std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format,
                                      util::clog::Args args) = 0;
  virtual void PutBlock(const Address& vmId, const types::VmEngineBlock& state, VtxRecList vtxList,
                        const Address& signer, const types::VSign& sign) = 0;
  virtual void PutPreviewResults(const Address& vmId, VmPreviewList results) = 0;
  virtual Error ReqAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey callback) = 0;
};

// The engine as the manager drives it.
class IVmEngine {
 public:
  virtual ~IVmEngine() = default;

  virtual Result<types::Bytes> GetContractLog(const Address& contract, const Digest& hash, uint64_t fromRound,
                                              uint64_t toRound) = 0;
  virtual IDebugVmEngine* GetIDebug() = 0;
  virtual Address GetId() const = 0;
  virtual std::string GetSysType() const = 0;
  // Binds the engine to the node; node outlives the engine.
  virtual Error Init(INodeVm* node, const Address& vmId, bool readData, bool writeData,
                     const VmeConfig* vmeConfig) = 0;
  virtual bool IsSingleMode() const = 0;
  virtual void OnChangeQuarnRound(RoundNum round) = 0;
  virtual void OnConfirmQuarnRoundState(RoundNum quarnRound) = 0;
  virtual void OnReceiveVmBroadcast(const types::Bytes& data) = 0;
  virtual void OnTimer(types::NetworkTime curTime) = 0;
  // Processing thread: runs the JSON-RPC calls that wait for it now (those
  // the engine's timer would run at its next tick). Nothing by default.
  virtual void ServeRpcCalls() {}
  // Processing thread: when ServeRpcCalls should run again though no
  // further call comes to wake the loop (calls wait that a pass left, to be
  // run once the loop has had the time a long call took back); none while
  // no call waits, and by default.
  virtual std::optional<std::chrono::steady_clock::time_point> NextRpcPass() { return std::nullopt; }
  // Processing thread: the TCP port of the engine's Ethereum-style front end
  // on 127.0.0.1; 0 while it has none or serves in process only
  // (RequestVmeRpc). 0 by default.
  virtual int64_t RpcPort() const { return 0; }
  // Processing thread, between ticks: a slice of the work a tick left under
  // way (a block that runs over several passes); true while some is still
  // left, so that the loop comes back at once. None by default.
  virtual bool ContinueLeftWork() { return false; }
  virtual void PutContractTxList(RoundNum confirmedRound, TxList txList) = 0;
  virtual void PutRevokeTxList(TxList txList) = 0;
  virtual Error PutTransactionToRecvList(TxList txList) = 0;
  virtual void PutUnconfirmedContractTxList(TxList txList) = 0;
  virtual Result<types::Bytes> RequestVmeRpc(const types::Bytes& msg) = 0;
  // (retData or none, error).
  virtual std::pair<std::optional<types::Bytes>, Error> ViewContract(const Address& contract, const Address& sender,
                                                                     const types::Bytes& callFunc,
                                                                     const types::Bytes& arg) = 0;
  // Flushes and closes the engine's databases; called once at node shutdown.
  virtual Error Close() = 0;
  // Installs the callback of the engine's VM ledger for critical failures.
  virtual void SetCriticalErrorCallback(VmLedgerCriticalErrorCallback cb) = 0;
};

// The process's wake of the loop that runs the engines: each time a JSON-RPC
// call of an engine is queued for the processing thread, WakeForRpcCall runs
// the wake on the caller's thread, so that the loop serves the call at once
// (ServeRpcCalls) instead of at the engine's next timer tick. The wake must
// not block nor call back into the engine. Empty (the default): none.
void SetRpcCallWake(std::function<void()> wake);
void WakeForRpcCall();

}  // namespace qc::vmengine
