#include "network/protocol/heldjoins.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

namespace qc::network::protocol {
namespace {

types::Address hjAddr(uint32_t n) {
  types::Address a{};
  a[0] = static_cast<uint8_t>(n);
  a[1] = static_cast<uint8_t>(n >> 8);
  return a;
}

// A directory whose answers wait until the test gives them, and join
// requests whose member check asks for the key named by the request's first
// byte (and, when its second byte n is not 0, at pass p from 2 on for key
// n + p - 2: a request that meets a new lookup at every pass).
struct HeldJoinsTest : ::testing::Test {
  std::map<std::pair<types::Address, types::RoundNum>, std::vector<HeldJoins::FnKey>> owed;
  std::vector<std::function<void()>> sleepers;
  std::vector<std::pair<uint8_t, bool>> verdicts;  // (request, let in)
  types::RoundNum round = 10;
  types::VPublicKey key{};
  std::map<uint8_t, int> passes;
  std::unique_ptr<HeldJoins> hj;

  void SetUp() override {
    key[0] = 0x02;
    HeldJoins::Hooks h;
    h.ask = [this](const types::Address& a, types::RoundNum r, HeldJoins::FnKey fn) -> Error {
      owed[{a, r}].push_back(std::move(fn));
      return {};
    };
    h.pass = [this](const network::ReplyKey&, const network::PeerRef&, types::ByteView m) -> Error {
      const uint8_t id = m[0];
      const uint8_t next = m[1];
      const int p = ++passes[id];
      const uint32_t k = p > 1 && next ? next + static_cast<uint32_t>(p - 2) : id;
      return hj->Key(hjAddr(k), round, [this, id](const types::VPublicKey* pk) { verdicts.push_back({id, pk != nullptr}); });
    };
    h.sleep = [this](int64_t, std::function<void()> fn) { sleepers.push_back(std::move(fn)); };
    h.round = [this] { return round; };
    hj = std::make_unique<HeldJoins>(std::move(h), 20'000'000'000);
  }
  void receive(uint8_t id, uint8_t next = 0) {
    const types::Bytes m{id, next};
    EXPECT_FALSE(hj->Receive(network::ReplyKey{}, nullptr, m));
  }
  size_t asked(uint32_t k) { return owed[{hjAddr(k), round}].size(); }
  void answer(uint32_t k, bool withKey) {
    auto fns = std::move(owed[{hjAddr(k), round}]);
    owed.erase({hjAddr(k), round});
    for (auto& fn : fns) fn(withKey ? &key : nullptr);
  }
};

TEST_F(HeldJoinsTest, OneLookupServesEveryRequestWaitingForIt) {
  receive(1);
  receive(1);
  EXPECT_EQ(hj->Count(), 2u);
  EXPECT_EQ(asked(1), 1u);  // asked once
  answer(1, true);
  EXPECT_EQ(hj->Count(), 0u);
  const std::vector<std::pair<uint8_t, bool>> want{{1, false}, {1, false}, {1, true}, {1, true}};
  EXPECT_EQ(verdicts, want);
  // The kept key serves the next request at once.
  verdicts.clear();
  receive(1);
  EXPECT_EQ(hj->Count(), 0u);
  EXPECT_EQ(verdicts, (std::vector<std::pair<uint8_t, bool>>{{1, true}}));
  // "No key" refuses the waiting request but is asked again next time.
  verdicts.clear();
  receive(2);
  answer(2, false);
  EXPECT_EQ(verdicts, (std::vector<std::pair<uint8_t, bool>>{{2, false}, {2, false}}));
  receive(2);
  EXPECT_EQ(asked(2), 1u);
  EXPECT_EQ(hj->Count(), 1u);
}

TEST_F(HeldJoinsTest, HeldRequestsAndPassesAreBounded) {
  for (uint32_t i = 0; i < HeldJoinsMax + 3; ++i) receive(static_cast<uint8_t>(i % 250 + 1));
  EXPECT_EQ(hj->Count(), HeldJoinsMax);
  EXPECT_EQ(sleepers.size(), HeldJoinsMax);
  for (auto& s : sleepers) s();
  EXPECT_EQ(hj->Count(), 0u);
  EXPECT_TRUE(hj->LastError());

  // A request that meets a new lookup at every pass gets at most the
  // passes allowed.
  owed.clear();
  sleepers.clear();
  verdicts.clear();
  passes.clear();
  const types::Bytes m{200, 201};
  EXPECT_FALSE(hj->Receive(network::ReplyKey{}, nullptr, m));
  EXPECT_EQ(hj->Count(), 1u);
  answer(200, true);  // the second pass waits for key 201
  EXPECT_EQ(hj->Count(), 1u);
  answer(201, true);  // the third for key 202: the last pass
  EXPECT_EQ(passes[200], HeldJoinPassesMax);
  EXPECT_EQ(hj->Count(), 0u);
  answer(202, true);
  EXPECT_EQ(passes[200], HeldJoinPassesMax);
}

TEST_F(HeldJoinsTest, KeptAnswersAreBoundedOlderRoundsFirst) {
  // Fill the kept answers with round-10 entries, answered as they come.
  for (uint32_t i = 0; i < HeldJoinKeysMax; ++i) {
    (void)hj->Key(hjAddr(1000 + i), round, [](const types::VPublicKey*) {});
    answer(1000 + i, true);
  }
  // Two rounds on, a new answer drops the old ones: they are asked again.
  round = 12;
  (void)hj->Key(hjAddr(5), round, [](const types::VPublicKey*) {});
  answer(5, true);
  round = 10;
  bool known = false;
  (void)hj->Key(hjAddr(1000), round, [&](const types::VPublicKey* pk) { known = pk != nullptr; });
  EXPECT_FALSE(known);
  EXPECT_EQ(asked(1000), 1u);
}

}  // namespace
}  // namespace qc::network::protocol
