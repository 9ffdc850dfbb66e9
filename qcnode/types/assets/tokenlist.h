// Token amount lists, ordered by token id.
//
// Every list is ascending by token id (bytewise) and names each token at
// most once; the operations rely on it, and the readers reject input that
// breaks it. IndexedTokenValues hold 16-bit indexes into a sorted table of
// token ids kept beside them (an index outside the table resolves to the
// blank token id).
//
// Wire forms: TokenValuePair = token id (24 raw bytes) + amount (compact);
// IndexValuePair = index (u16) + amount; TokenValueAB = token id + two
// amounts; each list = Count7 count + elements.
//
// Plain values, not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "util/cerrors/error.h"
#include "util/indexer/indexer.h"

namespace qc::types::inline assets {

inline constexpr uint8_t flagTokenList = 1;
inline constexpr uint8_t flagTokenHash = 2;
inline constexpr uint8_t flagTokenProof = 4;

inline constexpr uint64_t TokenValuePairMinSize = 26;
inline constexpr uint64_t IndexValuePairMinSize = 4;
inline constexpr uint64_t TokenValueABMinSize = 28;

struct TokenIDHash {
  size_t operator()(const TokenID& t) const noexcept;
};

// The indexer that builds the shared token-id tables of indexed lists.
using TokenIDIndexer = util::indexer::SingleIndexer<TokenID, TokenIDHash>;

struct TokenValuePair {
  ::qc::types::TokenID TokenID{};
  Currency TokenValue;

  Error Write(Writer& w) const { return BinaryWrites(w, TokenID, TokenValue); }
  Error Writev(Writer& w) const { return Write(w); }
  Error Read(ByteReader& r) { return BinaryReads(r, TokenID, TokenValue); }
  bool Equal(const TokenValuePair& t) const { return TokenID == t.TokenID && TokenValue.Cmp(t.TokenValue) == 0; }
  bool operator==(const TokenValuePair& t) const { return Equal(t); }
};

struct IndexValuePair {
  uint16_t Index = 0;
  Currency TokenValue;

  Error Write(Writer& w) const { return BinaryWrites(w, Index, TokenValue); }
  Error Writev(Writer& w) const { return Write(w); }
  Error Read(ByteReader& r) { return BinaryReads(r, Index, TokenValue); }
  bool Equal(const IndexValuePair& t) const { return Index == t.Index && TokenValue.Cmp(t.TokenValue) == 0; }
  bool operator==(const IndexValuePair& t) const { return Equal(t); }
};

struct TokenValueAB {
  ::qc::types::TokenID TokenID{};
  Currency TokenValueA;
  Currency TokenValueB;

