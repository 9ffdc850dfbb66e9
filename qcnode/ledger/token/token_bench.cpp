// Token-proof verification per second beside a plain MerkleProof check of
// the same depth: an account of n tokens spends one (Common) and receives
// one (Activate); the baseline hashes one leaf and folds a single proof of
// the path's depth.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "ledger/token/token.h"

using namespace qc;
using namespace qc::types;
using namespace qc::ledger::token;

namespace {

// The factor is odd, so different i give different products even after wrapping past 64 bits, and
// i + 1 keeps i = 0 from giving zero. The product goes into bytes 0 to 7, highest byte first,
// which spreads the ids over the trie from its first bits on.
TokenID tokenOf(uint64_t i) {
  TokenID t{};
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) t[b] = static_cast<uint8_t>(x >> (56 - 8 * b));
  t[23] = 4;
  return t;
}

struct Account {
  TokenValues bal;
  Digest hash{};
  explicit Account(int n) {
    std::vector<TokenValuePair> v;
    for (int i = 0; i < n; ++i) v.push_back({tokenOf(i), CurrencyFromI64(1000 + i)});
    // Wrapping breaks the order of i: the id for i = 0 starts with 0x9E and the one for i = 1 with
    // 0x3C. The list is therefore sorted by id before it is hashed.
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.TokenID.Compare(y.TokenID) < 0; });
    bal.assign(v.begin(), v.end());
    hash = CalculateTokenHash(bal);
  }
};

void BM_TokenVerifyCommon(benchmark::State& st) {
  Account acc(static_cast<int>(st.range(0)));
  // Each balance is at least 1000, so spending 7 leaves a positive rest and no token drops out.
  auto r = MakeTokenProofAfterSubtraction(acc.bal, {{acc.bal[0].TokenID, CurrencyFromI64(7)}}, acc.hash);
  st.counters["depth"] = r->Proof->Bin.GetCount();
  // The proof is made once, before the loop, so that only the verifier is timed.
  for (auto _ : st) benchmark::DoNotOptimize(VerifyTokensForCommonTxBlock(r->Tokens, &r->TokenHash, r->Proof.get(), acc.hash));
  st.SetItemsProcessed(st.iterations());
}

void BM_TokenVerifyActivate(benchmark::State& st) {
  Account acc(static_cast<int>(st.range(0)));
  TokenValues amt{{acc.bal[0].TokenID, CurrencyFromI64(7)}};
  auto r = MakeTokenProofAfterAddition(acc.bal, amt, acc.hash);
  TokenValues act = r->Tokens.ExtractBs();
  for (auto _ : st)
    benchmark::DoNotOptimize(VerifyTokensForActivateTxBlock(amt, act, &r->TokenHash, r->Proof.get(), acc.hash));
  st.SetItemsProcessed(st.iterations());
}

// The same depth as the token proofs above: one leaf digest and one fold.
void BM_PlainMerkleProof(benchmark::State& st) {
  Account acc(static_cast<int>(st.range(0)));
  std::vector<TokenID> keys;
  std::vector<Digest> hashes;
  for (const auto& t : acc.bal) {
    keys.push_back(t.TokenID);
    hashes.push_back(MakeTokenHash(t));
  }
  auto trie = buildStaticTokenTrie(keys, hashes);
  // The proof is for keys[0], which belongs to bal[0], the leaf hashed in the loop below.
  MerkleProof p = *generateProofFromTokenTrie(*trie, keys[0], false);
  st.counters["depth"] = p.GetCount();
  const TokenValuePair leaf = acc.bal[0];
  for (auto _ : st) benchmark::DoNotOptimize(p.VerifyProof(MakeTokenHash(leaf), acc.hash, true));
  st.SetItemsProcessed(st.iterations());
}

void BM_TokenMakeSubtraction(benchmark::State& st) {
  Account acc(static_cast<int>(st.range(0)));
  TokenValues amt{{acc.bal[0].TokenID, CurrencyFromI64(7)}};
  // Here the maker itself runs inside the loop, unlike in the verifier benchmarks.
  for (auto _ : st) benchmark::DoNotOptimize(MakeTokenProofAfterSubtraction(acc.bal, amt, acc.hash));
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_PlainMerkleProof)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_TokenVerifyCommon)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_TokenVerifyActivate)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_TokenMakeSubtraction)->Arg(16)->Arg(256)->Arg(4096);
