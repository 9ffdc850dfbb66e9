// Contract transactions of the mode tests: an open with creation code that
// installs a runtime, and a call that passes one word.
#pragma once

#include <cstring>
#include <memory>

#include "types/tx/txbody.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "vmengine/evmengine/engine/evmengine_test.h"

namespace qc::vmengine::evmengine::engine {

// Runtime: returns the call data's first word.
inline const Bytes TestEchoRuntime = {0x60, 0x00, 0x35, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xF3};

// Creation code that installs the runtime.
inline Bytes TestContractInit(const Bytes& runtime) {
  Bytes init = {0x60, static_cast<uint8_t>(runtime.size()), 0x60, 0x0C, 0x60, 0x00, 0x39,
                0x60, static_cast<uint8_t>(runtime.size()), 0x60, 0x00, 0xF3};
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

inline types::TxPtr TestOpenTx(const types::Address& ca, TxHeight h, types::TxRoundNum round, const char* sysType,
                               const Bytes& runtime = TestEchoRuntime) {
  auto t = std::make_shared<types::TxCreateContract>();
  t->Type = types::TX_CREATE_CONTRACT;
  t->Target = ca;
  t->Height = h;
  t->Round = round;
  t->FuelLimit = types::CurrencyFromI64(50);
  t->SysType = types::BinData(Bytes(sysType, sysType + std::strlen(sysType)));
  t->Code = types::BinData(TestContractInit(runtime));
  return t;
}

inline types::TxPtr TestCallTx(const types::Address& ca, TxHeight h, types::TxRoundNum round, uint8_t word,
                               int64_t amount = 0) {
  auto t = std::make_shared<types::TxCallContract>();
  t->Type = types::TX_CALL_CONTRACT;
  t->Target = ca;
  t->Height = h;
  t->Round = round;
  t->FuelLimit = types::CurrencyFromI64(50);
  t->Amount = types::CurrencyFromI64(amount);
  Bytes w(32, 0);
  w[31] = word;
  t->Func = types::BinData(w);
  return t;
}

// An engine of the mode over its own EVM context and round-state consensus
// on LevelDB stores in folder, at native round 1, whose host is its one
// runner; made as a node makes it (a "SingleFast" engine founds its
// committee itself).
inline void TestMakeModeEngine(EngineUnderTest& e, network::NetFacade* net, const std::string& folder,
                               const char* sysType) {
  e.realEvm = true;
  e.realConsensus = true;
  e.dbFolder = folder;
  e.storeMaker = util::storage::leveldbstorage::Factory();
  e.Make(net, 1, nullptr, ledger::testing::Addr(1), TestGenesisConfig(sysType));
}

}  // namespace qc::vmengine::evmengine::engine
