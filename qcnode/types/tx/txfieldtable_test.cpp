// What every field accessor gives for every kind, as a text table checked in
// under testdata/txfields.txt: one line per kind and accessor whose answer
// differs from the accessor's none result. A pointer into the record shows
// as its byte offset in the record (@N), one at a shared constant by the
// constant's name, one at a value held elsewhere as "heap" (with the value
// where the accessor gives one); by-value answers show their values. The
// placeholder record (TxDummy) is listed under every code, since the ledger
// keeps one under code 0. Regenerate (after a deliberate change of the
// samples or of a record's layout, never of what an accessor reads) with
// QC_REGEN_TX_FIELDS=1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "types/core/constants.h"
#include "types/core/testutil_test.h"
#include "types/tx/txfields.h"
#include "types/tx/txsamples_test.h"

namespace qc::types {
namespace {

using testutil::ToHex;

// These fixed addresses are passed to accessors that take one, and FieldProbe compares pointers
// with the addresses of these very objects. An accessor that hands its argument back therefore
// shows as "owner", "host" or "receiver", while one that points at an equal address stored in the
// record shows as an offset.
const Address kFieldOwner = testutil::A(99);
const Address kFieldHost = testutil::A(3);  // the sample open account's host
const Address kFieldReceiver = testutil::A(98);

// The record's own size, for telling a pointer into it from one elsewhere.
size_t recordSize(const TxData& tx) {
// One dynamic_cast test per kind. The size follows the object's real record type and not its Type
// field, so it stays right for records whose code a test has overwritten.
#define QC_TX_FIELD_SIZE(CODE, NAME, RECORD, ...) \
  if (dynamic_cast<const RECORD*>(&tx)) return sizeof(RECORD);
  QC_TX_KINDS(QC_TX_FIELD_SIZE)
#undef QC_TX_FIELD_SIZE
  if (dynamic_cast<const TxDummy*>(&tx)) return sizeof(TxDummy);
  // A size of 0 makes the range test in FieldProbe::where empty, so for an unlisted record type
  // even a pointer into the record shows as "heap".
  return 0;
}

// Turns a pointer into text that is the same on every run, which a raw address would not be. It
// does not own the record, so the record must outlive the probe; tx is null for the table's "no
// transaction" part.
struct FieldProbe {
  const TxData* tx;

