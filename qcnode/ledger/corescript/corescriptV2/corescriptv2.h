// CoreScriptV2: the version-2 engine. Its operations do nothing: it compiles
// to no byte code, lists and summarises to empty texts, and every run ends
// with the mark false.
#pragma once

#include "ledger/corescript/icorescript.h"

namespace qc::ledger::corescript::corescriptV2 {

class CoreScriptV2 final : public ICorescript {
 public:
  static CoreScriptV2 New();
  int Ver = 0;

  Result<types::Bytes> Compile(std::string_view source) override;
  Result<std::string> DisCompile(types::ByteView code) override;
  Result<std::string> GetDef(types::ByteView code) override;
  int GetMaxCoreScriptSize() override { return 32; }
  int GetNumOfTxArg() override { return 4; }
  int GetVersion() override { return 2; }
  Result<bool> Run(types::ByteView code1, types::ByteView code2, types::TxRoundNum tx1Round,
                   types::TxRoundNum tx2Round, types::TxHeight tx1Height, types::TxHeight tx2Height,
                   const TxArgs& tx1Args, const TxArgs& tx2Args) override;
};

}  // namespace qc::ledger::corescript::corescriptV2
