// The importer's round schedule, its 10-second rhythm and the genesis
// funding, on a node that records what it is asked and answers as told.
#include "test/test_vme_importer/vmeimporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test/test_vme_importer/configfiles_test.h"
#include "test/test_vme_importer/contractfake_test.h"
#include "types/core/constants.h"
#include "types/keys/validationkey.h"

namespace qc::test::test_vme_importer {
namespace {

using testing::ContractLogCapture;
using testing::TempFolder;
using testing::TestAddress;
using testing::WriteFileText;

// One request the importer made, with the round it was made at.
struct Asked {
  // Tests match this label by exact text, so a mistyped label in a test counts as zero requests
  // and does not fail to compile.
  std::string what;
  types::RoundNum round;
  // Stays at its default where the recording override has no address to keep, for instance for
  // OwnerBalance or InactiveTxs.
  types::Address to{};
  // Filled in by Transfer and LockStake. A Token record keeps its receiver but leaves this at the
  // default.
  types::Currency amount;
};

// Most requests append a label stamped with the current `round` and then answer from the public
// fields, which a test may change between ticks. Callbacks that are run are run before the request
// returns, so the effect of an answer is visible as soon as Update() is back. The plain reads
// (GetRound, NodeState, HostBalance, FindVmEngine, IdSource) leave no record.
class RecordingNode final : public ImporterNode {
 public:
  types::RoundNum round = 0;
  // With this default the importer does its look-ups and scans. The tests set 2 for a node that is
  // not synced.
  int state = 4;
  // Holds either an amount or an error, so a test can make the owner's balance read fail by
  // assigning an Error.
  Result<types::Currency> owner = types::MakeCurrency(4000, types::CuUnit);
  std::optional<types::Currency> hostAccount;  // none: no such account
  // Zero counts as an unfunded host, which puts the stake lock off until age 10. Tests that want
  // the lock at age 3 set a non-zero balance.
  types::Currency hostBalance = types::CurrencyFromI64(0);
  // While this is 0 no incoming transfer waits and the host account is not opened, 1 is enough to
  // open it.
  size_t inactiveTxs = 0;
  bool engineKnown = false;
  // The creator that an answer naming the engine carries (none: not named).
  std::optional<types::Address> engineCreator;
  // Kept in call order, which the funding test relies on when it compares receivers one by one.
  std::vector<Asked> asked;
  // Where `asked` goes when the node is dropped (none: nowhere).
  std::vector<Asked>* keptOnDrop = nullptr;

  // The importer owns the node, so a raw pointer to it is useless once it is dropped. Copying here
  // lets a test read the requests afterwards, and the target vector must outlive the node.
  ~RecordingNode() override {
    if (keptOnDrop) *keptOnDrop = asked;
  }

  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (const Asked& a : asked) n += a.what == what;
    return n;
  }
  // An empty result means the request was never made, which keeps that case apart from a request
  // made at round 0. Tests therefore compare against an optional.
  std::optional<types::RoundNum> FirstRound(const std::string& what) const {
    for (const Asked& a : asked)
      if (a.what == what) return a.round;
    return std::nullopt;
  }

  types::RoundNum GetRound() override { return round; }
  int NodeState() override { return state; }
  Error CreateContract(const types::Address&, const types::Address*, const types::Currency&,
                       const types::TokenValues&, const types::Address&, const types::BinData&,
                       const types::BinData&, const types::Currency&, types::RoundNum, bool,
                       const types::FlexSignature*, types::TxHeight, CreateTxCallback) override {
    asked.push_back({"CreateContract", round, {}, {}});
    // The callback is never run: the error is the whole answer.
    return Error::Text("not built here");
  }
  Error CallContract(const types::Address&, const types::Address&, const types::BinData&, const types::BinData&,
                     const types::Currency&, const types::Currency&, const types::TokenValues&, bool,
                     const types::FlexSignature*, types::TxHeight, CreateTxCallback) override {
    asked.push_back({"CallContract", round, {}, {}});
    return Error::Text("not built here");
  }
  // A call asks for its contract's account first.
  Error RequestContractAccountInfo(const types::Address& addr, std::function<void()>, std::function<void()>) override {
    // The address is kept so that the scan test can check which contract was asked for.
    asked.push_back({"ContractInfo", round, addr, {}});
    // Neither callback runs, so a call ends here and each queued call file leaves one ContractInfo
    // record.
    return Error::Text("not known here");
  }
  vmengine::IVmEngine* FindVmEngine(const types::Address*) override { return nullptr; }
  // A view is answered at once, with no data.
  Error ViewContract(const types::Address&, const types::Address& contract, const types::BinData&,
                     const types::BinData&, ViewResultFn callback) override {
    asked.push_back({"View", round, contract, {}});
    // The callback's own error becomes the result of the request, and an empty callback is
    // accepted.
    return callback ? callback(types::Bytes{}, Error()) : Error();
  }

