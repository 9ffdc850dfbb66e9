// Test hooks for the vote bookkeeping and the consensus message codecs: a
// small vote object (a round, a payload and a blank flag) with a hashed key,
// its byte form, and a configurable committee total.
#pragma once

#include <memory>
#include <string>

#include "network/consensus/traits.h"
#include "network/consensus/votes.h"
#include "types/core/codec.h"
#include "types/core/digest.h"

namespace qc::network::consensus::testing {

struct TestVoteObject : IVoteObject {
  RoundNum round = 0;
  types::BinData payload;
  bool blank = false;
};

inline std::shared_ptr<TestVoteObject> MakeTestObject(RoundNum round, std::string_view payload, bool blank = false) {
  auto o = std::make_shared<TestVoteObject>();
  o->round = round;
  o->payload.assign(payload.begin(), payload.end());
  o->blank = blank;
  return o;
}

inline const TestVoteObject& AsTestObject(const VoteObjectPtr& o) { return static_cast<const TestVoteObject&>(*o); }

// Objects of the form: round (4), blank (1), payload (byte string). Reading a
// payload "refuse" fails, as a hook refusing an object does.
class TestVoteObjectTraits : public IVoteObjectTraits, public IVoteObjectCodec {
 public:
  int64_t total = 280;
  int keyCalls = 0;

  Digest CalculateVoteObjectKey(RoundNum round, const VoteObjectPtr& rs) override {
    ++keyCalls;
    types::Buffer b;
    const auto& o = AsTestObject(rs);
    (void)types::BinaryWrites(b, round, o.blank, o.payload);
    return types::GetDigest(b.View());
  }
  std::string GetDesc(const Digest& key, const VoteObjectPtr& rs) override {
    return util::strfmt::Sprintf("%.2x:%s", key, std::string(AsTestObject(rs).payload.begin(), AsTestObject(rs).payload.end()));
  }
  std::pair<Digest, RoundNum> GetPrevLink(const VoteObjectPtr& rs) override {
    return {Digest{}, AsTestObject(rs).round == 0 ? 0 : AsTestObject(rs).round - 1};
  }
  int64_t GetTotalCommitteeWeight(RoundNum) override { return total; }
  VoteObjectPtr MakeBlankVoteObject(RoundNum round, const CandidatePtr&) override {
    return MakeTestObject(round, "", true);
  }
  Error WriteVoteObject(Writer& w, const VoteObjectPtr& rs) override {
    if (!rs) return types::ErrNilValue("TestVoteObject");
    const auto& o = AsTestObject(rs);
    return types::BinaryWrites(w, o.round, o.blank, o.payload);
  }
  Result<VoteObjectPtr> ReadVoteObject(ByteReader& r) override {
    auto o = std::make_shared<TestVoteObject>();
    if (Error err = types::BinaryReads(r, o->round, o->blank, o->payload)) return err;
    if (std::string(o->payload.begin(), o->payload.end()) == "refuse") return Error::Text("refused vote object");
    return VoteObjectPtr(o);
  }
};

inline Address TestAddr(uint8_t n) {
  Address a{};
  a[0] = n;
  a[23] = static_cast<uint8_t>(0xA0 | (n & 0x0F));
  return a;
}

inline VSign TestSign(uint8_t n) {
  VSign s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(n + i);
  return s;
}

}  // namespace qc::network::consensus::testing
