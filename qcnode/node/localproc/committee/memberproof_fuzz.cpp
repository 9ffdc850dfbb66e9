// Reads peer bytes as a committee channel member proof in both forms and
// runs the member verifier over them: a proof that decodes must encode,
// decode again to the same fields and encode to the same bytes, and the
// verifier must answer exactly once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/committee/committeeproof.h"

namespace {

// Takes its answers from the address bytes in the input and keeps no state, so the fuzzer can
// steer the verifier down each branch and an input repeats exactly.
class fuzzProofEnv final : public qc::node::localproc::committee::ICommitteeProofVerifyEnv {
 public:
  using Address = qc::types::Address;
  // With sibling 2 below, proofs of shards 2 and 3 get past the shard test and others end in the
  // log line.
  qc::types::ShardNum GetLocalShard() override { return 3; }
  std::pair<bool, qc::types::ShardNum> GetLocalSiblingShard() override { return {true, 2}; }
  // Round 10 gives 3; rounds up to 7 give 1, so the subtraction cannot go below the lowest round.
  qc::types::RoundNum GetCommitteeBottomRound(qc::types::RoundNum r) override { return r > 7 ? r - 7 : 1; }
  bool IsShardCommittee(const Address& a, qc::types::RoundNum, qc::types::ShardNum) override { return a[0] & 1; }
  qc::Error FindVpkList(qc::types::RoundNum, const std::vector<Address>& list,
                        std::vector<qc::types::VPublicKey>& keys) override {
    keys.clear();
    for (const Address& a : list) {
      qc::types::VPublicKey k{};
      std::copy(a.begin(), a.end(), k.begin());
      // Set after the copy, which would otherwise overwrite it; the result is 2 or 3.
      k[0] = 2 + (a[1] & 1);
      keys.push_back(k);
    }
    return {};
  }
  std::optional<qc::types::VPublicKey> ReqAccountValidateKey(const Address& a, qc::types::RoundNum) override {
    // Lets the input choose the path of an account without a key.
    if (a[1] & 2) return std::nullopt;
    qc::types::VPublicKey k{};
    k[0] = 2;
    k[1] = a[2];
    return k;
  }
  qc::types::Bytes LogNodeId() override { return {1, 2}; }
  std::optional<Address> GetHost() override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc::committee;
  // Four bytes for the environment round and at least one for the proof.
  if (size < 5) return 0;
  const qc::types::ByteView envProof(data, 4);
  const qc::types::ByteView proof(data + 4, size - 4);
  CommitteeRingProof ring;
  // An Error is true on failure, so the block runs for proofs that decoded.
  if (!decodeCommitteeChannelMemberProof(proof, ring)) {
    auto again = encodeCommitteeChannelMemberProof(ring.RingSign, ring.Shard, ring.SignRound, ring.Committee);
    if (!again.ok()) std::abort();
    CommitteeRingProof back;
    if (decodeCommitteeChannelMemberProof(*again, back) || back.RingSign != ring.RingSign || back.Shard != ring.Shard ||
        back.SignRound != ring.SignRound || back.Committee != ring.Committee)
      std::abort();
  }
  CommitteeOwnerProof owner;
  if (!decodeCommitteeOwnerProof(proof, owner)) {
    // This form has a fixed size, so the bytes can be compared with the input directly.
    auto again = encodeCommitteeOwnerProof(owner);
    if (!std::equal(again.begin(), again.end(), proof.begin(), proof.end())) std::abort();
  }
  fuzzProofEnv env;
  // Both forms read the same bytes, so the verifier also meets proofs that do not fit the chosen
  // form.
  for (bool ringForm : {true, false}) {
    int calls = 0;
    VerifyCommitteeChannelMemberProof(env, ringForm, 0x01020304, proof, envProof, [&](bool) { ++calls; });
    if (calls != 1) std::abort();
  }
  return 0;
}
