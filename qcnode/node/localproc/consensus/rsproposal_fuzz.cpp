// Reads peer bytes as the two records of a shard round-state proposal: the
// propose info (core and the previous round state's votes and
// sub-proposers) and the proposer's sortition proof. A record that reads
// must write, read back from its written form and write again to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/consensus/rsrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc::consensus;
  const qc::types::ByteView in(data, size);
  qc::Result<RSCandStatePtr> s = ReadProposeInfo(qc::types::Address{}, in);
  if (s.ok()) {
    qc::Result<qc::types::Bytes> w = WriteProposeInfo(*(*s)->Core, (*s)->PrevVotes, (*s)->PrevSubProposers);
    if (!w.ok()) std::abort();
    qc::Result<RSCandStatePtr> s2 = ReadProposeInfo(qc::types::Address{}, *w);
    // The lists are read with a 90-byte minimum per entry (the peers' rule),
    // so sub-proposers with short proofs at the end of a record do not read
    // back; anything else must.
    if (!s2.ok()) {
      if (RSCandHasShortSubProposer(**s)) return 0;
      std::abort();
    }
    qc::Result<qc::types::Bytes> w2 = WriteProposeInfo(*(*s2)->Core, (*s2)->PrevVotes, (*s2)->PrevSubProposers);
    if (!w2.ok() || *w2 != *w) std::abort();
  }
  qc::types::BytesReader r(in);
  ProposerProof p;
  if (!p.Read(r)) {
    qc::types::Buffer w;
    if (p.Write(w)) std::abort();
    qc::Result<ProposerProof> back = ReadProposerProof(w.View());
    if (!back.ok() || back->SelectedCount != p.SelectedCount || back->VrfHash != p.VrfHash ||
        back->VrfProof != p.VrfProof)
      std::abort();
  }
  return 0;
}
