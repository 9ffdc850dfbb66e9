// The contract debug trace: human-readable lines of an engine's contract
// work in "Test_ContractLog/Contract_[<host>].log" (through the contract log
// writer), hash lists and state-trie image dumps under
// "Test_ContractLog/StateDB", and the size text used in such lines.
//
// Line forms: "R:<native round>{<VM round>} [<engine>::] <text>\r\n" and,
// with a non-zero 24-byte address, "R:%d{%d} [<engine>::<address>] ...";
// engine, address and host print as their first 4 bytes in upper-case hex.
//
// Test_ContractLog switches the trace (lines, hash lists, the start-up
// clean-up); the image comparison of Test_FullImage writes regardless.
// debug_currentContext names the engine the package-level line form is for
// (as the narrow view IContractLogEngine, all the trace needs of it): the
// engine sets it at the start of each timer tick and clears it when it
// is destroyed. Both are read without a lock on the processing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/core/address.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/vmengine.h"

namespace qc::vmengine::evmengine::exec {

inline std::atomic<bool> Test_ContractLog{true};

// The trace folder ("Test_ContractLog"); tests point it elsewhere (the
// contract log writer has its own setting, contractlog::ResetForTest).
std::string contractLogFolder();
void setContractLogFolder(std::string_view folder);

// Start-up of the trace: with the switch on, removes the trace folder and
// everything in it. Failures are printed, never raised.
void ResetContractLogFolder();

// A node's start: its trace (these dumps and the contract log writer's
// files) goes to "<nodeFolder>/Test_ContractLog", below the folder of the
// node's own files, and what an earlier run left there goes
// (ResetContractLogFolder), so that a node never writes into the working
// directory of its user and a new folder starts with no trace.
void PlaceContractTrace(const std::string& nodeFolder);

// "%d Bytes" below 1 KiB, "%.2f KB" below 1 MiB, else "%.2f MB".
std::string getSizeToString(uint64_t size);

// A trace address: 24 non-zero bytes; anything else is none.
std::optional<types::Address> contractLogAddress(types::ByteView addr);
// "Contract_[%.4X]" of the host (the zero address when none).
std::string contractLogFileName(const std::optional<types::Address>& host);
std::string contractLogLine(types::RoundNum nativeRound, types::RoundNum vmRound, const types::Address& vmeId,
                            const std::optional<types::Address>& addr, std::string_view text);

// What a trace line needs to know of its engine.
struct ContractLogSource {
  INodeVm* node = nullptr;
  types::RoundNum vmRound = 0;
  types::Address vmeId{};
};

// What the trace sees of the engine it writes for: its node, VM round and id.
class IContractLogEngine {
 public:
  virtual ContractLogSource ContractLogOf() const = 0;

 protected:
  ~IContractLogEngine() = default;
};

inline std::atomic<IContractLogEngine*> debug_currentContext{nullptr};

// One trace line of the engine `src` (the method form of an EVM context:
// the line is also printed to standard output before it is written).
void saveContractLogOf(const ContractLogSource& src, types::ByteView addr, std::string_view text);
// One trace line of the current engine; nothing while none is known.
void Test_SaveContractLog(types::ByteView addr, std::string_view text);

// Appends each hash as "%x\r\n" to
// "<folder>/StateDB/<fhead>_<root hex>_[<host>].txt" (switch on only).
void Test_SaveHashList(const std::optional<types::Address>& host, std::string_view fhead,
                       const std::vector<evm::common::Hash>& image, const evm::common::Hash& rootHash);

// Every trie node (hash to bytes) of the account trie at a root and of the
// storage tries it references.
using TrieImage = std::map<evm::common::Hash, std::vector<uint8_t>>;
using CollectTrieFullFn = std::function<Result<TrieImage>(const evm::common::Hash& root)>;

// Dumps the image at rootHash to "<folder>/StateDB/ALL_<root hex>_[<host>].txt"
// and, when prevRoot is not zero and its image can be collected, the nodes
// the new image lost ("LOS_") and the lost nodes that do not line up with
// the 32-byte prune keys ("OVR_"). The lists it wrote are returned for
// callers that check them.
struct FullImageReport {
  std::vector<evm::common::Hash> lost;
  std::vector<evm::common::Hash> mismatch;
  size_t nodes = 0;
};
FullImageReport Test_FullImage(const CollectTrieFullFn& collect, const evm::common::Hash& prevRoot,
                               const evm::common::Hash& rootHash, const std::vector<std::vector<uint8_t>>& pruneKeys,
                               const std::optional<types::Address>& host);

}  // namespace qc::vmengine::evmengine::exec