  Result<types::Currency> OwnerBalance() override {
    asked.push_back({"OwnerBalance", round, {}, {}});
    return owner;
  }
  Error TransferCoinAutoFee(const types::Address&, const types::FlexSecretKey&, const types::Address& receiver,
                            const types::Currency& amount) override {
    asked.push_back({"Transfer", round, receiver, amount});
    return Error();
  }
  Error TransferToken(const types::Address&, const types::FlexSecretKey&, const types::Address& receiver,
                      const types::Currency&, const std::vector<types::TokenValuePair>&, bool) override {
    asked.push_back({"Token", round, receiver, {}});
    return Error();
  }
  Result<std::optional<types::Currency>> LocalAccountBalance(const types::Address&) override {
    asked.push_back({"AccountLookup", round, {}, {}});
    // There are three answers: an error, no such account, or a balance. A balance of zero still
    // means that the account exists.
    return hostAccount;
  }
  Result<types::Currency> HostBalance(const types::Address&) override { return hostBalance; }
  Error RequestInactiveTxs(const types::Address&, InactiveTxFn callback) override {
    asked.push_back({"InactiveTxs", round, {}, {}});
    InactiveTxCounts c;
    c.Txs = inactiveTxs;
    return callback(c);
  }
  Error OpenAccount(const types::keystore::AccountInfo&) override {
    asked.push_back({"OpenAccount", round, {}, {}});
    return Error();
  }
  Error LockStakeForVme(const types::Address&, const types::FlexSecretKey&, const types::Address& vmeId,
                        const types::Currency& amount) override {
    asked.push_back({"LockStake", round, vmeId, amount});
    return Error();
  }
  Error CreateVmEngine(const types::Address&, const types::FlexSecretKey&, const types::Address& vmeId,
                       const types::BinData&, CreateTxCallback) override {
    // The creation callback is dropped without being run, so success here means that the proposal
    // was taken, not that the creation was confirmed. The engine stays unknown until a test sets
    // `engineKnown`.
    asked.push_back({"CreateVmEngine", round, vmeId, {}});
    return Error();
  }
  void RegisterEngine(const VmeConfig& c) override { asked.push_back({"RegisterEngine", round, c.Id, {}}); }
  ConfigIdSource IdSource() override {
    ConfigIdSource s;
    // Both generators return the same id on every call, so two config files without ids of their
    // own would get equal ones.
    s.MakeNewVmEngineAddress = [] { return TestAddress(90, types::AccountClass_VmEngine); };
    s.MakeNewContractAddress = [] { return TestAddress(91, types::AccountClass_Contract); };
    return s;
  }
  Error RequestEngineInfo(const types::Address& vmeId, EngineKnownFn onKnown,
                          std::function<void()> onUnknown) override {
    asked.push_back({"EngineInfo", round, vmeId, {}});
    // Exactly one of the two callbacks runs, and it runs before this method returns.
    if (engineKnown) {
      // The creator is passed as a pointer into this node, or as null when the answer names none.
      // Null is a case of its own: the importer must not take it for its own host.
      onKnown(&vmeId, engineCreator ? &*engineCreator : nullptr);
    } else {
      onUnknown();
    }
    return Error();
  }
  // From this round on the engine runs on this node.
  types::RoundNum engineRunsFrom = 0;
  // Looked at only once the engine runs here, so an engine that is not yet running answers false
  // even when an error is set. A default Error means that the install succeeds.
  Error installError;
  Result<bool> InstallExchange(const VmeConfig& c) override {
    const bool runs = round >= engineRunsFrom;
    // The label tells a real try from one that came too early. With `engineRunsFrom` 6, a try at
    // round 5 is recorded as EngineNotHere and one at round 6 as InstallExchange, so counting
    // InstallExchange leaves the waiting rounds out.
    asked.push_back({runs ? "InstallExchange" : "EngineNotHere", round, c.Id, {}});
    if (!runs) return false;
    if (installError) return installError;
    return true;
  }
};

// An importer over a recording node, its host a user account, its import
// folder a fresh one; contract log lines are kept.
struct Fixture {
  // Members are destroyed in reverse order, so the importer goes first, while the folder and the
  // line buffer it uses still exist.
  TempFolder folder;
  // Borrowed from the importer, which owns the node; valid only as long as `imp` keeps it.
  RecordingNode* node = nullptr;
  std::vector<std::string> lines;
  std::unique_ptr<VmeImporter> imp;

