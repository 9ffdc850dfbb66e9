/*
 * Computes and checks the digests that name and prove a data string: a proof is hashed once and
 * raw data twice, and the result must equal the request hash.
 */
#include "types/assets/datatradesummary.h"

namespace qc::types::inline assets {

Result<Digest> DataTradeSummary::MakeReqHash() const { return GetDigest(GetDigest(Data).Byte()); }
Result<Digest> DataTradeSummary::MakeProof() const { return GetDigest(Data); }
bool DataTradeSummary::VerifyProof(const Digest& reqHash, const Digest& proof) const {
  return GetDigest(proof.Byte()) == reqHash;
}
Result<Bytes> DataTradeSummary::MakeData() const {
  Buffer b;
  if (Error err = Write(b)) return err;
  return b.Take();
}
bool DataTradeSummary::VerifyData(const Digest& reqHash, ByteView data) const {
  return GetDigest(GetDigest(data).Byte()) == reqHash;
}

}  // namespace qc::types::assets
