/*
 * Commits small states to an in-memory node database, opens them again at the committed root and
 * checks what the dump functions report, as records, as JSON and as a stream. Fixture supplies the
 * state for most of the tests, and keyOf computes the hashed keys that fix the order of the walk.
 * Two tests damage the trie, one with an undecodable value and one by deleting nodes, and expect
 * an error instead of a shortened dump. The JSON tests at the end feed literal texts to the
 * indenter and the encoder and need no state.
 */
#include "vmengine/evmengine/evm/core/state/dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/maptrie_test.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/trie/database.h"

namespace qc::vmengine::evmengine::evm::core::state {
namespace {

using testing::addr;
using testing::h;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The walk goes by these hashed keys, so accounts come out in hash order and not in address order.
Bytes keyOf(const Address& a) { return crypto::Keccak256(std::span<const uint8_t>(a.data(), a.size())); }

// A committed state reopened at its root, so the dump reads every node and
// preimage back from the node database.
struct Fixture {
  std::shared_ptr<Database> db;
  Hash root{};
  std::unique_ptr<StateDB> state;

  // Preimages map a hashed key back to its address or slot. Without them the dump still finds the
  // accounts but cannot name them.
  explicit Fixture(int accounts, bool preimages = true) {
    trie::Config cfg;
    cfg.Preimages = preimages;
    db = state::NewDatabaseWithConfig(rawdb::NewMemoryDatabase(), &cfg);
    auto s = StateDB::New(types::EmptyRootHash, db, nullptr).value();
    for (int i = 1; i <= accounts; ++i) {
      // Account i gets nonce i and balance 100 * i, so account 2 holds nonce 2 and balance 200,
      // and a mixed-up record shows.
      s->SetNonce(addr(static_cast<uint8_t>(i)), static_cast<uint64_t>(i));
      s->AddBalance(addr(static_cast<uint8_t>(i)), BigInt(100 * i));
    }
    // Only account 1 has code and storage; the others show how a plain account is reported.
    s->SetCode(addr(1), Bytes{0x60, 0x00});
    s->SetState(addr(1), h(1), h(0x11));
    s->SetState(addr(1), h(2), h(0x22));
    root = s->Commit(false).value();
    // The reopened state must be given the same db, which holds the nodes just committed.
    state = StateDB::New(root, db, nullptr).value();
  }
};

TEST(StateDump, RawDumpReportsEveryField) {
  Fixture f(3);
  auto d = f.state->RawDump(nullptr);
  ASSERT_TRUE(d.ok()) << d.error().text();
  // Hex() starts with 0x and the map dump stores the root without it, hence substr(2). The stream
  // form keeps the prefix.
  EXPECT_EQ(d->Root, f.root.Hex().substr(2));
  ASSERT_EQ(d->Accounts.size(), 3u);
  const DumpAccount& a = d->Accounts.at(addr(1));
  EXPECT_EQ(a.Balance, "100");
  EXPECT_EQ(a.Nonce, 1u);
  EXPECT_EQ(a.Code, (Bytes{0x60, 0x00}));
  EXPECT_EQ(a.CodeHash, crypto::Keccak256(Bytes{0x60, 0x00}));
  EXPECT_EQ(a.SecureKey, keyOf(addr(1)));
  // The map key already names the account, so the record's own Address stays unset.
  EXPECT_FALSE(a.Address.has_value());
  // Slot contents appear without leading zeros: the 32-byte value h(0x11) is reported as "11".
  EXPECT_EQ(a.Storage, (std::map<Hash, std::string>{{h(1), "11"}, {h(2), "22"}}));
  const DumpAccount& b = d->Accounts.at(addr(2));
  EXPECT_TRUE(b.Code.empty());
  EXPECT_TRUE(b.Storage.empty());
  // An account without storage carries the root of the empty trie, not an empty field.
  EXPECT_EQ(Hash(common::BytesToHash(b.Root)), types::EmptyRootHash);
}

TEST(StateDump, JSONOfOneAccount) {
  trie::Config cfg;
  cfg.Preimages = true;
  auto db = state::NewDatabaseWithConfig(rawdb::NewMemoryDatabase(), &cfg);
  auto s = StateDB::New(types::EmptyRootHash, db, nullptr).value();
  s->SetNonce(addr(1), 7);
  s->AddBalance(addr(1), BigInt(5));
  const Hash root = s->Commit(false).value();
  auto reopened = StateDB::New(root, db, nullptr).value();
  auto json = reopened->Dump(nullptr);
  ASSERT_TRUE(json.ok());
  // The top-level root has no 0x prefix while the account's hashes do, and code, storage and
  // address are left out when there are none. The address has 2 + 44 + 2 = 48 hex digits, so it is
  // 24 bytes long.
  const std::string want = "{\n    \"root\": \"" + root.Hex().substr(2) +
                           "\",\n    \"accounts\": {\n        \"0xaa" +
                           std::string(44, '0') + "01\": {\n            \"balance\": \"5\",\n            \"nonce\": 7,\n"
                           "            \"root\": \"" + types::EmptyRootHash.Hex() + "\",\n            \"codeHash\": \"" +
                           common::BytesToHash(crypto::Keccak256(Bytes{})).Hex() + "\",\n            \"key\": \"" +
                           common::BytesToHash(keyOf(addr(1))).Hex() + "\"\n        }\n    }\n}";
  EXPECT_EQ(str(*json), want);
}

TEST(StateDump, SkipCodeAndStorageLeaveThemOutOfTheJSON) {
  Fixture f(2);
  auto full = f.state->Dump(nullptr);
  ASSERT_TRUE(full.ok());
  EXPECT_NE(str(*full).find("\"code\": \"0x6000\""), std::string::npos);
  EXPECT_NE(str(*full).find("\"storage\": {"), std::string::npos);
  DumpConfig cfg;
  cfg.SkipCode = true;
  cfg.SkipStorage = true;
  auto skipped = f.state->Dump(&cfg);
  ASSERT_TRUE(skipped.ok());
  // The closing quote is part of the search text; without it "codeHash", which stays in the
  // output, would match too.
  EXPECT_EQ(str(*skipped).find("\"code\""), std::string::npos);
  EXPECT_EQ(str(*skipped).find("\"storage\""), std::string::npos);
  EXPECT_EQ(str(*skipped).rfind("{\n    \"root\": ", 0), 0u);
}

TEST(StateDump, MaxAndStartPageThroughTheAccounts) {
  Fixture f(5);
  std::vector<Bytes> keys;
  for (int i = 1; i <= 5; ++i) keys.push_back(keyOf(addr(static_cast<uint8_t>(i))));
  std::sort(keys.begin(), keys.end());

  struct Case {
    uint64_t max;
    size_t reported;
    Bytes next;
  };
  // Next is the first account not reported: with Max 2 that is keys[2]. With Max 5 all five fit,
  // nothing remains and Next stays empty.
  for (const Case& c : {Case{0, 5, {}}, Case{5, 5, {}}, Case{2, 2, keys[2]}}) {
    DumpConfig cfg;
    cfg.Max = c.max;
    auto d = f.state->IteratorDump(&cfg);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Accounts.size(), c.reported) << c.max;
    EXPECT_EQ(d->Next, c.next) << c.max;
  }