  // The factory and the log function given to the importer capture `this`, so a Fixture must stay
  // at the address where it was built.
  explicit Fixture(bool genesis, const std::string& engineFile = {}) {
    // Written before Init, since that is when engine files are read and registered.
    if (!engineFile.empty()) WriteFileText(folder / "e1.vme", engineFile);
    imp = std::make_unique<VmeImporter>(
        [this](node::Node*) {
          auto n = std::make_unique<RecordingNode>();
          // Taken before the unique_ptr is handed over; afterwards there is no other way to reach
          // the node from a test.
          node = n.get();
          return n;
        },
        [this](const std::string& l) { lines.push_back(l); });
    imp->importPath = folder.path();
    // Keeps the importer's key file inside the temporary folder and out of the working directory.
    imp->homeDirectory = folder.path();
    auto h = std::make_shared<types::keystore::AccountInfo>();
    h->Addr = TestAddress(1, types::AccountClass_User);
    h->Nsk.alg = types::KeyAlgorithm_Ed25519;
    // Filler bytes: the recording node ignores the keys it is given.
    h->Nsk.v.assign(64, 7);
    imp->host = h;
    // An Error is true when it holds a failure, so EXPECT_FALSE means that the start succeeded.
    EXPECT_FALSE(imp->Init(nullptr, genesis, nullptr));
  }
  // One tick per round from `from` to `to`.
  void RunRounds(types::RoundNum from, types::RoundNum to) {
    // Both ends are included: 1 to 8 makes eight ticks, each of them a round change. These ticks
    // also advance the 160-tick rhythm.
    for (types::RoundNum r = from; r <= to; ++r) {
      node->round = r;
      EXPECT_TRUE(imp->Update());
    }
  }
};

// Names no GRpc address, so an engine from this file has no exchange client to install.
std::string EngineJson(const types::Address& id, bool genesis) {
  return std::string(R"({"VmeId":")") + id.ToHex() + R"(","Name":"E1","Genesis":)" + (genesis ? "true" : "false") +
         R"(,"VmeType":"EVM"})";
}

// A genesis engine file that names an exchange.
std::string ExchangeEngineJson(const types::Address& id) {
  return std::string(R"({"VmeId":")") + id.ToHex() +
         R"(","Name":"E1","Genesis":true,"VmeType":"EVM","GRpc":"127.0.0.1:1"})";
}

TEST(VmeImporterSchedule, EachRoundDoesItsStepOnAGenesisNode) {
  const types::Address vme = TestAddress(5, types::AccountClass_VmEngine);
  Fixture f(true, EngineJson(vme, true));
  EXPECT_EQ(f.node->Count("RegisterEngine"), 1u) << "the engine file is registered at Init";
  // Entry 0 is the importer's own host, which is not sent funds, so two listed hosts give one
  // transfer.
  f.imp->HostKeyList.resize(2);
  f.imp->HostKeyList[0].Addr = f.imp->host->Addr;
  f.imp->HostKeyList[1].Addr = TestAddress(2, types::AccountClass_User);
  // A non-zero balance together with a genesis engine is what allows the lock at age 3. The first
  // round seen is 1, so age 3 is round 4.
  f.node->hostBalance = types::CurrencyFromI64(5);
  f.RunRounds(1, 8);

  EXPECT_EQ(f.imp->startupRound, 1u);
  EXPECT_EQ(f.node->FirstRound("Transfer"), std::optional<types::RoundNum>(2));
  EXPECT_EQ(f.node->Count("Transfer"), 1u) << "funding runs at round 2 only";
  EXPECT_EQ(f.node->FirstRound("EngineInfo"), std::optional<types::RoundNum>(5));
  EXPECT_EQ(f.node->FirstRound("CreateVmEngine"), std::optional<types::RoundNum>(5));
  // One proposal for each of the rounds 5, 6, 7 and 8.
  EXPECT_EQ(f.node->Count("CreateVmEngine"), 4u) << "proposed again each round while the network does not know it";
  EXPECT_EQ(f.node->FirstRound("Token"), std::optional<types::RoundNum>(7));
  EXPECT_EQ(f.node->Count("Token"), 1u);
  // Age 3 with a funded host and a genesis engine: the lock is made then, once.
  EXPECT_EQ(f.node->FirstRound("LockStake"), std::optional<types::RoundNum>(4));
  EXPECT_EQ(f.node->Count("LockStake"), 1u);
  EXPECT_EQ(f.imp->lockStakeLimitRound, 0u);
  // This counter is not reached through the importer object, so it has to be read right after this
  // fixture's own ticks.
  EXPECT_EQ(lastRound.load(), 8u);

  // Once the network names the engine it is never asked for again.
  f.node->engineKnown = true;
  f.RunRounds(9, 9);
  // Round 9 still asks, because the importer learns of the engine only from that answer. The
  // baseline is therefore taken after it, and rounds 10 and 11 must add nothing.
  const size_t asks = f.node->Count("EngineInfo");
  f.RunRounds(10, 11);
  EXPECT_EQ(f.node->Count("EngineInfo"), asks);
  EXPECT_EQ(f.imp->vmeExits.count(vme), 1u);
}

