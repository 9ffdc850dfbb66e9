// ICorescript: one version of the core-script language (compiler, listing,
// definition summary and interpreter). Engines are stateless apart from
// their version number; the dispatchers of package corescript make a fresh
// one per call. Header only, so that the engines implement it without
// depending on the dispatch package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger::corescript {

using TxArgs = std::vector<types::BinData>;

class ICorescript {
 public:
  virtual ~ICorescript() = default;
  // Source text to byte code.
  virtual Result<types::Bytes> Compile(std::string_view source) = 0;
  // Byte code to a one-line listing.
  virtual Result<std::string> DisCompile(types::ByteView code) = 0;
  // The version and argument declarations as JSON.
  virtual Result<std::string> GetDef(types::ByteView code) = 0;
  virtual int GetMaxCoreScriptSize() = 0;
  virtual int GetNumOfTxArg() = 0;
  virtual int GetVersion() = 0;
  // Runs code1 (the provider's) on an empty stack, then code2 (the taker's)
  // on what code1 left; an empty code is no script. The mark says whether
  // the taking is accepted.
  virtual Result<bool> Run(types::ByteView code1, types::ByteView code2, types::TxRoundNum tx1Round,
                           types::TxRoundNum tx2Round, types::TxHeight tx1Height, types::TxHeight tx2Height,
                           const TxArgs& tx1Args, const TxArgs& tx2Args) = 0;
};

}  // namespace qc::ledger::corescript
