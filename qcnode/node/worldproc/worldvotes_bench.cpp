// Speed of the world's vote checks and records: the signature check of a
// notice's votes, per vote, and the broadcast record's encode and decode.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "node/worldproc/worldnodefake_test.h"
#include "node/worldproc/worldvotes.h"
#include "node/worldproc/wrsconsensus.h"

namespace qc::node::worldproc {
namespace {

// HasAccount answers false, so verifyVoterSigns asks for keys at the round it was given and skips
// the previous-round lookup.
class benchLedgerView final : public IWorldLocalLedger {
 public:
  RoundNum GetPrunedRound() override { return 0; }
  bool HasAccount(const Address&) override { return false; }
  RoundNum GetPrevValidatedRound(RoundNum r) override { return r; }
  std::optional<RoundNum> ValidatedRoundAt(RoundNum r) override { return r; }
  bool IsOwnRepresentative(const Address&, RoundNum) override { return true; }
  Error FindVpkList(RoundNum, const std::vector<Address>&, const Address&, std::vector<types::VPublicKey>&,
                    int&) override {
    return Error::Text("none");
  }
};

struct benchVotes {
  // Makes n signed votes over one 200-byte message and registers each public key with the fake
  // node under its voter's address.
  explicit benchVotes(int n) {
    msg.assign(200, 0x5A);
    for (int i = 0; i < n; ++i) {
      types::VKeyPair kp = *types::GenerateValidationKey(nullptr);
      VoteInfo v;
      v.Voter[0] = 0xa0;
      // The index is spread over two bytes, low byte first, so voters stay distinct up to 65536: i
      // = 300 gives 0x2C, 0x01. A repeat would make verifyVoterSigns finish at once without
      // checking a signature.
      v.Voter[1] = static_cast<uint8_t>(i);
      v.Voter[2] = static_cast<uint8_t>(i >> 8);
      v.Weight = 40;
      v.Sign = *types::SignByValidationKey(&kp.sk, msg);
      votes.push_back(v);
      node.keys[v.Voter] = kp.pk;
    }
    // Keys are looked up by voter address, so reordering the votes does not part them from their
    // keys.
    std::sort(votes.begin(), votes.end(), [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
  }
  types::Bytes msg;
  std::vector<VoteInfo> votes;
  wtest::FakeNodeW node;
  benchLedgerView ledger;
};

void BM_NoticeVoteSignatures(benchmark::State& state) {
  // Keys and signatures are made before the timed loop, so their cost stays out of the result.
  benchVotes b(static_cast<int>(state.range(0)));
  int64_t total = 0;
  for (auto _ : state) {
    // Empties the fake's call record so that entries do not pile up from one iteration to the
    // next.
    b.node.calls.clear();
    // The message is passed by value, so each iteration also pays for one copy of its 200 bytes.
    verifyVoterSigns(&b.node, b.ledger, b.votes, 5, b.msg, [&](int64_t w) {
      total += w;
      return Error{};
    });
  }
  benchmark::DoNotOptimize(total);
  // Counts votes, not calls: 1000 iterations with 56 votes are 56000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["votes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NoticeVoteSignatures)->Arg(7)->Arg(56);

// The signature check alone, for comparison: what a vote costs at the least.
void BM_ValidationSignatureOnly(benchmark::State& state) {
  benchVotes b(7);
  size_t i = 0;
  bool ok = true;
  for (auto _ : state) {
    // Cycles through the seven votes, so successive checks use different keys and signatures; the
    // key lookup by voter is timed as well.
    const VoteInfo& v = b.votes[i++ % b.votes.size()];
    ok &= types::VerifyByValidationKey(&b.node.keys[v.Voter], b.msg, &v.Sign);
  }
  benchmark::DoNotOptimize(ok);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidationSignatureOnly);

// Puts the same vote list in three places, so a 56-vote fixture yields a record carrying 168
// votes.
msgBroadcastWRS benchBroadcast(const benchVotes& b) {
  msgBroadcastWRS m;
  m.round = 100;
  m.state->Core->Height = 99;
  m.state->Core->NextRound = 100;
  m.state->Core->PrevNextRound = 99;
  m.state->Core->RoundDiffs = ledger::difflist::DiffList(std::vector<uint16_t>(16, 1));
  m.state->Core->RootHash[0] = 1;
  m.state->PrevSigInfo.Validators = b.votes;
  m.pvVotes = b.votes;
  m.pcVotes = b.votes;
  return m;
}

void BM_BroadcastWRSEncode(benchmark::State& state) {
  benchVotes b(56);
  // Built once outside the loop, which leaves the buffer's creation and the encoding as the timed
  // work.
  const msgBroadcastWRS m = benchBroadcast(b);
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh buffer per iteration keeps the length at the size of one record; a reused one could
    // add up earlier output.
    types::Buffer buf;
    (void)m.Marshal(buf);
    bytes = buf.Len();
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BroadcastWRSEncode);

void BM_BroadcastWRSDecode(benchmark::State& state) {
  benchVotes b(56);
  types::Buffer buf;
  (void)benchBroadcast(b).Marshal(buf);
  // The record is encoded once, and each iteration decodes these same bytes.
  const types::Bytes data = buf.Take();
  for (auto _ : state) {
    Result<std::shared_ptr<msgBroadcastWRS>> m = ReadBroadcastWRS(data);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_BroadcastWRSDecode);

}  // namespace
}  // namespace qc::node::worldproc