// The exchange client of an engine that this node proposes: installed when
// the engine runs here, which for a new engine is only once its creation is
// confirmed; the creation is reported at once all the same. An engine that
// cannot take the client is reported and not tried again.
TEST(VmeImporterSchedule, AnEngineNamingAnExchangeGetsItsClientOnceItRunsHere) {
  const std::string file = ExchangeEngineJson(TestAddress(7, types::AccountClass_VmEngine));
  const struct {
    const char* name;
    types::RoundNum runsFrom;
    bool failInstall;
    types::RoundNum firstInstall;  // the first round in which the client is installed (or tried)
  } cases[] = {
      {"runs at once", 0, false, 5},
      {"runs from the next round", 6, false, 6},
      {"runs from a later round", 8, false, 8},
      {"cannot take it", 0, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so that records and log lines of one case do not count in the
    // next.
    Fixture f(false, file);
    // Set after Init but before the first tick, which is early enough because the client is first
    // tried at round 5.
    f.node->engineRunsFrom = c.runsFrom;
    if (c.failInstall) f.node->installError = Error::Text("OpenInterContracts::Vme type error: x");
    f.RunRounds(4, 10);
    std::optional<types::RoundNum> installed;
    size_t installs = 0;
    for (const Asked& a : f.node->asked) {
      // The waiting tries carry the label EngineNotHere and are passed over here.
      if (a.what != "InstallExchange") continue;
      if (!installed) installed = a.round;
      ++installs;
    }
    EXPECT_EQ(installed, std::optional<types::RoundNum>(c.firstInstall));
    // A failing install is tried at each of the rounds 5 to 10, which makes 6; a successful one
    // ends the tries.
    EXPECT_EQ(installs, c.failInstall ? 6u : 1u) << "one client; a failure is tried again with each proposal";
    size_t reported = 0, waits = 0, failures = 0, clients = 0;
    for (const std::string& l : f.lines) {
      // Searching backwards from position 0 matches only at the start of the line, so this is a
      // prefix test. The bool adds 0 or 1.
      reported += l.rfind("CreateVmEngine [E1]", 0) == 0;
      waits += l.find("its exchange client waits for it") != std::string::npos;
      failures += l.find("Vme type error") != std::string::npos;
      clients += l.rfind("OpenInterContracts::GRpc [E1]", 0) == 0;
    }
    // When the install fails, its error line is logged in place of the creation line, so the two
    // counts swap between 0 and 6.
    EXPECT_EQ(reported, c.failInstall ? 0u : 6u) << "each round's creation proposal from round 5";
    // Waiting is reported once, however long it lasts. With `runsFrom` 8 the engine is missing at
    // rounds 5, 6 and 7, yet there is one line.
    EXPECT_EQ(waits, c.runsFrom > 5 ? 1u : 0u);
    EXPECT_EQ(failures, c.failInstall ? 6u : 0u);
    EXPECT_EQ(clients, c.failInstall ? 0u : 1u);
  }
}

// A node started again finds its engine known at the first existence check
// and proposes nothing: the engine's exchange client comes back where this
// node's host created the engine, once the engine runs here again, and only
// there; an engine that cannot take it is reported once.
TEST(VmeImporterSchedule, AStartedAgainNodeGetsTheClientOfTheEngineItsHostCreated) {
  const types::Address vme = TestAddress(8, types::AccountClass_VmEngine);
  // Must equal the host address that Fixture sets, since the importer compares the engine's
  // creator with its own host.
  const types::Address hostAddr = TestAddress(1, types::AccountClass_User);
  const std::string withExchange = ExchangeEngineJson(vme);
  const struct {
    const char* name;
    std::string file;
    std::optional<types::Address> creator;
    types::RoundNum runsFrom;
    bool failInstall;
    std::optional<types::RoundNum> firstInstall;  // none: the client is never installed nor tried
  } cases[] = {
      {"runs at the first round change", withExchange, hostAddr, 0, false, 20},
      {"its chain restored rounds later", withExchange, hostAddr, 22, false, 22},
      {"created by another host", withExchange, TestAddress(2, types::AccountClass_User), 0, false, std::nullopt},
      {"the answer names no creator", withExchange, std::nullopt, 0, false, std::nullopt},
      {"its file names no exchange", EngineJson(vme, true), hostAddr, 0, false, std::nullopt},
      {"cannot take it", withExchange, hostAddr, 0, true, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(false, c.file);
    // Set before the first tick, so the very first existence check already gets the known answer
    // and no creation is proposed.
    f.node->engineKnown = true;
    f.node->engineCreator = c.creator;
    f.node->engineRunsFrom = c.runsFrom;
    if (c.failInstall) f.node->installError = Error::Text("OpenInterContracts::Vme type error: x");
    f.RunRounds(20, 26);
    // These ticks stay in round 26, so only the periodic work can act. Two full rescan periods
    // would show a second install or a repeated failure.
    for (int tick = 0; tick < 2 * static_cast<int>(kRescanTicks); ++tick) EXPECT_TRUE(f.imp->Update());

    EXPECT_EQ(f.node->Count("EngineInfo"), 1u) << "known at the first check, never asked again";
    EXPECT_EQ(f.node->Count("CreateVmEngine"), 0u);
    EXPECT_EQ(f.imp->vmeExits.count(vme), 1u);
    // For the chain restored later, rounds 20 and 21 record EngineNotHere and the first
    // InstallExchange is at 22. An empty expectation means that no try was ever made.
    EXPECT_EQ(f.node->FirstRound("InstallExchange"), c.firstInstall);
    EXPECT_EQ(f.node->Count("InstallExchange"), c.firstInstall ? 1u : 0u) << "one client, or one failed try";
    // Installed clients are listed by engine name, while `vmeExits` is keyed by engine id. A
    // failed try leaves no entry here.
    EXPECT_EQ(f.imp->exchangeInstalled.count("E1"), c.firstInstall && !c.failInstall ? 1u : 0u);
    // Holds for every row: an install, a failure and an engine that gets no client all leave
    // nothing waiting.
    EXPECT_TRUE(f.imp->exchangePending.empty());
  }
}

TEST(VmeImporterSchedule, StakeLockWaitsForAgeTenWithoutFundsOrGenesisEngine) {
  const struct {
    const char* name;
    bool genesisEngine;
    int64_t hostBalance;
  } cases[] = {{"unfunded host", true, 0}, {"engine not genesis", false, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true, EngineJson(TestAddress(6, types::AccountClass_VmEngine), c.genesisEngine));
    f.node->hostBalance = types::CurrencyFromI64(c.hostBalance);
    // The first round seen is 3, so round 12 is age 9 and round 13 is age 10.
    f.RunRounds(3, 12);
    EXPECT_EQ(f.node->Count("LockStake"), 0u) << "not before age 10";
    // Rounds 14 and 15 are run as well to show that the lock is not made a second time.
    f.RunRounds(13, 15);
    EXPECT_EQ(f.node->FirstRound("LockStake"), std::optional<types::RoundNum>(13));
    EXPECT_EQ(f.node->Count("LockStake"), 1u);
    // The unfunded row has a genesis engine, which is proposed from round 5 on, so these checks
    // hold for the other row alone.
    if (!c.genesisEngine) {
      EXPECT_EQ(f.node->Count("CreateVmEngine"), 0u) << "a non-genesis engine is never created";
      EXPECT_EQ(f.node->Count("EngineInfo"), 0u) << "nor asked for";
    }
  }
}

TEST(VmeImporterSchedule, ALateFirstRoundSkipsFundingAndContracts) {
  Fixture f(true);
  f.imp->HostKeyList.resize(2);
  // Lists another host so that there is someone to fund; otherwise a count of zero transfers would
  // prove nothing.
  f.imp->HostKeyList[1].Addr = TestAddress(2, types::AccountClass_User);
  f.RunRounds(7, 9);
  // The balance is not even read, which shows that the funding step was skipped as a whole and did
  // not merely find nothing to send.
  EXPECT_EQ(f.node->Count("OwnerBalance"), 0u);
  EXPECT_EQ(f.node->Count("Transfer"), 0u);
  EXPECT_EQ(f.node->Count("CreateContract"), 0u);
}

TEST(VmeImporterRhythm, TheHostAccountIsLookedUpEveryHundredSixtyTicksUntilOpen) {
  Fixture f(false);
  f.node->round = 3;
  // Ticks 0..159: one look-up, at the first tick; no incoming transfer yet.
  for (int i = 0; i < 160; ++i) EXPECT_TRUE(f.imp->Update());
  EXPECT_EQ(f.node->Count("AccountLookup"), 1u);
  EXPECT_EQ(f.node->Count("InactiveTxs"), 1u);
  EXPECT_EQ(f.node->Count("OpenAccount"), 0u);
  // Tick 160: again; a transfer now waits, so the account is opened.
  f.node->inactiveTxs = 1;
  // This is the 161st call, and since ticks count from 0 it is tick 160.
  EXPECT_TRUE(f.imp->Update());
  EXPECT_EQ(f.node->Count("AccountLookup"), 2u);
  EXPECT_EQ(f.node->Count("OpenAccount"), 1u);
  EXPECT_TRUE(f.imp->isAccountOpend);
  // Covers ticks 161 to 480, so two more look-ups, at 320 and 480, would show if the open account
  // did not stop them.
  for (int i = 0; i < 320; ++i) EXPECT_TRUE(f.imp->Update());
  EXPECT_EQ(f.node->Count("AccountLookup"), 2u) << "no look-up once the account is open";
}

TEST(VmeImporterRhythm, NoLookUpOnAGenesisOrUnsyncedNodeAndAZeroBalanceIsNotOpen) {
  {
    Fixture f(true);
    // 161 calls reach both tick 0 and tick 160, the two points where a look-up could happen.
    for (int i = 0; i < 161; ++i) f.imp->Update();
    EXPECT_EQ(f.node->Count("AccountLookup"), 0u) << "genesis node";
  }
  {
    Fixture f(false);
    f.node->state = 2;
    for (int i = 0; i < 161; ++i) f.imp->Update();
    EXPECT_EQ(f.node->Count("AccountLookup"), 0u) << "node not synced";
  }
  {
    Fixture f(false);
    f.node->hostAccount = types::CurrencyFromI64(0);
    for (int i = 0; i < 161; ++i) f.imp->Update();
    EXPECT_EQ(f.node->Count("AccountLookup"), 2u);
    EXPECT_EQ(f.node->Count("InactiveTxs"), 0u) << "an existing account is not proposed again";
    // The account exists but holds nothing, so it does not count as open and the look-ups go on:
    // one at tick 0 and one at tick 160.
    EXPECT_FALSE(f.imp->isAccountOpend);
  }
}

// The call and view files are queued at every round change from round 9 on
// and, once the round is above 9, on every 160th tick (10 s) as well; each
// scan queues every file again. Round 9 itself has only its round change.
TEST(VmeImporterRhythm, CallAndViewFilesAreScannedAtRoundChangesAndEveryHundredSixtyTicksAboveRoundNine) {
  ContractLogCapture log;
  Fixture f(true);
  const types::Address contract = TestAddress(40, types::AccountClass_Contract);
  const std::string abi = f.folder / "c.abi";
  WriteFileText(abi, R"([{"type":"function","name":"set","inputs":[{"name":"v","type":"uint256"}]},
                         {"type":"function","name":"get","inputs":[]}])");
  // Written after Init, unlike the engine files: each scan reads the folder anew. The file's
  // extension decides whether it is a call or a view.
  WriteFileText(f.folder / "c.TestCall", R"({"Address":")" + contract.ToHex() + R"(","Abi":")" + abi +
                                             R"(","FuncName":"set","FuncArgs":["7"]})");
  WriteFileText(f.folder / "c.TestView",
                R"({"Address":")" + contract.ToHex() + R"(","Abi":")" + abi + R"(","FuncName":"get"})");
  const struct {
    types::RoundNum round;
    int ticks;
    size_t scans;  // calls and views sent after the step
    const char* what;
  } steps[] = {
      {8, 1, 0, "tick 0, round 8: before round 9 nothing"},
      {8, 159, 0, "ticks 1-159"},
      {9, 1, 1, "tick 160, round 9: its round change, not the rhythm"},
      {9, 160, 1, "ticks 161-320 in round 9: no rhythm in round 9"},
      {10, 1, 2, "tick 321: the change to round 10"},
      {10, 158, 2, "ticks 322-479"},
      {10, 1, 3, "tick 480: the rhythm"},
      {10, 160, 4, "ticks 481-640: the next one at 640"},
      {11, 1, 5, "tick 641: the change to round 11"},
  };
  for (const auto& s : steps) {
    // Set before the ticks, so a step with a new round has its round change on its first tick. The
    // tick number runs on across the steps and is never reset.
    f.node->round = s.round;
    for (int i = 0; i < s.ticks; ++i) EXPECT_TRUE(f.imp->Update());
    // The expected counts are running totals. With one call file and one view file, each scan adds
    // one to both.
    EXPECT_EQ(f.node->Count("ContractInfo"), s.scans) << s.what;
    EXPECT_EQ(f.node->Count("View"), s.scans) << s.what;
  }
  for (const Asked& a : f.node->asked) {
    if (a.what == "ContractInfo" || a.what == "View") {
      EXPECT_EQ(a.to, contract) << a.what;
    }
  }
  // An unsynced node queues nothing, on the rhythm or at a round change.
  f.node->state = 2;
  // Covers ticks 642 to 801 and with them tick 800, which is a multiple of 160 and would scan on a
  // synced node.
  for (int i = 0; i < 160; ++i) EXPECT_TRUE(f.imp->Update());
  // The next tick brings a round change, so the second trigger is tried while the node is still
  // unsynced.
  f.node->round = 12;
  EXPECT_TRUE(f.imp->Update());
  EXPECT_EQ(f.node->Count("ContractInfo"), 5u);
  EXPECT_EQ(f.node->Count("View"), 5u);
}