  DumpConfig cfg;
  cfg.Max = 2;
  auto first = f.state->IteratorDump(&cfg).value();
  cfg.Max = 0;
  // Start is inclusive, so passing Next on unchanged neither skips nor repeats an account: 2 in
  // the first page, 3 in the rest.
  cfg.Start = first.Next;
  auto rest = f.state->IteratorDump(&cfg).value();
  EXPECT_EQ(rest.Accounts.size(), 3u);
  EXPECT_TRUE(rest.Next.empty());
  for (const auto& [a, acc] : rest.Accounts) {
    EXPECT_GE(acc.SecureKey, keys[2]);
    EXPECT_EQ(first.Accounts.count(a), 0u);
  }
  // The continuation key is written in standard Base64.
  EXPECT_NE(ToJSON(first).find("\"next\":\""), std::string::npos);
  EXPECT_EQ(ToJSON(rest).find("\"next\""), std::string::npos);
}

TEST(StateDump, MissingPreimagesShareTheZeroAddress) {
  Fixture f(3, /*preimages=*/false);
  auto d = f.state->RawDump(nullptr).value();
  // All three accounts are reported under the zero address, so the map keeps a single entry.
  ASSERT_EQ(d.Accounts.size(), 1u);
  EXPECT_EQ(d.Accounts.begin()->first, Address{});
  // Slot keys without preimages collapse onto the zero hash as well.
  DumpConfig only;
  // Accounts whose address cannot be recovered are dropped, which here means all of them.
  only.OnlyWithAddresses = true;
  EXPECT_TRUE(f.state->RawDump(&only).value().Accounts.empty());
}

TEST(StateDump, IterativeDumpStreamsOneObjectPerLine) {
  Fixture f(2);
  std::ostringstream out;
  JSONEncoder enc(out);
  DumpConfig cfg;
  cfg.SkipStorage = true;
  ASSERT_FALSE(f.state->IterativeDump(&cfg, enc));
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // No indent is set, so each object takes one line: the root and two accounts make three.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"root\":\"" + f.root.Hex() + "\"}");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("{\"balance\":", 0), 0u);
    EXPECT_NE(lines[i].find("\"address\":\"0xaa"), std::string::npos);
  }
}

