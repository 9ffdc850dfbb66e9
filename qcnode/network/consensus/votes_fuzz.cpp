// Votes and candidates from outside bytes. Bit 7 of the first byte chooses:
// clear, the rest is a Candidate form (then Vote forms), which must write
// back and read again to the same bytes; set, the rest drives a candidate set
// and its four tallies through a stream of operations, after each of which
// the tallies' books must balance.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/consensus/votes.h"
#include "network/consensus/votetraits_test.h"

using namespace qc::network::consensus;
using qc::types::Buffer;
using qc::types::BytesReader;
using qc::types::ByteView;

namespace {

// Shared by all inputs of the process. tallyStream sets total anew before its first vote, so a
// total left by an earlier input has no effect.
qc::network::consensus::testing::TestVoteObjectTraits voteFuzzHooks;

// Refused input ends the case quietly; after a successful read every failure up to the Vote loop
// traps. The first output is compared with the second and not with the input, because reading
// drops stages that have no voter.
void candidateForm(ByteView in) {
  BytesReader r(in);
  Candidate first;
  if (first.Read(r, voteFuzzHooks)) return;
  Buffer once;
  if (first.Write(once, voteFuzzHooks)) __builtin_trap();
  Candidate second;
  BytesReader r2(once.View());
  if (second.Read(r2, voteFuzzHooks) || r2.Len() != 0) __builtin_trap();
  Buffer twice;
  if (second.Write(twice, voteFuzzHooks) || twice.Data() != once.Data()) __builtin_trap();
  // What follows the candidate: a run of Votes.
  while (r.Len() > 0) {
    Vote v;
    if (v.Read(r)) break;
    if (v.Weight < 0 || v.Weight > 0xFFFF) __builtin_trap();
    Buffer vb;
    if (v.Write(vb) || vb.Len() != VoteSize) __builtin_trap();
  }
}

// Reading past the end gives 0, so an operation cut off by the end of input still runs, with zero
// operands.
struct opReader {
  ByteView in;
  size_t at = 0;
  bool more() const { return at < in.size(); }
  uint8_t next() { return at < in.size() ? in[at++] : 0; }
};

// The weights held must add up to the running total, and a result may stand only while the maximum
// is above the quota. With a total of 3 the quota is 2, so a result needs a maximum of at least 3.
void checkBooks(const std::array<VoteState, 4>& tallies, int64_t total) {
  for (const VoteState& s : tallies) {
    int64_t sum = 0;
    for (const auto& [voter, vote] : s.GetVotesMap()) sum += vote->Weight;
    if (sum != s.GetTotalWeight()) __builtin_trap();
    if (s.GetResult() && !PassesTwoThirds(s.GetMaxWeight(), total)) __builtin_trap();
  }
}

void tallyStream(ByteView in) {
  VoteCandidates set;
  set.Init(&voteFuzzHooks);
  std::array<VoteState, 4> tallies;
  for (auto& s : tallies) s.Init(&set);
  opReader ops{in};
  // Gives 1 to 256, so the committee total is never zero.
  voteFuzzHooks.total = 1 + ops.next();
  set.PrepareVote(ops.next() & 7);
  while (ops.more()) {
    const uint8_t op = ops.next();
    const RoundNum round = ops.next() & 7;
    const std::string payload(1, static_cast<char>('a' + (ops.next() & 7)));
    switch (op % 8) {
      case 0: {  // a proposal
        auto obj = qc::network::consensus::testing::MakeTestObject(round, payload);
        (void)set.AddCandidate(voteFuzzHooks.CalculateVoteObjectKey(round, obj), round, obj, (op & 0x10) != 0,
                               false, {});
        break;
      }
      case 1:
      case 2:
      // Each vote brings a fresh Candidate, not the stored one. With 16 voters and signatures 1 to
      // 3, repeats and conflicting votes of one voter come up quickly.
      case 3: {  // a vote, sometimes under a key of another object
        const VoteStage stage = ops.next() % 4;
        const uint8_t voter = ops.next() & 15;
        const int64_t weight = ops.next();
        auto cand = std::make_shared<Candidate>();
        cand->Round = round;
        cand->State = qc::network::consensus::testing::MakeTestObject(round, payload);
        std::optional<qc::types::Digest> key;
        // Payloads run from "a" to "h", so the key of "z" belongs to none of them, and two
        // payloads sent under it in one round contend for the same key.
        if (op & 0x20) key = voteFuzzHooks.CalculateVoteObjectKey(round, qc::network::consensus::testing::MakeTestObject(round, "z"));
        (void)tallies[stage].AddVote(stage, key, qc::network::consensus::testing::TestAddr(voter), weight, qc::network::consensus::testing::TestSign(op & 3), round,
                                     cand);
        break;
      }
      case 4: {
        auto [keys, removed] = set.ClearBeforeRound(round);
        // The tallies share the set, so each of them has to be told which keys went.
        for (auto& s : tallies) s.ClearVotes(keys, removed);
        break;
      }
      case 5:
        (void)set.SelectBestCandidate(0, (op & 0x10) != 0, nullptr, nullptr);
        break;
      case 6: {
        // best.cand may be null here, and CollectSubProposers has to accept that.
        auto best = set.SelectMostVotedCandidate(op & 3, 0, 0, nullptr, nullptr);
        (void)set.CollectSubProposers(best.cand, [](const CandidatePtr& b, const CandidatePtr& c) {
          return ProposerComparison{b == c, false, c->Backup ? 0 : 1};
        });
        break;
      }
      default:
        (void)FormatVoteTables(set, std::span<const VoteState>(tallies.data(), 3), tallies[3]);
        for (auto& s : tallies) (void)s.GetVoteState(round);
        break;
    }
    // Errors of the operations are ignored above, so this also checks that a refused operation
    // left the books balanced.
    checkBooks(tallies, voteFuzzHooks.total);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this check size - 1 would wrap and data[0] would be read from nothing.
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  if (data[0] & 0x80)
    tallyStream(body);
  else
    candidateForm(body);
  return 0;
}
