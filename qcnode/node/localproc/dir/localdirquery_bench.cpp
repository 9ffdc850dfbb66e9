// Directory queries answered per second over a directory of 100k accounts:
// for 302 the home shard builds the answer with its directory proof and the
// asker checks the proof against the validated round state; for 303 the
// home shard looks the key address up and the asker reads the answer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "ledger/directory/directory.h"
#include "ledger/store/storageset.h"
#include "ledger/world/worldshardinfo.h"
#include "node/localproc/dir/localdirquery.h"
#include "util/storage/memstorage.h"

namespace qc::node::localproc::dir {
namespace {

// Times both halves of a directory query, building the answer and checking or reading it, in
// memory and without a network between them. The shared setup fills one directory and then takes
// its hash as the validated round state. The node stub hands that same state to the building and
// the checking side, so a proof made by one can pass the other. Each benchmark counts the answers
// that came out right and reports an error when the count differs from the iterations, so a fast
// but wrong answer does not pass as a result.
constexpr int kDqbAccounts = 100000;
constexpr RoundNum kDqbRound = 40;

class dqbDirLedgerInfo final : public ledger::directory::IDirectoryLedger {
 public:
  int64_t Tag() const override { return 1; }
  RoundNum LatestNextRound() const override { return kDqbRound; }
  ShardNum CalculateHomeShard(const Address& addr, int64_t count) const override {
    return ledger::world::CalculateHomeShard(addr, static_cast<ShardNum>(count));
  }
};

// A shard ledger that is only its directory.
class dqbLedger final : public IDirLedger, public std::enable_shared_from_this<dqbLedger> {
 public:
  dqbLedger() {
    ledger::store::EnableStorage(true);
    auto open = [this](auto& table, const char* name) {
      table.SetStorage(space->Factory()());
      (void)table.Open(std::string("/bench/") + name, 1);
      table.SetWritable(true);
    };
    open(st.dirStorage, "dir");
    open(st.dirMPTStorage, "dirmpt");
    open(st.lazyDirAddrStorage, "lazydirmpt");
    (void)di.Init(&st, &shard, &info);
  }
  ShardNum GetShard() override { return shard; }
  // The ledger itself knows no account, so an answer has to come from the directory entries.
  std::optional<ledger::account::OnOffState> AliveStateAt(const Address&, RoundNum) override { return std::nullopt; }
  std::optional<RoundNum> HasAccountAtRound(const Address&, RoundNum) override { return std::nullopt; }
  bool HasAccount(const Address&) override { return false; }
  Result<AccountDirKeyInfo> GetAccountKeyInfo(const Address&, RoundNum) override {
    return Error::Text("invalid account");
  }
  std::optional<Address> LookupAddress(const types::KeyAddress&) override { return std::nullopt; }
  RoundNum GetLatestValidatedRound() override { return kDqbRound; }
  std::optional<DirRoundState> NextValidatedRoundStateAfter(RoundNum r) override {
    // Asking after round 39 gives the state of round 40; asking after 40 gives none, as nothing
    // later is validated.
    if (r >= kDqbRound) return std::nullopt;
    return validated;
  }
  ledger::directory::DirectoryInfo& GetDirectory() override { return di; }
  // shared_from_this throws unless a shared_ptr already owns the object, so the ledger must be
  // created as dqbSetup does it, with make_shared.
  std::weak_ptr<const void> Owner() const override { return shared_from_this(); }

  ShardNum shard = 0;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  ledger::store::DirectoriesStorage st;
  dqbDirLedgerInfo info;
  // Declared after the storage, shard and info whose addresses Init receives, so it is destroyed
  // before them.
  ledger::directory::DirectoryInfo di;
  DirRoundState validated;
};

class dqbNode final : public IDirQueryNode {
 public:
  explicit dqbNode(std::shared_ptr<dqbLedger> l) : ledger(std::move(l)) {}
  DirLedgerPtr GetLocalDirLedger() override { return ledger; }
  ShardNum GetLocalShard() override { return 0; }
  RoundNum GetRound() override { return kDqbRound + 1; }
  // There is no facade to send with, so the benchmarks call the build, check and read methods
  // directly instead of the Request methods.
  network::NetFacade* GetNetFacade() override { return nullptr; }
  std::optional<Address> GetHost() override { return std::nullopt; }
  types::VPublicKey GetHostValidatePublicKey() override { return {}; }
  bool IsAccountsBlocked() override { return false; }
  bool IsDirectoryBlocked() override { return false; }
  bool IsHeldAccount(const Address&) override { return false; }
  ShardNum GetTotalShardCount() override { return 1; }
  bool HasShardInfo(ShardNum s) override { return s == 0; }
  RoundNum GetShardBaseRound(ShardNum) override { return 0; }
  // Shard and round are ignored here and in the search below: one state serves every lookup.
  std::optional<DirRoundState> LatestValidatedRoundState(ShardNum) override { return ledger->validated; }
  std::optional<DirRoundState> SearchValidatedRoundState(ShardNum, RoundNum) override { return ledger->validated; }
  Error SkipReply(const ReplyKey&, Error err) override { return err; }
  void Print(util::clog::Bits, unsigned, const std::string&) override {}

