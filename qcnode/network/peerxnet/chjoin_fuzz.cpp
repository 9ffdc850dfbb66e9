// Join request data and channel data from outside bytes: requests are read
// and their proofs checked, channel data is read plain and encrypted; what
// reads writes back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/peerxnet/chjoin.h"
#include "network/peerxnet/krypto/krypto.h"
#include "types/core/switches.h"

using namespace qc::network::peerxnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const krypto::P256KeyPair kp = krypto::GenerateKeyPair(std::string(32, 'k'));
  static const TicketID tid = [] {
    TicketID t{};
    t[0] = 2;
    return t;
  }();
  const qc::types::Bytes in(data, data + size);
  if (isJoinReqData(in)) {
    auto r = decodeJoinReqData(in);
    if (r.ok()) {
      (void)verifyJoinProof(*r, tid);
      if (!r->Proof && encodeJoinReqData(r->EncPK).size() > in.size()) __builtin_trap();
    }
    return 0;
  }
  qc::types::TF_ENCRYPT_JOINCHANNEL_MSG = false;
  auto [plain, err] = decodeChannelData(&in, kp.sk);
  if (!err) {
    auto again = encodeChannelData(plain, kp.pk);
    if (!again.ok()) __builtin_trap();
    auto [back, err2] = decodeChannelData(&*again, kp.sk);
    if (err2 || back.Dna != plain.Dna || back.Kind != plain.Kind || !(back.Members == plain.Members)) __builtin_trap();
  }
  qc::types::TF_ENCRYPT_JOINCHANNEL_MSG = true;
  (void)decodeChannelData(&in, kp.sk);
  return 0;
}