  std::string where(const void* p) const {
    if (!p) return "-";
    // The named constants are compared by address, not by value: a zero amount inside the record
    // still shows as an offset. They are tested ahead of the range check, which would call them
    // "heap".
    if (p == &Currency_0) return "Currency_0";
    if (p == &BlankDigest) return "BlankDigest";
    if (p == &BlankVPublicKey) return "BlankVPublicKey";
    if (p == &kFieldOwner) return "owner";
    if (p == &kFieldHost) return "host";
    if (p == &kFieldReceiver) return "receiver";
    // Without a record there is no range to measure against, so a pointer to none of the named
    // constants gets a word of its own instead of "heap".
    if (!tx) return "elsewhere";
    // The range test works on integers because ordering pointers into unrelated objects has no
    // specified result in C++. With a record of 200 bytes at 1000, a pointer to 1048 gives "@48",
    // and 1200, the first byte past it, gives "heap".
    const auto b = reinterpret_cast<uintptr_t>(tx);
    const auto q = reinterpret_cast<uintptr_t>(p);
    if (q >= b && q < b + recordSize(*tx)) return "@" + std::to_string(q - b);
    return "heap";
  }
  // A lone pointer: "" for none.
  std::string only(const void* p) const { return p ? where(p) : ""; }
};

std::string cur(const Currency& c) { return c.String(); }
template <class A>
std::string hexOf(const A& a) {
  return ToHex(ByteView(a.data(), a.size()));
}
// Place, length and bytes joined by colons. An empty view without a data pointer starts "-:0:", so
// it can be told from an empty view that points somewhere.
std::string view(const FieldProbe& p, ByteView v) {
  return p.where(v.data()) + ":" + std::to_string(v.size()) + ":" + ToHex(v);
}
// Each token shows the first four hex digits of its id, that is two bytes, and its amount, as in
// "[ ab12=5 ]"; an empty list gives "[ ]". Sample ids that share their first two bytes would look
// alike here.
std::string tokenList(const TokenValues& l) {
  std::string s = "[";
  for (const auto& e : l) s += " " + hexOf(e.TokenID).substr(0, 4) + "=" + cur(e.TokenValue);
  return s + " ]";
}
bool isZero(const Currency& c) { return c.Sign() == 0; }
// A value with its presence flag; "" for none (absent and blank).
std::string flagged(bool has, bool blank, const std::string& text) {
  // Just the pair of a false flag and a blank value counts as none. A true flag with a zero amount
  // still gives a "yes" line, and a false flag with a leftover value gives a "no" line, so neither
  // case drops out of the table unnoticed.
  if (!has && blank) return "";
  return std::string(has ? "yes " : "no ") + text;
}

// One accessor: its name and its answer as text ("" for the none result).
struct FieldAccessor {
  // The callback takes the shared pointer, not a plain reference, because the
  // DetachKeyBindInfoFromTx rows pass it on and compare it with the pointer they get back.
  const char* name;
  std::function<std::string(const FieldProbe&, const TxPtr&)> show;
};

// The order of this list is the order of the lines under each head, so moving an entry changes the
// recorded table. An entry's text must be empty for the none result, since writeFieldLines drops
// empty answers.
std::vector<FieldAccessor> fieldAccessors() {
  return {
      {"GetBalanceFromTx",
       [](const FieldProbe&, const TxPtr& t) {
         auto [has, b] = GetBalanceFromTx(t.get());
         return flagged(has, isZero(b), cur(b));
       }},
      {"GetSentAmountFromLeadTx",
       [](const FieldProbe&, const TxPtr& t) -> std::string {
         Currency c = GetSentAmountFromLeadTx(t.get());
         return isZero(c) ? "" : cur(c);
       }},
      {"GetReceivedAmountFromFollowTx",
       [](const FieldProbe&, const TxPtr& t) {
         auto [c, has] = GetReceivedAmountFromFollowTx(t.get());
         return flagged(has, isZero(c), cur(c));
       }},
      {"GetIncentiveInfoFromTx",
       [](const FieldProbe&, const TxPtr& t) -> std::string {
         IncentiveInfo i = GetIncentiveInfoFromTx(t.get());
         // All four parts must be at their defaults before the answer counts as none; a shard,
         // round or amount that is set while the flag is false still gets a line.
         if (!i.has && i.shard == 0 && i.round == 0 && isZero(i.amount)) return "";
         return std::to_string(i.has) + " " + std::to_string(i.shard) + " " + std::to_string(i.round) + " " +
                cur(i.amount);
       }},
      {"GetLockBalanceFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         LockBalanceInfo l = GetLockBalanceFromTx(t.get());
         // None means the very address of Currency_0, not an amount of zero: a pointer to a zero
         // lock balance in the record is still listed, with its offset.
         if (!l.has && !l.vmeId && l.lockBalance == &Currency_0) return "";
         return std::to_string(l.has) + " " + p.where(l.vmeId) + " " + p.where(l.lockBalance) +
                (l.vmeId ? " " + hexOf(*l.vmeId) : "") + (l.lockBalance ? " " + cur(*l.lockBalance) : "");
       }},
      {"GetGatheredFuelBalanceFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         const Currency* c = GetGatheredFuelBalanceFromTx(t.get());
         return p.only(c);
       }},
      {"GetRevocableInfoFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         RevocableInfo r = GetRevocableInfoFromTx(t.get());
         // As for the lock balance, the three amounts are tested by address. One of them pointing
         // into the record, or a nonzero start, is enough for a line that shows all four parts.
         if (r.from == 0 && r.fuel == &Currency_0 && r.amount == &Currency_0 && r.lock == &Currency_0) return "";
         return std::to_string(r.from) + " " + p.where(r.fuel) + " " + p.where(r.amount) + " " + p.where(r.lock);
       }},
      {"GetAddrFromTx", [](const FieldProbe& p, const TxPtr& t) { return p.only(GetAddrFromTx(t.get())); }},
      {"GetTargetFromTx", [](const FieldProbe& p, const TxPtr& t) { return p.only(GetTargetFromTx(t.get())); }},
      {"GetContractFromLeadTx",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetContractFromLeadTx(t.get())); }},
      {"GetPrevHostFromTx", [](const FieldProbe& p, const TxPtr& t) { return p.only(GetPrevHostFromTx(t.get())); }},
      {"GetRepresentativeFromTx",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetRepresentativeFromTx(kFieldOwner, t.get())); }},
      {"GetKeyFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         auto [k, h] = GetKeyFromTx(t.get());
         if (!k && !h) return "";
         return p.where(k) + " " + p.where(h);
       }},
      {"GetPublicKeyInfoFromTx(its round)",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         auto [k, sd] = GetPublicKeyInfoFromTx(t->Round, t.get());
         if (!k && sd == BlankShortDigest) return "";
         return p.where(k) + " " + hexOf(sd);
       }},
      {"GetPublicKeyInfoFromTx(the next round)",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         // Asking for one round past the record's own shows whether the answer depends on the
         // round: a key given for both rounds appears on both lines, and one tied to a single
         // round on just one of them.
         auto [k, sd] = GetPublicKeyInfoFromTx(t->Round + 1, t.get());
         if (!k && sd == BlankShortDigest) return "";
         return p.where(k) + " " + hexOf(sd);
       }},
      {"GetValidateKeyFromTx(owner)",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetValidateKeyFromTx(kFieldOwner, t.get())); }},
      {"GetValidateKeyFromTx(host)",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetValidateKeyFromTx(kFieldHost, t.get())); }},
      {"DetachKeyBindInfoFromTx(master)",
       [](const FieldProbe&, const TxPtr& t) -> std::string {
         TxPtr d = DetachKeyBindInfoFromTx(testutil::MasterAddress(), t);
         // Getting the same pointer back means nothing was detached. A new pointer is described by
         // its dynamic record type, by whether its stored bytes equal the original's, and by its
         // signed hash, so a copy that differs in any stored byte is noticed.
         if (d == t) return "";
         if (!d) return "-";
         return std::string("copy ") + (typeid(*d) == typeid(*t) ? "same record" : "other record") + " " +
                (testutil::StoredTx(*d) == testutil::StoredTx(*t) ? "same bytes" : "other bytes") + " " +
                hexOf(*calculateTxHash(*d, true));
       }},
      {"DetachKeyBindInfoFromTx(other)",
       [](const FieldProbe&, const TxPtr& t) -> std::string {
         // The same call for an address other than the master address. Here the line says only
         // whether a new record or a null came back.
         TxPtr d = DetachKeyBindInfoFromTx(testutil::A(1), t);
         if (d == t) return "";
         return d ? "copy" : "-";
       }},
      {"GetRefTxInfoFromTx",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetRefTxInfoFromTx(t.get())); }},
      {"GetRefVtxInfoFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         // The receiver is passed by address, so an accessor that returns this argument shows
         // "receiver", while one that returns a field of the record shows an offset.
         auto [a, r] = GetRefVtxInfoFromTx(t.get(), &kFieldReceiver);
         if (!a && !r) return "";
         return p.where(a) + " " + p.where(r);
       }},
      {"GetTokenHashFromTx",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetTokenHashFromTx(t.get())); }},
      {"EnumTokenBalancesFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         std::string s;
         // This pass answers false for every token, so it collects all that the accessor is
         // willing to list, with the place of both the id and the amount.
         EnumTokenBalancesFromTx(t.get(), [&](const TokenID& id, const Currency& v) {
           s += " " + p.where(&id) + ":" + hexOf(id).substr(0, 4) + "=" + p.where(&v) + ":" + cur(v);
           return false;
         });
         int calls = 0;
         // This pass answers true on the first call. A count of 1 shows that the enumeration
         // stopped when told to; a larger count would show that it went on regardless.
         EnumTokenBalancesFromTx(t.get(), [&](const TokenID&, const Currency&) { return ++calls > 0; });
         return s.empty() && calls == 0 ? "" : "calls until true " + std::to_string(calls) + ":" + s;
       }},
      {"GetSentTokenAmountsFromLeadTx",
       [](const FieldProbe&, const TxPtr& t) -> std::string {
         TokenValues l = GetSentTokenAmountsFromLeadTx(t.get());
         return l.empty() ? "" : tokenList(l);
       }},
      {"GetReceivedTokenAmountsFromFollowTx",
       [](const FieldProbe&, const TxPtr& t) {
         auto [l, has] = GetReceivedTokenAmountsFromFollowTx(t.get());
         return flagged(has, l.empty(), tokenList(l));
       }},
      {"GetAssetHashFromTx",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetAssetHashFromTx(t.get())); }},
      {"GetStoredDataHashFromTx",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetStoredDataHashFromTx(t.get())); }},
      {"GetStoredDataInfoFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         StoredDataView v = GetStoredDataInfoFromTx(t.get());
         // The data pointer is part of the test, so an empty view that points at something is
         // listed although it holds no bytes.
         if (!v.data.data() && v.data.empty() && v.label == 0 && v.prev == 0) return "";
         return view(p, v.data) + " " + std::to_string(v.label) + " " + std::to_string(v.prev);
       }},
      {"GetCoreScriptFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         CoreScriptView v = GetCoreScriptFromTx(t.get());
         if (!v.scriptProvide.data() && !v.scriptAccept.data() && v.scriptProvide.empty() &&
             v.scriptAccept.empty() && !v.args)
           return "";
         return view(p, v.scriptProvide) + " " + view(p, v.scriptAccept) + " " + p.where(v.args);
       }},
      {"GetVmEngineTypeFromTx",
       [](const FieldProbe&, const TxPtr& t) {
         auto [has, b] = GetVmEngineTypeFromTx(t.get());
         return flagged(has, b.empty(), ToHex(b));
       }},
      {"GetVmEngineBlockFromTx",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetVmEngineBlockFromTx(t.get())); }},
      {"GetContractFuelLimitFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         const Currency* c = GetContractFuelLimitFromTx(t.get());
         // The shared zero is the none result here. A null pointer would not be dropped but shown
         // as "-".
         return c == &Currency_0 ? "" : p.where(c);
       }},
      {"GetContractStateHashFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         auto [d, h] = GetContractStateHashFromTx(t.get());
         // The none height is -1, so a real height of 0 is still listed.
         if (!d && h == -1) return "";
         return p.where(d) + " " + std::to_string(h);
       }},
      {"GetContractCodeFromTx",
       [](const FieldProbe& p, const TxPtr& t) -> std::string {
         auto [a, type, code] = GetContractCodeFromTx(t.get());
         if (!a && type.empty() && code.empty()) return "";
         return p.where(a) + " " + ToHex(type) + " " + ToHex(code);
       }},
      {"GetContractRewardedHeightFromTx",
       [](const FieldProbe& p, const TxPtr& t) { return p.only(GetContractRewardedHeightFromTx(t.get())); }},
      // Last: it changes the record.
      {"SetBalanceOfTx",
       [](const FieldProbe&, const TxPtr& t) -> std::string {
         // Writes 4242 and reads it back through GetBalanceFromTx, so the line proves that both
         // functions use the same field. The record stays changed afterwards, which is why this
         // entry must remain last and why each table section starts from a fresh record.
         if (!SetBalanceOfTx(t.get(), testutil::C(4242))) return "";
         return "set, then " + cur(GetBalanceFromTx(t.get()).second);
       }},
  };
}

