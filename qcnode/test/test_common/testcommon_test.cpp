/*
 * Checks the shared helpers of the node tests: the registry of simulated accounts, the split of
 * initial balances, the network id read from saved configuration, the move of the database folder,
 * the command-line flags and the host key record. Much of this state belongs to the process: the
 * saving switch with its registry, the activation switch, the database location, the working
 * directory and the flag values. Each test that changes such a value puts another back before it
 * ends, partly through small guard objects whose destructors do it. Entries of the registry are
 * addressed by the order of creation, so the account tests start from an emptied registry.
 */
#include "test/test_common/testcommon.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "crypto/rand/rand.h"
#include "ledger/world/worldshardinfo.h"
#include "node/state/nodeflags.h"
#include "node/nodegenesis_test.h"
#include "types/core/constants.h"
#include "types/core/currency.h"
#include "types/core/flexkey.h"
#include "types/keys/validationkey.h"
#include "util/osfile/osfile.h"
#include "util/testsupport/testsupport.h"

namespace qc::test::test_common {
namespace {

namespace tctfs = std::filesystem;

// Gives a test its own folder and brings the database location flag back when the test leaves its
// scope. The member order matters: `path` is read from `tmp`, so `tmp` has to be built first.
struct tcTempDir {
  util::testsupport::TempFolder tmp{"testcommon"};
  std::string path = tmp.str();
  // Read while the guard is built, so a test has to create the guard before it stores its own
  // location; otherwise the test's value would be the one restored.
  std::string savedDb = node::state::NodeFlags().dbLocation->Get();
  ~tcTempDir() { node::state::NodeFlags().dbLocation->Store(savedDb); }
};

// A source that repeats the same bytes: every account it makes is the same.
class tcRepeatingReader final : public crypto::rand::IReader {
 public:
  size_t Read(std::span<uint8_t> buf, Error&) override {
    // The bytes depend on the position alone (1, 8, 15, ...; position 37 gives 260, stored as 4),
    // so each call starts the same sequence again and two accounts drawn from this reader get the
    // same key material.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 1);
    return buf.size();
  }
};

// Sets whether created accounts are recorded and empties the registry on entry and on exit, so
// that counts and indexes in a test start at 0 and no entry reaches the next test.
struct tcSavingSwitch {
  // The member initializer runs before the constructor body, so this holds the value from before
  // the switch was set.
  bool before = ENABLE_SAVING_ACCOUNTINFO.load();
  explicit tcSavingSwitch(bool on) {
    ENABLE_SAVING_ACCOUNTINFO = on;
    ResetAccountRegistry();
  }
  ~tcSavingSwitch() {
    ENABLE_SAVING_ACCOUNTINFO = before;
    ResetAccountRegistry();
  }
};

TEST(TestCommonAccounts, GenesisAccountsLiveInTheAskedShardAndTheRegistryFollowsTheSwitch) {
  {
    // The inner block ends this guard before the one for the switched-off half is built; each then
    // restores the value it found, in the right order.
    tcSavingSwitch on(true);
    for (int i = 0; i < 3; ++i) {
      auto r = SimulCreateAccount(nullptr, i, false, true, 3, false);
      ASSERT_TRUE(r.ok()) << r.error().text();
      // The home shard is computed again from the address itself, so the check does not rest on
      // what the creating call reports.
      EXPECT_EQ(ledger::world::CalculateHomeShard(r.value().account->Addr, MAX_TOTAL_SHARD), 3);
      EXPECT_EQ(r.value().vpk, types::VPublicKey{}) << "no validation key without a host";
    }
    EXPECT_EQ(TcnGetAccountsLen(), 3u);
    auto first = TcnGetAccountAt(0);
    ASSERT_TRUE(first);
    auto found = TcnGetAccount(first->Addr);
    ASSERT_TRUE(found);
    // Compares the pointers: the lookup by address and the lookup by index must hand out one
    // shared object, since a change of `Active` made through one has to be seen through the other.
    EXPECT_EQ(found->get(), first.get());
    EXPECT_FALSE(TcnGetAccountAt(3));
    TestNotifyAccountActivated(1);
    EXPECT_TRUE(TcnGetAccountAt(1)->Active);
    TestNotifyAccountActivated(99);  // none there: nothing happens

    // An address made twice is refused with an error, not a stop.
    tcRepeatingReader same;
    ASSERT_TRUE(SimulCreateAccountRaw(nullptr, &same, false, false, true, -1, 10, false).ok());
    // The index differs from the call before (11 against 10), so only the repeated random bytes
    // can make the addresses equal.
    auto dup = SimulCreateAccountRaw(nullptr, &same, false, false, true, -1, 11, false);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().text(), "duplicate addr");
    // Three accounts from the loop and one from the repeating reader; the refused one left no
    // entry.
    EXPECT_EQ(TcnGetAccountsLen(), 4u);
  }
  // With the switch off, creation still succeeds but records nothing, so the count stays at the 0
  // the guard's reset left.
  tcSavingSwitch off(false);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(SimulCreateAccount(nullptr, i, false, false, 3, false).ok());
  EXPECT_EQ(TcnGetAccountsLen(), 0u);
}

TEST(TestCommonAccounts, OpeningTheInactiveAccountsDropsThoseKnownToBeOpen) {
  tcSavingSwitch on(true);
  const bool autoBefore = G_AutoActivate.load();
  node::gentest::Folder dir;
  network::MemBus bus{230'000'000'000'000'000};
  auto n = node::gentest::StartedNode(bus, 1, 0x7b, true);
  n->TestSetLocalShard(true);
  n->TestSetupShard(1, 0);
  // Entry 0: the genesis host, open in the node's ledger.
  auto host = SimulCreateAccount(n.get(), 1, true, true, -1, false);
  ASSERT_TRUE(host.ok()) << host.error().text();
  const AccountInfoPtr h = host.value().account;
  // The genesis call below takes this signature of the master key over the node public key's
  // bytes, along with both public keys.
  auto keySign = types::SignByMasterKey(&h->Msk, h->Pk.ToBytes());
  ASSERT_TRUE(keySign.ok());
  // The call's return value is dropped; its outcome is judged by this error object alone.
  Error gerr;
  (void)n->TestCreateGenesisAccount(h->Addr, h->Sk, h->Pk, keySign.value(), h->Mpk, host.value().vpk,
                                    types::GENESIS_BALANCE, &gerr);
  ASSERT_FALSE(gerr) << gerr.text();
  // Entries 1 to 3: guests that received nothing; entry 2 is reported open.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SimulCreateAccount(n.get(), 2 + i, false, false, -1, false).ok());
  TestNotifyAccountActivated(2);
  // A report of activation does not shorten the inactive list by itself: entry 2 is already
  // marked, yet all four are still listed until the next opening pass.
  ASSERT_EQ(TcnGetInactiveAccountsLen(), 4u);

  G_AutoActivate = false;
  EXPECT_FALSE(TestOpenAccountOnInactiveAccounts(-1));
  EXPECT_EQ(TcnGetInactiveAccountsLen(), 4u) << "nothing happens without automatic activation";
  EXPECT_FALSE(h->Active);

  G_AutoActivate = true;
  // This pass drops entry 0, found open in the ledger, and entry 2, marked by the report: 4 - 2 =
  // 2.
  EXPECT_TRUE(TestOpenAccountOnInactiveAccounts(0));
  EXPECT_EQ(TcnGetInactiveAccountsLen(), 2u) << "the open host and the account reported open leave the list";
  // `h` points to the registry's own object, so the pass that found the host open has also set its
  // mark.
  EXPECT_TRUE(h->Active);
  // The guests have nothing to open with: the proposals are refused and they stay.
  EXPECT_TRUE(TestOpenAccountOnInactiveAccounts(-1));
  EXPECT_EQ(TcnGetInactiveAccountsLen(), 2u);
  // Leaving the inactive list does not renumber the registry: the two guests are still entries 1
  // and 3.
  EXPECT_FALSE(TcnGetAccountAt(1)->Active);
  EXPECT_FALSE(TcnGetAccountAt(3)->Active);
  (void)n->EndNode();
  G_AutoActivate = autoBefore;
}

// Moves the entries bound to one node over to another and checks that a third node's entry is left
// alone.
TEST(TestCommonAccounts, ARestartedNodeTakesOverTheAccountsOfTheOneItReplaces) {
  tcSavingSwitch on(true);
  node::Node a, b, c;
  // Entries 0 and 2 belong to `a` and entry 1 to `b`, so a rebinding that stopped at the first
  // match, or took every entry, would show.
  for (node::Node* n : {&a, &b, &a}) ASSERT_TRUE(SimulCreateAccount(n, 1, false, false, -1, false).ok());
  // With the last argument true the account is created but not recorded, which is why the count
  // below is 3 and not 4.
  ASSERT_TRUE(SimulCreateAccount(&a, 7, false, false, -1, true).ok());  // one of an initial set
  RebindAccountsNode(&a, &c);
  EXPECT_EQ(TcnGetAccountAt(0)->Node, &c);
  EXPECT_EQ(TcnGetAccountAt(1)->Node, &b);
  EXPECT_EQ(TcnGetAccountAt(2)->Node, &c);
  EXPECT_EQ(TcnGetAccountsLen(), 3u);
}

// Ten units are 10^19 of the smallest unit. Divided by 3 that is 3333333333333333333, and the last
// nine digits are then cut to zeros. A divider of 0 or below gives a zero balance instead of a
// division.
TEST(TestCommonBalances, InitialBalancesAreRoundedDownToTheCutOff) {
  const types::Currency ten = types::MakeCurrency(10, types::CuUnit);
  struct row {
    int64_t divider;
    const char* want;
  };
  const row rows[] = {
      {3, "3333333333000000000"}, {1, "10000000000000000000"}, {7, "1428571428000000000"}, {0, "0"}, {-2, "0"},
  };
  for (const row& r : rows) EXPECT_EQ(GetInitialBalanceForAccount(ten, r.divider).String(), r.want) << r.divider;
}

TEST(TestCommonFiles, TheNetworkIdOfTheSavedConfiguration) {
  tcTempDir d;
  node::state::NodeFlags().dbLocation->Store(d.path + "/db");
  const std::string savedWd = util::osfile::GetWd();
  util::osfile::SetWd(d.path + "/wd");
  // An output file stream does not create missing folders, so both must exist before the
  // configuration files are written.
  tctfs::create_directories(d.path + "/db");
  tctfs::create_directories(d.path + "/wd");
  auto saved = ReadSavedNetworkId();
  ASSERT_TRUE(saved.ok());
  // A missing file is a success with an empty value, kept apart from a file that is there but
  // cannot be used, which is an error.
  EXPECT_FALSE(*saved) << "no file: nothing saved";
  // The stream is a temporary, closed at the end of the statement, so the text is on file before
  // the next read.
  std::ofstream(d.path + "/wd/config.json") << R"({"nodeid": "ab"})";
  saved = ReadSavedNetworkId();
  ASSERT_FALSE(saved.ok()) << "a file without NetworkID in the working directory";
  EXPECT_NE(saved.error().text().find(d.path + "/wd/config.json"), std::string::npos) << saved.error().text();
  // The unusable file in the working directory is still there; the read succeeds because the
  // database folder's file is taken before it.
  std::ofstream(d.path + "/db/config.json") << R"({"NetworkID": 77})";
  saved = ReadSavedNetworkId();
  ASSERT_TRUE(saved.ok()) << "the database folder first";
  EXPECT_EQ(*saved, std::optional<int64_t>(77));
  util::osfile::SetWd(savedWd);
}

// A saved network id is an integer from 0 up, as a number or a decimal text;
// every other file is refused, so no start takes a damaged file for a change
// of network.
TEST(TestCommonFiles, OnlyAWholeNetworkIdIsTakenFromAConfigText) {
  struct row {
    std::string text;
    // Valid ids start at 0, so -1 is free to mark a refusal.
    int64_t id;  // -1: refused
  };
  // The accepted rows reach both ends of the range, 0 and 2^63 - 1. 18446744073709551615 is 2^64 -
  // 1, which would turn into -1 if it were simply cast to a signed number; it has to be refused
  // before that. The row without its closing brace shows that a readable id does not save a broken
  // text.
  const row rows[] = {
      {R"({"networkid": 60131})", 60131},
      {R"({"NetworkID": "60131"})", 60131},
      {R"({"networkid": 0})", 0},
      {R"({"networkid": 9223372036854775807})", INT64_MAX},
      {R"({"networkid": -1})", -1},
      {R"({"networkid": 1180591620717411303424})", -1},  // 2^70
      {R"({"networkid": 18446744073709551615})", -1},
      {R"({"networkid": "abc"})", -1},
      {R"({"networkid": 1.5})", -1},
      {R"({"networkid": [1]})", -1},
      {R"({"networkid": null})", -1},
      {R"({"nodeid": "ab"})", -1},
      {R"({"networkid": 60131)", -1},
      {"[]", -1},
      {"", -1},
  };
  for (const row& r : rows) {
    const Result<int64_t> got = NetworkIdOfConfigText(r.text);
    if (r.id < 0) {
      EXPECT_FALSE(got.ok()) << r.text;
    } else {
      ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().text();
      EXPECT_EQ(*got, r.id) << r.text;
    }
  }
}

TEST(TestCommonFiles, MovingAsideRenamesTheRealDatabaseFolderAndDeletesNothing) {
  tcTempDir d;
  const std::string savedWd = util::osfile::GetWd();
  util::osfile::SetWd(d.path);
  // A relative name is resolved against the working directory set above, so the folder meant is
  // `test_db` inside the temporary one.
  node::state::NodeFlags().dbLocation->Store("test_db");
  tctfs::create_directories(d.path + "/test_db/hold/host");
  std::ofstream(d.path + "/test_db/hold/host/000001.log") << "keys";
  std::ofstream(d.path + "/keep.txt") << "y";
  // 2024-02-29 23:59:58 UTC.
  const auto when = std::chrono::system_clock::from_time_t(1709251198);
  // The time is passed in, which makes the new name predictable: the folder's name, ".old-" and
  // the UTC time to the second.
  auto moved = MoveDataFilesAside(when);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(*moved, d.path + "/test_db.old-20240229T235958Z");
  EXPECT_FALSE(tctfs::exists(d.path + "/test_db"));
  // Reading the content back shows that the old files themselves were carried along, not just a
  // folder of that name made.
  std::ifstream keys(*moved + "/hold/host/000001.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keys), {}), "keys");
  EXPECT_TRUE(tctfs::exists(d.path + "/keep.txt"));
  moved = MoveDataFilesAside(when);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, "") << "no folder: nothing to move";
  // A second move in the same second takes the next free name; an absolute
  // folder (with a trailing slash) is taken as it is.
  node::state::NodeFlags().dbLocation->Store(d.path + "/test_db/");
  tctfs::create_directories(d.path + "/test_db/x");
  moved = MoveDataFilesAside(when);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, d.path + "/test_db.old-20240229T235958Z-2");
  EXPECT_TRUE(tctfs::is_directory(*moved + "/x"));
  // The first folder set aside must survive the second move, which is the reason for the "-2".
  EXPECT_TRUE(tctfs::exists(d.path + "/test_db.old-20240229T235958Z/hold/host/000001.log"));
  util::osfile::SetWd(savedWd);
}

TEST(TestCommonFlags, AcceptedAndKept) {
  const auto& f = TestCommonFlags();
  // Covers both ways of giving a value: joined with "=" and as the next argument. `f` is a
  // reference, so the reads below see what the parse stored.
  ASSERT_FALSE(util::flagtable::CommandLine().Parse({"-stopround=100", "-account", "create"}));
  EXPECT_EQ(f.stopround->Get(), 100);
  EXPECT_EQ(f.account->Get(), "create");
  // Flag values last for the whole process; the parsed ones are replaced here so that later tests
  // do not run with them.
  f.stopround->Store(-1);
  f.account->Store("");
}

// The host's key record binds the node public key's byte form under the
// master key: the algorithm byte and exactly the algorithm's count of key
// bytes.
TEST(TestCommonKeys, HostKeyRecordBindSignsTheNodeKeysByteForm) {
  Result<types::FlexKeyPair> master = types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  ASSERT_TRUE(master.ok());
  struct Case {
    types::KeyAlgorithm alg;
    size_t keyBytes;     // what the key carries
    size_t signedBytes;  // key bytes in the signed form
  };
  const Case cases[] = {
      {1, 32, 32}, {2, 1793, 1793}, {3, 1825, 1825}, {4, 1760, 1760}, {5, 33, 33},
      {1, 40, 32},  // longer than the algorithm's size: cut
      {9, 16, 0},   // unknown algorithm: the algorithm byte alone
      {0, 0, 0},    // no node public key: nothing but the empty form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.alg));
    AccountInfo info;
    // A byte other than zero, so the address comparison below cannot pass on a record left at its
    // default.
    info.Addr[0] = 3;
    info.Msk = master->sk;
    info.Mpk = master->pk;
    info.Pk.alg = c.alg;
    for (size_t i = 0; i < c.keyBytes; ++i) info.Pk.v.push_back(static_cast<uint8_t>(i * 7 + 1));
    const types::keystore::AccountInfo rec = HostKeyRecord(info);
    EXPECT_TRUE(rec.Err.empty()) << rec.Err;
    EXPECT_EQ(rec.Addr, info.Addr);
    // The record keeps the key as it was given: for the 40-byte case all 40 bytes stay here, while
    // only 32 of them are signed.
    EXPECT_EQ(rec.Npk, info.Pk);
    EXPECT_EQ(rec.KeyBind.Mpkey, master->pk);
    // The expected form is built by hand from the table: 33 bytes for the 40-byte Ed25519 case,
    // one byte for algorithm 9, none for algorithm 0.
    types::Bytes form;
    if (c.alg != 0) {
      form.push_back(c.alg);
      form.insert(form.end(), info.Pk.v.begin(), info.Pk.v.begin() + static_cast<std::ptrdiff_t>(c.signedBytes));
    }
    Result<types::FlexSignature> want = types::SignByMasterKey(&master->sk, form);
    ASSERT_TRUE(want.ok());
    // Ed25519 gives the same signature for the same key and message, so equal signatures show that
    // the record signed exactly `form`.
    EXPECT_EQ(rec.KeyBind.Sign, *want);
  }
}

}  // namespace
}  // namespace qc::test::test_common