TEST(VmeImporterFunding, FourListedHostsGetAFortiethOfTheOwnerBalanceEach) {
  Fixture f(true);
  f.imp->HostKeyList.resize(4);
  f.imp->HostKeyList[0].Addr = TestAddress(2, types::AccountClass_User);
  // The own host stands in the middle of the list to show that it is skipped without ending the
  // loop or shifting the others.
  f.imp->HostKeyList[1].Addr = f.imp->host->Addr;
  f.imp->HostKeyList[2].Addr = TestAddress(3, types::AccountClass_User);
  f.imp->HostKeyList[3].Addr = TestAddress(4, types::AccountClass_User);
  f.node->owner = types::MakeCurrency(4000, types::CuUnit);
  f.RunRounds(1, 2);
  std::vector<Asked> sent;
  for (const Asked& a : f.node->asked)
    if (a.what == "Transfer") sent.push_back(a);
  // Stops the test on a wrong count, because the loop below indexes `sent` up to 2.
  ASSERT_EQ(sent.size(), 3u);
  const types::Address want[] = {TestAddress(2, types::AccountClass_User), TestAddress(3, types::AccountClass_User),
                                 TestAddress(4, types::AccountClass_User)};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].to, want[i]);
    // 4000 units divided by 40 gives 100 for each host. The own host's share is not spread over
    // the others.
    EXPECT_TRUE(sent[i].amount.Equal(types::MakeCurrency(100, types::CuUnit))) << sent[i].amount.String();
  }
}