  std::shared_ptr<dqbLedger> ledger;
};

Address dqbAddr(int i) {
  Address a{};
  // Bytes 0 to 3 hold i, lowest byte first, which alone keeps the addresses distinct; the next 16
  // only spread the content and the rest stay zero. For i = 258 the address starts 2, 1, 0, 0, and
  // byte 4 is 258 * 31 + 4 = 8002, cut to 66.
  for (int b = 0; b < 4; ++b) a[b] = static_cast<uint8_t>(i >> (8 * b));
  for (size_t b = 4; b < 20; ++b) a[b] = static_cast<uint8_t>(i * 31 + static_cast<int>(b));
  return a;
}

struct dqbSetup {
  // Members are built in declaration order: the node needs the ledger and dq keeps a plain pointer
  // to the node, so neither may move ahead of what it uses.
  dqbSetup() : l(std::make_shared<dqbLedger>()), node(l), dq(&node) {
    for (int i = 0; i < kDqbAccounts; ++i) {
      const Address a = dqbAddr(i);
      AccountDirKeyInfo k;
      k.Round = 5;
      types::FlexPublicKey pk;
      pk.alg = types::KeyAlgorithm_Ed25519;
      // The key bytes repeat every 256 accounts, so accounts 0 and 256 share a key; only the
      // addresses are unique.
      pk.v = types::Bytes(32, static_cast<uint8_t>(i));
      k.Pkey = pk;
      k.Repr = dqbAddr(i + 1);
      auto [ch, err] = l->di.UpdateAccountDirKeyInfo(a, k, true, true);
      auto [ch2, err2] = l->di.UpdateAccountShard(a, 6, 0, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
      // A failed insert would leave accounts that cannot be found, so the run stops here rather
      // than measure a partial directory.
      if (err || err2) std::abort();
      (void)ch;
      (void)ch2;
    }
    // Must come after the loop: an entry added later would change the directory, and proofs would
    // no longer match this hash.
    l->validated = DirRoundState{kDqbRound, l->di.CalculateDirectoryHash(kDqbRound)};
  }
  std::shared_ptr<dqbLedger> l;
  dqbNode node;
  DirQueries dq;
};

dqbSetup& dqbShared() {
  // Built on the first call and shared by both benchmarks, which call this before their timed loop
  // so that filling the directory is not measured.
  static dqbSetup s;
  return s;
}

// One query: the answer with its proof, then the asker's check of it.
void BM_DirectoryQueryAnswerAndCheck(benchmark::State& state) {
  dqbSetup& s = dqbShared();
  int i = 0;
  int64_t verified = 0;
  for (auto _ : state) {
    msgRequestDirectory req;
    req.addr = dqbAddr(i);
    req.round = kDqbRound;
    // 7919 shares no factor with 100000, so the walk visits each account once before it repeats,
    // in scattered order: 0, 7919, and after 95028 comes 2947.
    i = (i + 7919) % kDqbAccounts;
    auto [rep, err] = s.dq.buildReplyDirectory(req);
    // The builder leaves the proof out when it does not check against its own round state, so a
    // missing proof counts as a failure here.
    if (err || !rep || !rep->proof) {
      state.SkipWithError("no answer");
      break;
    }
    const std::optional<ledger::directory::ShardRoundPair> ws = rep->WorkingShard();
    auto [ok, pending] = s.dq.checkDirectoryProof(req.addr, rep->checkRound, ws ? &*ws : nullptr, rep->keyInfo, 0,
                                                  &*rep->proof);
    // A pending check has proven nothing, so it is not counted.
    verified += ok && !pending;
    benchmark::DoNotOptimize(ok);
  }
  if (verified != static_cast<int64_t>(state.iterations())) state.SkipWithError("an answer did not verify");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DirectoryQueryAnswerAndCheck)->Unit(benchmark::kMicrosecond);

// One existence query (303) for a key address: the answer, then the asker's
// reading of its written form.
void BM_AccountExistenceAnswerAndRead(benchmark::State& state) {
  dqbSetup& s = dqbShared();
  int i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const Address a = dqbAddr(i);
    i = (i + 7919) % kDqbAccounts;
    msgRequestAccountExistence req;
    // The query address carries class 9, while the stored address has zero there, so the
    // comparison below fails if the answer merely echoes the query.
    req.addr = DirQueryAddress(a.GetKeyAddress());
    req.round = kDqbRound;
    auto [rep, err] = s.dq.buildReplyAccountExistence(req);
    if (err || !rep) {
      state.SkipWithError("no answer");
      break;
    }
    types::Buffer b;
    if (rep->Write(b)) {
      state.SkipWithError("answer not written");
      break;
    }
    (void)s.dq.onExistenceAnswer(req.addr, b.View(), WaitEvent{}, [&](const Address& got, bool exists, WaitEvent) {
      // Runs before onExistenceAnswer returns, which is why capturing the loop's locals by
      // reference works.
      found += exists && got == a;
      return Error();
    });
  }
  // The error of onExistenceAnswer is dropped above; a refused answer shows up here as a missing
  // count.
  if (found != static_cast<int64_t>(state.iterations())) state.SkipWithError("an account was not found");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AccountExistenceAnswerAndRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::node::localproc::dir


