// Core scripts: the version dispatch.
//
// A TX_PROVIDE_SCRIPT transaction carries a provide script and an accept
// script (byte code of at most 32 bytes, empty for none) and up to four
// arguments; the transaction that takes it brings its own arguments. These
// functions read the version a text or a code names and hand the work to
// the engine of that version (CoreScriptV1, or CoreScriptV2 which does
// nothing). Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "ledger/corescript/icorescript.h"

namespace qc::ledger::corescript {

// Compiles script source of version 1 or 2.
Result<types::Bytes> Compile(std::string_view source);
// The version named by the source's first line with tokens ("#ver N").
Result<uint16_t> checkVersionForCompile(std::string_view source);
// The version named by the code's first three bytes.
Result<uint16_t> getVersionFromCode(types::ByteView code);
// Runs the provide script (code1) and the accept script (code2) with the
// engine of their version; false without error when both are absent.
Result<bool> Run(types::ByteView code1, types::ByteView code2, types::TxRoundNum tx1Round, types::TxRoundNum tx2Round,
                 types::TxHeight tx1Height, types::TxHeight tx2Height, const TxArgs& tx1Args, const TxArgs& tx2Args);
// The version of a code that a transaction may carry with numArgs
// arguments; 0 for no code without arguments.
Result<uint16_t> CheckCoreScript(types::ByteView code, int numArgs);

}  // namespace qc::ledger::corescript