// Prints the head even when no accessor has an answer, so a kind with nothing to tell still has
// its place in the table. The record is modified by the last accessor, so callers must not reuse
// it for a second table.
void writeFieldLines(std::ostream& out, const std::string& head, const TxPtr& tx) {
  const FieldProbe p{tx.get()};
  out << head << "\n";
  for (const auto& a : fieldAccessors()) {
    const std::string s = a.show(p, tx);
    if (!s.empty()) out << "  " << a.name << " " << s << "\n";
  }
}

// Builds the whole table in three parts: the sample of each kind, the placeholder under a range of
// codes, and the calls without a transaction. Both tests that touch the data file use this one
// function, so what is written and what is compared have the same form.
std::string fieldTable() {
  std::ostringstream out;
  for (int k = 0; k < TX_END; ++k) {
    char head[64];
    std::snprintf(head, sizeof head, "%02d %s", k, kTxKinds[k].name);
    writeFieldLines(out, head, testutil::SampleTx(k));
  }
  // Besides the codes of the kinds, the placeholder is tried under TX_END, the first code past
  // them, under -1, and under -128 and 127, the two ends of a signed byte.
  std::vector<int> codes = {-128, -1};
  for (int k = 0; k <= TX_END; ++k) codes.push_back(k);
  codes.push_back(127);
  for (int c : codes) {
    auto dummy = std::make_shared<TxDummy>();
    dummy->Type = static_cast<TxType>(c);
    // A nonzero height keeps an answer taken from the record's height apart from a default of
    // zero.
    dummy->Height = 7;
    writeFieldLines(out, "TxDummy under " + std::to_string(c), dummy);
  }
  {
    const FieldProbe p{nullptr};
    out << "no transaction\n";
    for (const auto& a : fieldAccessors()) {
      // rfind with position 0 is a prefix test, so one check covers both GetPublicKeyInfo rows and
      // the other both Detach rows. The former dereference the pointer for its round and would
      // crash on an empty one.
      if (std::string(a.name).rfind("GetPublicKeyInfo", 0) == 0 || std::string(a.name).rfind("Detach", 0) == 0)
        continue;  // these read the record's round or keep the pointer
      const std::string s = a.show(p, TxPtr());
      if (!s.empty()) out << "  " << a.name << " " << s << "\n";
    }
  }
  return out.str();
}