  Error Write(Writer& w) const { return BinaryWrites(w, TokenID, TokenValueA, TokenValueB); }
  Error Writev(Writer& w) const { return Write(w); }
  Error Read(ByteReader& r) { return BinaryReads(r, TokenID, TokenValueA, TokenValueB); }
  bool Equal(const TokenValueAB& t) const {
    return TokenID == t.TokenID && TokenValueA.Cmp(t.TokenValueA) == 0 && TokenValueB.Cmp(t.TokenValueB) == 0;
  }
  bool operator==(const TokenValueAB& t) const { return Equal(t); }
};

using TokenEnumFn = std::function<bool(const TokenID&, const Currency&)>;
struct TokenValueABs;

struct TokenValues : std::vector<TokenValuePair>, IWriteList {
  using std::vector<TokenValuePair>::vector;
  int64_t Len() const override { return static_cast<int64_t>(size()); }
  const ::qc::types::TokenID& GetTokenIdAt(int i) const { return (*this)[i].TokenID; }
  Error Write(Writer& w) const override;
  Error Writev(Writer& w) const { return Write(w); }
  // Reads a fresh list; fails when the ids are not strictly ascending.
  Error Read(ByteReader& r);
  bool Equal(const TokenValues& t) const;
  void Enum(const TokenEnumFn& cb) const;
  TokenValueABs ToTabs() const;
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
};

struct IndexedTokenValues : std::vector<IndexValuePair>, IWriteList {
  using std::vector<IndexValuePair>::vector;
  int64_t Len() const override { return static_cast<int64_t>(size()); }
  ::qc::types::TokenID GetTokenIdAt(int i, const std::vector<::qc::types::TokenID>& idTable) const;
  Error Write(Writer& w) const override;
  Error Writev(Writer& w) const { return Write(w); }
  // Reads a fresh list; fails when the indexes are not strictly ascending.
  Error Read(ByteReader& r);
  bool Equal(const IndexedTokenValues& t) const;
  void Enum(const std::vector<::qc::types::TokenID>& idTable, const TokenEnumFn& cb) const;
  TokenValues ToTokenValues(const std::vector<::qc::types::TokenID>& idTable) const;
  bool EqualTo(const TokenValues& t, const std::vector<::qc::types::TokenID>& idTable) const;
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
};

struct TokenValueABs : std::vector<TokenValueAB>, IWriteList {
  using std::vector<TokenValueAB>::vector;
  int64_t Len() const override { return static_cast<int64_t>(size()); }
  const ::qc::types::TokenID& GetTokenIdAt(int i) const { return (*this)[i].TokenID; }
  Error Write(Writer& w) const override;
  Error Writev(Writer& w) const { return Write(w); }
  Error Read(ByteReader& r);
  bool Equal(const TokenValueABs& t) const;
  void EnumA(const TokenEnumFn& cb) const;
  void EnumB(const TokenEnumFn& cb) const;
  TokenValues ExtractAs() const;
  TokenValues ExtractBs() const;
  // True when no token of the merged walk has an A (B) amount that differs
  // from t's; a token named by one list only counts as a difference.
  bool IsAsEqualTo(const TokenValues& t) const;
  bool IsBsEqualTo(const TokenValues& t) const;
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
};

// An indexed list with its table.
struct itv_table_pair {
  const IndexedTokenValues* list = nullptr;
  const std::vector<TokenID>* idTable = nullptr;
  int64_t Len() const { return list ? list->Len() : 0; }
  TokenID GetTokenIdAt(int i) const { return list->GetTokenIdAt(i, *idTable); }
};

// Walks the first na entries of a and nb of b in merged token order and calls
// cb(i, j, k) per merged position (-1 for the side that lacks the token).
// Returns (positions walked, the first callback error).
template <class A, class B, class Cb>
std::pair<int, Error> EnumMergedOrderedTokenLists(const A& a, const B& b, int na, int nb, Cb&& cb) {
  int i = 0, j = 0, k = 0;
  while (i < na && j < nb) {
    const int c = a.GetTokenIdAt(i).Compare(b.GetTokenIdAt(j));
    Error err;
    if (c < 0) {
      err = cb(i, -1, k);
      ++i;
    } else if (c == 0) {
      err = cb(i, j, k);
      ++i;
      ++j;
    } else {
      err = cb(-1, j, k);
      ++j;
    }
    if (err) return {k, err};
    ++k;
  }
  for (; i < na; ++i, ++k)
    if (Error err = cb(i, -1, k)) return {k, err};
  for (; j < nb; ++j, ++k)
    if (Error err = cb(-1, j, k)) return {k, err};
  return {k, Error()};
}

// Merged positions of both lists' entries; returns the union size.
template <class A, class B>
int getUnionIndexes(const A& a, std::vector<int>& indexesA, const B& b, std::vector<int>& indexesB) {
  auto [n, err] = EnumMergedOrderedTokenLists(a, b, static_cast<int>(indexesA.size()), static_cast<int>(indexesB.size()),
                                              [&](int i, int j, int k) {
                                                if (i >= 0) indexesA[i] = k;
                                                if (j >= 0) indexesB[j] = k;
                                                return Error();
                                              });
  return n;
}

// indexesA[i]: position in b of a's token i, or -1; indexesB likewise.
template <class A, class B>
void getIntersectionCrossIndexes(const A& a, const B& b, std::vector<int>& indexesA, std::vector<int>& indexesB) {
  std::fill(indexesA.begin(), indexesA.end(), -1);
  std::fill(indexesB.begin(), indexesB.end(), -1);
  (void)EnumMergedOrderedTokenLists(a, b, static_cast<int>(indexesA.size()), static_cast<int>(indexesB.size()),
                                    [&](int i, int j, int) {
                                      if (i >= 0 && j >= 0) {
                                        indexesA[i] = j;
                                        indexesB[j] = i;
                                      }
                                      return Error();
                                    });
}

TokenValues AddTokenValues(const TokenValues& s, const TokenValues& t);
std::pair<TokenValues, TokenValues> SubTokenValues(const TokenValues& s, const TokenValues& t, bool returnDeleted);
TokenValues SetTokenValuesWithIndexedTokenValues(const TokenValues& s, const IndexedTokenValues& t,
                                                 const std::vector<TokenID>& idTable);
TokenValues AddTokenValuesWithIndexedTokenValues(const TokenValues& s, const IndexedTokenValues& t,
                                                 const std::vector<TokenID>& idTable);

// The optional token block of a transaction: a flag byte, then the list,
// the token hash and the token proof, each when its flag bit is set.
Error WriteTxTokenValues(Writer& w, const IWriteList& tokens, const std::optional<Digest>& tokenHash,
                         const MerkleProofMulti* tokenProof);

namespace detail {
Error readTokenBlockRest(ByteReader& r, uint8_t flag, std::optional<Digest>& tokenHash,
                         std::unique_ptr<MerkleProofMulti>& tokenProof);
}

// Reads the block; `tokens` reads itself when its bit is set (else it is
// left as it was). On error both results are absent.
template <class L>
Error ReadTxTokenValues(ByteReader& r, L& tokens, std::optional<Digest>& tokenHash,
                        std::unique_ptr<MerkleProofMulti>& tokenProof) {
  tokenHash.reset();
  tokenProof.reset();
  uint8_t flag = 0;
  if (Error err = BinaryReads(r, flag)) return err;
  if (flag & flagTokenList)
    if (Error err = tokens.Read(r)) return err;
  return detail::readTokenBlockRest(r, flag, tokenHash, tokenProof);
}

}  // namespace qc::types::assets
