// Test helpers of the multi-signature round: a final result (624) built and
// multi-signed outside any node.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "crypto/ecschnorr/ecschnorr.h"
#include "crypto/rand/rand.h"
#include "types/keys/validationkey.h"
#include "vmengine/evmengine/consensus/multisignmsg.h"

namespace qc::vmengine::evmengine::consensus {

struct TestSigner {
  types::Address addr{};
  types::VKeyPair keys;
};

// A final result over `msg` (the signed bytes of the agreed state) for
// (height, round), multi-signed by `signers` in their order and signed as a
// record by `sender`.
inline MsgBroadcastVmRSMultiSign MakeTestFinalResult(const types::Bytes& msg, const std::vector<TestSigner>& signers,
                                                     const TestSigner& sender, types::BlockHeight height,
                                                     types::RoundNum round) {
  namespace ecs = crypto::ecschnorr;
  std::vector<ecs::ByteVec> L, Rs, rsec;
  for (const TestSigner& s : signers) {
    L.emplace_back(s.keys.pk.begin(), s.keys.pk.end());
    auto nonce = ecs::GenerateNonce(&crypto::rand::Reader());
    EXPECT_TRUE(nonce.ok());
    Rs.push_back(nonce->R);
    rsec.push_back(nonce->r);
  }
  auto R = ecs::ProductNonces(Rs);
  EXPECT_TRUE(R.ok());
  std::vector<ecs::ByteVec> partials;
  for (size_t k = 0; k < signers.size(); ++k) {
    auto ps = ecs::MakePartialSignature(types::ByteView(signers[k].keys.sk), *R, rsec[k], msg, L, static_cast<int>(k));
    EXPECT_TRUE(ps.ok());
    partials.push_back(ps->first);
  }
  MsgBroadcastVmRSMultiSign m;
  m.sender = sender.addr;
  m.height = height;
  m.round = round;
  m.aggregatedNonce = *R;
  m.multiSign = ecs::MakeMultiSignature(partials);
  for (const TestSigner& s : signers) m.coSigners.push_back(s.addr);
  auto sig = types::SignByValidationKey(&sender.keys.sk, m.serialize());
  EXPECT_TRUE(sig.ok());
  m.sign = *sig;
  return m;
}

}  // namespace qc::vmengine::evmengine::consensus