std::string fieldTablePath() { return std::string(QC_TEST_DATA_DIR) + "/txfields.txt"; }

// Defined ahead of the comparison, so in the usual definition order the comparison already reads
// the new table in the same run. The temporary stream is closed at the end of its statement, which
// puts the text on disk before the test ends.
TEST(TxFieldTableTest, Regenerate) {
  if (!std::getenv("QC_REGEN_TX_FIELDS")) GTEST_SKIP() << "set QC_REGEN_TX_FIELDS=1 to rewrite testdata/txfields.txt";
  std::ofstream(fieldTablePath()) << fieldTable();
}

// Every kind's answers are the recorded ones, field by field.
TEST(TxFieldTableTest, EveryKindAnswersAsRecorded) {
  std::ifstream f(fieldTablePath());
  ASSERT_TRUE(f) << fieldTablePath();
  std::stringstream want;
  want << f.rdbuf();
  std::istringstream got(fieldTable()), exp(want.str());
  std::string g, e, head;
  int line = 0;
  while (true) {
    // Both streams are read before either result is looked at, so they stay on the same line
    // number. The loop ends when both have run out together.
    const bool hg = static_cast<bool>(std::getline(got, g));
    const bool he = static_cast<bool>(std::getline(exp, e));
    ++line;
    if (!hg && !he) break;
    // Heads start in the first column and answers with two spaces. Keeping the last head lets a
    // mismatch name the record it belongs to, which the line number alone does not tell.
    if (!e.empty() && e[0] != ' ') head = e;
    ASSERT_EQ(g, e) << "line " << line << " (under " << head << ")";
  }
}

