// The data-trade summary: a byte string named by its request hash
// H(H(Data)) (H = BLAKE2b-256), proven by H(Data). Plain value.
#pragma once

#include <cstdint>

#include "types/core/codec.h"
#include "types/core/digest.h"

namespace qc::types::inline assets {

inline constexpr int DT_SUMMARY = 15;

struct DataTradeSummary {
  BinData Data;

  Error Writev(Writer& w) const { return BinaryWrites(w, Data); }
  Error Write(Writer& w) const { return Writev(w); }
  Error Read(ByteReader& r) { return BinaryReads(r, Data); }
  int GetReqDataType() const { return DT_SUMMARY; }
  Result<Digest> MakeReqHash() const;
  Result<Digest> MakeProof() const;
  bool VerifyProof(const Digest& reqHash, const Digest& proof) const;
  Result<Bytes> MakeData() const;
  bool VerifyData(const Digest& reqHash, ByteView data) const;
};

}  // namespace qc::types::assets