TEST(VmeImporterFunding, AFailedOwnerBalanceReadSendsNothingAndIsLogged) {
  Fixture f(true);
  f.imp->HostKeyList.resize(2);
  f.imp->HostKeyList[1].Addr = TestAddress(2, types::AccountClass_User);
  f.node->owner = Error::Text("ledger closed");
  // Runs one round past the funding round, so a late transfer at round 3 would be seen too.
  f.RunRounds(1, 3);
  EXPECT_EQ(f.node->Count("Transfer"), 0u);
  bool logged = false;
  for (const std::string& l : f.lines) logged = logged || l.find("ledger closed") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Counts direct entries only, without going into subfolders. Errors end the count and are not
// thrown, so a folder that cannot be opened gives 0.
size_t vmeTestEntries(const std::string& folder) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A start with the importer whose import folder is missing or no folder
// stops with an error that names the folder and says why, before anything
// is read or written; an empty folder starts.
TEST(VmeImporterStart, AnImportFolderThatCannotBeListedStopsTheStart) {
  TempFolder home;
  WriteFileText(home / "plain", "not a folder");
  std::filesystem::create_directory(home / "empty");
  struct row {
    const char* name;
    std::string importPath;   // empty: the default, in the working directory
    std::string says;         // empty: the start goes on
  } rows[] = {
      {"missing", home / "none", "the import folder \"" + (home / "none") + "\" does not exist"},
      {"a file in its place", home / "plain", "the import folder \"" + (home / "plain") + "\" is not a folder"},
      {"the default, missing from the working directory", "",
       "the import folder \"InterContract\" (" + (home / "InterContract") + ") does not exist"},
      {"empty", home / "empty", ""},
  };
  const std::filesystem::path before = std::filesystem::current_path();
  // The row with an empty import path uses a relative default, which now resolves inside `home`.
  // The working directory belongs to the whole process, so it is put back after the last row.
  std::filesystem::current_path(home.path());
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Counted anew for each row, before the importer exists, so that anything a failed start
    // writes shows up as a difference.
    const size_t entries = vmeTestEntries(home.path());
    // What the node was asked, kept when the importer drops it.
    bool made = false;
    // Declared before the importer so that it outlives it: the node writes into this vector from
    // its destructor.
    std::vector<Asked> asked;
    VmeImporter imp(
        [&made, &asked](node::Node*) {
          auto n = std::make_unique<RecordingNode>();
          n->keptOnDrop = &asked;
          made = true;
          return n;
        },
        [](const std::string&) {});
    imp.importPath = r.importPath;
    const Error err = imp.Init(nullptr, true, nullptr);
    if (r.says.empty()) {
      EXPECT_FALSE(err) << err.text();
      // The checks below describe a start that was refused, so they do not apply to the row whose
      // start goes on.
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(r.says), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("docs/operating.md"), std::string::npos) << err.text();
    EXPECT_EQ(vmeTestEntries(home.path()), entries) << "nothing is written in the working directory";
    EXPECT_FALSE(std::filesystem::exists(home / keyStoreFile));
    // Without this, an empty `asked` could also mean that no node had ever been built.
    ASSERT_TRUE(made);
    EXPECT_TRUE(asked.empty()) << "no engine registered, nothing asked";
    EXPECT_TRUE(imp.Update()) << "a stopped importer's tick does nothing";
  }
  std::filesystem::current_path(before);
}