// A record that is not its kind's, under any code, answers like the
// placeholder under that code: only what the kind alone fixes.
TEST(TxFieldTableTest, ARecordOfAnotherKindGivesOnlyWhatItsKindFixes) {
  // The range takes in one code below the first kind and one past the last, so codes without a
  // kind are covered too.
  for (int c = -1; c <= TX_END; ++c) {
    auto dummy = std::make_shared<TxDummy>();
    dummy->Type = static_cast<TxType>(c);
    std::ostringstream want;
    // An empty head on both sides lets the two texts be compared whole. The placeholder is built
    // anew for each code because writing its lines changes it.
    writeFieldLines(want, "", dummy);
    TxBase b;
    b.Type = static_cast<TxType>(c);
    const TxPtr own = CreateTxData(b);
    for (int k = 0; k < TX_END; ++k) {
      TxPtr tx = testutil::SampleTx(k);
      // Several codes may share one record type. A sample of the type that this code creates is no
      // stranger under it and is left out; when CreateTxData gives no record for the code, every
      // sample is compared.
      if (own && typeid(*own) == typeid(*tx)) continue;
      // Just the code changes while the body stays that of kind k. An accessor that picked its
      // record by code alone, without checking the real type, would read foreign bytes and give
      // other text than the placeholder.
      tx->Type = static_cast<TxType>(c);
      std::ostringstream got;
      writeFieldLines(got, "", tx);
      EXPECT_EQ(got.str(), want.str()) << "record of kind " << k << " under code " << c;
    }
  }
}

}  // namespace
}  // namespace qc::types
