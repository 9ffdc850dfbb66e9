// The importer's contract record: creating a contract through the ledger,
// calling it through the ledger or handing a call straight to a
// single-node engine's receive list; the two-pass signing of transactions
// the node builds; the loading of a contract's ".bin" code and ".abi"
// description; and the importer's contract log line writer.
//
// Everything runs on the node's processing thread; results of creation and
// calls come back later through callbacks on that thread. Records are owned
// by std::shared_ptr (make them with std::make_shared): a callback keeps its
// record alive until it has run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "test/test_vme_importer/configfiles.h"
#include "test/test_vme_importer/contractnode.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/flexkey.h"
#include "types/core/round.h"
#include "types/assets/tokenlist.h"
#include "util/cerrors/error.h"
#include "types/keystore/keystore.h"

namespace qc::vmengine::evmengine::evm::accounts::abi {
struct ABI;
}  // namespace qc::vmengine::evmengine::evm::accounts::abi

namespace qc::test::test_vme_importer {

// Every creation and call carries this fuel limit (smallest units).
inline constexpr int64_t kContractFuelLimit = 5000;
// A creation is valid until the node's round plus this many rounds.
inline constexpr types::RoundNum kCreateUntilRounds = 7;
// Retries after the first failure of a creation or a call.
inline constexpr int retryLimitCount = 5;
// The contract log's file name (the writer appends ".log").
inline constexpr const char* kContractLogName = "ContractProc.log";

// The round at the head of every contract log line; the importer keeps it.
inline std::atomic<types::RoundNum> lastRound{0};

// Signs one transaction that the node builds: the first pass (no signature,
// height 0) gives the hash to sign, the second hands in the signature and
// the height the hash was made for and proposes.
using MakeTxFn =
    std::function<Error(const types::FlexSignature* signature, types::TxHeight signedHeight, CreateTxCallback cb)>;
Error signTx(const types::FlexSecretKey& sk, const MakeTxFn& makeTx, CreateTxCallback callback);

class exsContract : public std::enable_shared_from_this<exsContract> {
 public:
  std::string name;
  std::shared_ptr<const vmengine::evmengine::evm::accounts::abi::ABI> abi;
  types::Bytes code;
  std::optional<types::Address> vmeId;  // none: any engine the node runs
  types::Bytes sysType;
  std::shared_ptr<const types::keystore::AccountInfo> creator;
  std::shared_ptr<const types::keystore::AccountInfo> runner;
  std::optional<types::Address> contractAddr;  // none at creation: the node makes one
  int retryCount = 0;
  types::TxHeight evxHeight = 0;

  // Resets the retry count, then createContract.
  Error CreateContract(ContractNode& node);
  // Builds, signs and proposes the creation; a failure the node reports is
  // logged and retried up to retryLimitCount times.
  Error createContract(ContractNode& node);
  // Once the contract's account information is known: resets the retry
  // count and runs callContract. Returns the request's error.
  Error CallContract(ContractNode& node, const types::Bytes& fn, const types::Currency& amount,
                     const types::TokenValues& tokens);
  // Builds, signs and proposes the call; failures reported are retried as
  // for creation.
  Error callContract(ContractNode& node, const types::Bytes& fn, const types::Currency& amount,
                     const types::TokenValues& tokens);
  // Puts an unsigned call into the receive list of the engine (any one the
  // node runs when vmeId is none). Only a single-node engine takes calls
  // this way: a committee's engines must all run the same agreed calls, so
  // an unsigned call on one of them is refused with an error.
  Error CallContractToVmeRecvList(ContractNode& node, const types::Bytes& fn, const types::Currency& amount,
                                  const types::TokenValues& tokens);

 private:
  // The record as shared by its owner; an error when it is not owned by a
  // std::shared_ptr.
  Result<std::shared_ptr<exsContract>> self();
};

// The creation code of a ".bin" file: bare hexadecimal digits, nothing
// else (an empty file is empty code). None when missing or not such text.
std::optional<types::Bytes> loadBin(const std::string& file);
// The ABI of a ".abi" file; null when missing or not an ABI description.
std::shared_ptr<const vmengine::evmengine::evm::accounts::abi::ABI> loadAbi(const std::string& file);
// The ".bin" and ".abi" files of a path without extension.
struct LoadedContract {
  std::optional<types::Bytes> code;
  std::shared_ptr<const vmengine::evmengine::evm::accounts::abi::ABI> abi;  // null: none
};
LoadedContract loadContract(const std::string& path);

// The record of a contract file read: code and ABI loaded from its File
// (relative to the working directory), name, engine, system type and
// address from the file, the host as creator and runner. Null when no code
// was loaded.
std::shared_ptr<exsContract> MakeContractFromFile(const ContractFileRecord& file,
                                                  std::shared_ptr<const types::keystore::AccountInfo> host);

// "R:<lastRound> [<first 4 address bytes>]: <text>\r\n" (zeros without a
// contract) on standard output and appended to the contract log, while the
// engine's contract-log switch is on.
void Test_SaveContractLog(const exsContract* contract, std::string_view text);
// The line Test_SaveContractLog writes.
std::string ContractLogLine(const exsContract* contract, std::string_view text);

}  // namespace qc::test::test_vme_importer