TEST(VmeImporterKeys, TheRunnersHostIsSavedPrivatelyAndReadBackAtTheNextStart) {
  TempFolder home;
  // No host is set here, unlike in Fixture, so a host can come only from the key file or from
  // SetAccountKeystore. Both importers share one home, and with it one key file.
  auto makeImporter = [&home] {
    auto imp = std::make_unique<VmeImporter>([](node::Node*) { return std::make_unique<RecordingNode>(); },
                                             [](const std::string&) {});
    imp->importPath = home.path();
    imp->homeDirectory = home.path();
    return imp;
  };
  Result<types::FlexKeyPair> master = types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  Result<types::FlexKeyPair> nodeKeys = types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  // Both results are checked before value() is called on either of them.
  ASSERT_TRUE(master.ok() && nodeKeys.ok());
  test_common::AccountInfo acc;
  acc.Addr = TestAddress(8, types::AccountClass_User);
  // The master pair and the node pair are generated separately; the first signs the second, and
  // that signature is the key binding checked below.
  acc.Msk = master.value().sk;
  acc.Mpk = master.value().pk;
  acc.Sk = nodeKeys.value().sk;
  acc.Pk = nodeKeys.value().pk;

  std::unique_ptr<VmeImporter> first = makeImporter();
  ASSERT_FALSE(first->Init(nullptr, false, nullptr));
  // A missing key file is not an error: the start succeeds and the host stays empty.
  EXPECT_FALSE(first->host) << "no key file yet";
  first->SetAccountKeystore(test_common::HostKeyRecord(acc));
  ASSERT_TRUE(first->host);
  EXPECT_FALSE(first->host->KeyBind.Sign.v.empty()) << "the master key signs the node key";
  // The mask leaves the permission bits only; 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(testing::FileMode(home / keyStoreFile) & 0777, 0600u);

  // The first importer is still alive here, so the file must have been written by
  // SetAccountKeystore and not when the importer was destroyed.
  std::unique_ptr<VmeImporter> second = makeImporter();
  ASSERT_FALSE(second->Init(nullptr, false, nullptr));
  ASSERT_TRUE(second->host) << "the key file is read at Init";
  EXPECT_EQ(second->host->Addr, acc.Addr);
  EXPECT_EQ(second->host->Npk.v, acc.Pk.v);
  EXPECT_EQ(second->host->Nsk.v, acc.Sk.v);
  EXPECT_EQ(second->host->KeyBind.Sign.v, first->host->KeyBind.Sign.v);
}

}  // namespace
}  // namespace qc::test::test_vme_importer
