/*
 * Each operation ignores its arguments and succeeds with an empty or false result, so callers see
 * no error whatever they pass in.
 */
#include "ledger/corescript/corescriptV2/corescriptv2.h"

namespace qc::ledger::corescript::corescriptV2 {

CoreScriptV2 CoreScriptV2::New() {
  CoreScriptV2 e;
  // The field starts at 0, while GetVersion returns 2 whatever it holds.
  e.Ver = 2;
  return e;
}

Result<types::Bytes> CoreScriptV2::Compile(std::string_view) { return types::Bytes{}; }
Result<std::string> CoreScriptV2::DisCompile(types::ByteView) { return std::string(); }
Result<std::string> CoreScriptV2::GetDef(types::ByteView) { return std::string(); }

Result<bool> CoreScriptV2::Run(types::ByteView, types::ByteView, types::TxRoundNum, types::TxRoundNum,
                               types::TxHeight, types::TxHeight, const TxArgs&, const TxArgs&) {
  return false;
}

}  // namespace qc::ledger::corescript::corescriptV2