TEST(StateDump, UndecodableAccountStopsTheWalkWithAnError) {
  Fixture f(2);
  // Writes straight into the account trie, past the account encoding; these two bytes do not
  // decode as an account.
  ASSERT_FALSE(f.state->trie->TryUpdate(addr(9), Bytes{0x01, 0x02}));
  auto d = f.state->RawDump(nullptr);
  EXPECT_FALSE(d.ok());
}

TEST(StateDump, MissingAccountNodeIsAnError) {
  Fixture f(5);
  // The nodes have to be on disk first, or the deletions below would not reach them.
  ASSERT_FALSE(f.db->TrieDB()->Commit(f.root, false));
  std::vector<Hash> below;
  for (auto it = f.state->trie->NodeIterator({}); it->Next(true);) {
    // Entries with a zero hash are not stored under a hash of their own. The root is spared so
    // that the state can still be opened and the failure comes from the walk.
    if (it->Hash() != Hash{} && it->Hash() != f.root) below.push_back(it->Hash());
  }
  ASSERT_FALSE(below.empty());
  for (const Hash& n : below) ASSERT_FALSE(f.db->DiskDB()->Delete(n));
  auto reopened = StateDB::New(f.root, f.db, nullptr).value();
  EXPECT_FALSE(reopened->RawDump(nullptr).ok());
}

TEST(JSONIndent, MatchesTheStreamForm) {
  struct Case {
    std::string in, prefix, indent, want;
  };
  for (const Case& c : {
           // The cases cover an empty object, which stays on one line, a prefix on all lines but
           // the first, and punctuation and an escaped quote inside a string, which must not cause
           // a break.
           Case{"{}", "", "    ", "{}"},
           Case{"{\"a\":[1,2],\"b\":{}}", ">", "  ", "{\n>  \"a\": [\n>    1,\n>    2\n>  ],\n>  \"b\": {}\n>}"},
           Case{"{\"s\":\"x,{:}\\\"y\"}", "", "\t", "{\n\t\"s\": \"x,{:}\\\"y\"\n}"},
       }) {
    EXPECT_EQ(IndentJSON(c.in, c.prefix, c.indent), c.want) << c.in;
  }
}

TEST(JSONEncoder, EscapesHTMLUnlessSwitchedOff) {
  std::ostringstream a, b;
  JSONEncoder ea(a), eb(b);
  eb.SetEscapeHTML(false);
  ASSERT_FALSE(ea.EncodeJSON("{\"k\":\"<&>\"}"));
  ASSERT_FALSE(eb.EncodeJSON("{\"k\":\"<&>\"}"));
  EXPECT_EQ(a.str(), "{\"k\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(b.str(), "{\"k\":\"<&>\"}\n");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state
