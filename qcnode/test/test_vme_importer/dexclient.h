// The exchange-service client: grpCDex keeps a VM engine's native coin at an
// outside exchange service (the gRPC service proto.Dex) and serves as the
// engine's external transfer store.
//
// Addresses travel in their 42-character text form, amounts as doubles in
// base units. The client is strict about both directions, since the engine
// moves coin on its answers:
//  - an amount sent must be a whole number in [0, 2^53], the range a double
//    carries exactly; anything else is refused before a call is made;
//  - an answer whose Code is not 0 (SUCCESS) is a failure;
//  - a withdrawal answered with a negative, non-finite or larger amount than
//    asked is a failure; a fraction is cut toward zero (12.9 gives 12);
//  - a balance answer that is negative or not finite is a failure.
// Every call carries a deadline (DexSettings::callTimeout), so a service that
// never answers cannot hold the contract execution that called it.
// Transport errors come back as the transport's message, unchanged.
//
// Built without gRPC (QC_WITH_GRPC off), OpenGRPC fails with
// "dex client: built without gRPC" and every call with the same error.
//
// No lock of its own: calls come from one thread (the engine's contract
// execution); OpenGRPC runs before the client is installed, and CloseGRPC
// must not overlap a call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "types/core/address.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/exec/evmstate.h"

namespace qc::test::test_vme_importer {

inline constexpr const char* DefaultDexAddress = "127.0.0.1:50051";
inline constexpr std::chrono::milliseconds DefaultDexCallTimeout{3000};
// The Coin of the native coin's balance entry (matched exactly).
inline constexpr const char* DexNativeCoin = "QUARN";

struct DexSettings {
  // Used when OpenGRPC is given an empty address.
  std::string defaultAddress = DefaultDexAddress;
  // The deadline of every call, counted from its start.
  std::chrono::milliseconds callTimeout = DefaultDexCallTimeout;
};

class grpCDex final : public vmengine::evmengine::exec::ExtTransferDB {
 public:
  explicit grpCDex(DexSettings settings = {});
  ~grpCDex() override;
  grpCDex(const grpCDex&) = delete;
  grpCDex& operator=(const grpCDex&) = delete;

  // Opens a plain-text connection to "host:port" (empty: the default
  // address). Does not wait for the service: it succeeds while the service
  // is down, and calls fail later.
  Error OpenGRPC(const std::string& addr);
  // Drops the connection; later calls fail. Harmless twice.
  void CloseGRPC();

  std::pair<vmengine::evmengine::evm::common::BigInt, Error> Deposit(const types::Address& addr,
                                                        const vmengine::evmengine::evm::common::BigInt& amount) override;
  std::pair<vmengine::evmengine::evm::common::BigInt, Error> Search(const types::Address& addr) override;
  std::pair<vmengine::evmengine::evm::common::BigInt, Error> Withdraw(const types::Address& addr,
                                                         const vmengine::evmengine::evm::common::BigInt& amount) override;

 private:
  struct conn;
  DexSettings settings_;
  std::unique_ptr<conn> conn_;
};

}  // namespace qc::test::test_vme_importer
