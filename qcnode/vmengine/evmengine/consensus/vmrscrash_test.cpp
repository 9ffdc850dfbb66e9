// Kill-and-reopen at every store write of a received round-state broadcast
// (619): an engine on a folder takes a broadcast that a prepared ledger
// lacks (a first state, more votes for the latest state, a next state whose
// previous votes repair the latest), is killed before each write, and the
// reopened ledger holds the chain as it was or as the broadcast made it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ledger/store/testsupport_test.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"

namespace qc::vmengine::evmengine::consensus {
namespace {

namespace lt = ledger::testing;
namespace vt = vmledger::testing;

// The committee: four members in since round 0 (weight 20 each at round 20).
const vt::Voters& crMembers() {
  static const vt::Voters v(4, 7);
  return v;
}

constexpr types::RoundNum crRound = 20;
const char* const crMsgFile = "/broadcast619";

// The votes of the members at the given indexes, ascending by voter.
std::vector<VoteInfo> crVotes(const VmRoundState& rs, std::set<size_t> who) {
  const std::vector<VoteInfo> all = crMembers().Sign(rs);
  std::vector<VoteInfo> out;
  for (size_t i : who) out.push_back(all.at(i));
  return out;
}

// The prepared folder: the committee stored, then the given states pushed.
struct crPrepared {
  vt::LedgerOn on;
  std::shared_ptr<vmledger::VmConsensusState> st = std::make_shared<vmledger::VmConsensusState>();
  explicit crPrepared(const std::string& folder) : on(folder, lt::Ldb(), true) {
    on.last = crRound + 10;
    st->Init(*on.ledger);
    vmledger::BindConsensusStateToLedger(st, *on.ledger);
    for (const types::Address& a : crMembers().order)
      st->committee[a] = vmledger::vmRunnerInfo{{a, crMembers().keys.at(a).pk, 0}, 0, 0};
    EXPECT_FALSE(st->writeState());
  }
  VmRoundState state(BlockHeight h, types::RoundNum r, const VmRoundState* prev) {
    return vt::MakeRS(h, r, prev, on.ledger->GetAccountsSnapshot(r)->GetRootHash(), nullptr);
  }
  void push(const VmRoundState& rs) {
    auto [res, err] = on.ledger->PushRoundState(rs, rs.SignInfo.Validators, {});
    EXPECT_FALSE(err) << err.text();
  }
  // Writes the broadcast the child delivers.
  void save(const std::string& folder, const msgBroadcastVmRS& m) {
    const Bytes data = engine::TestWrite(m);
    std::ofstream(folder + crMsgFile, std::ios::binary) << std::string(data.begin(), data.end());
  }
};

msgBroadcastVmRS crBroadcast(const VmRoundState& rs, const VmRSSignInfo& prevSignInfo) {
  msgBroadcastVmRS m;
  m.rs = rs;
  m.prevSignInfo = prevSignInfo;
  m.pcVotes = rs.SignInfo.Validators;
  return m;
}

// The child: an engine with its own driver on the folder receives the saved
// broadcast, which it must take.
[[maybe_unused]] const bool crRegWriter = lt::RegisterCrashWriter(
    "vm-rs-broadcast", [](const std::string& folder, const util::storage::StorageFactory& f) {
      std::ifstream in(folder + crMsgFile, std::ios::binary);
      const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (data.empty()) std::_Exit(3);
      network::BusCluster c;
      engine::ScriptedNodeVm node;
      node.host = lt::Addr(1);
      for (const auto& [a, k] : crMembers().keys) node.known[a] = k.pk;
      std::unique_ptr<engine::Context> made = engine::MakeFolderEngine(&c.Add(0, 1), node, folder, f);
      engine::Context& ct = *made;
      if (!ct.RSConsensus()) std::_Exit(6);
      if (ct.RSConsensus()->onReceiveBroadcastVmRS(engine::TestMessage(data))) std::_Exit(7);
      ct.Ledger().CloseStorage();
    });

// The voters of the state at height h on a reopened folder, or none.
std::optional<std::vector<types::Address>> crVotersAt(VmLedger& l, BlockHeight h) {
  VmRoundStatePtr rs = l.GetRoundState(h);
  if (!rs || rs->Core.Height != h) return std::nullopt;
  std::vector<types::Address> out;
  for (const VoteInfo& v : rs->SignInfo.Validators) out.push_back(v.Voter);
  return out;
}

std::vector<types::Address> crAddrs(std::set<size_t> who) {
  std::vector<types::Address> out;
  for (size_t i : who) out.push_back(crMembers().order.at(i));
  return out;
}

TEST(VmRSBroadcastCrash, EveryWriteReopensBeforeOrAfter) {
  using Voters = std::optional<std::vector<types::Address>>;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    // voters at heights 1 and 2, before and after
    Voters before1, before2, after1, after2;
  };
  const Case cases[] = {
      {"first state",
       [](const std::string& folder) {
         crPrepared p(folder);
         VmRoundState rs = p.state(1, crRound, nullptr);
         rs.SignInfo.Validators = crVotes(rs, {0, 1, 2, 3});
         p.save(folder, crBroadcast(rs, {}));
       },
       std::nullopt, std::nullopt, crAddrs({0, 1, 2, 3}), std::nullopt},
      {"more votes for the latest state",
       [](const std::string& folder) {
         crPrepared p(folder);
         VmRoundState rs = p.state(1, crRound, nullptr);
         rs.SignInfo.Validators = crVotes(rs, {0, 1, 2});
         p.push(rs);
         rs.SignInfo.Validators = crVotes(rs, {0, 1, 2, 3});
         p.save(folder, crBroadcast(rs, {}));
       },
       crAddrs({0, 1, 2}), std::nullopt, crAddrs({0, 1, 2, 3}), std::nullopt},
      {"next state whose previous votes repair the latest",
       [](const std::string& folder) {
         crPrepared p(folder);
         VmRoundState first = p.state(1, crRound, nullptr);
         first.SignInfo.Validators = crVotes(first, {0, 1, 2});
         p.push(first);
         // The committee built on the first state with other votes of it.
         VmRoundState seen = first;
         seen.SignInfo.Validators = crVotes(first, {0, 1, 3});
         VmRoundState next = p.state(2, crRound + 1, &seen);
         next.SignInfo.Validators = crVotes(next, {0, 1, 2, 3});
         p.save(folder, crBroadcast(next, seen.SignInfo));
       },
       crAddrs({0, 1, 2}), std::nullopt, crAddrs({0, 1, 3}), crAddrs({0, 1, 2, 3})},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    lt::KillPointReport r = lt::ForEachKillPoint("vm-rs-broadcast", cs.prepare, [&cs](const std::string& folder) {
      vt::LedgerOn on(folder);
      on.last = crRound + 10;
      // The reopened ledger weighs votes against the prepared committee.
      crMembers().Bind(*on.ledger, 20);
      Error verdict = Error::Text("no verdict");
      const Error err = on.ledger->ReadLedgerData(crMembers().Lookup(), [&](Error e) { verdict = e; });
      if (err || verdict) return lt::CrashState::Mixed;
      const Voters at1 = crVotersAt(*on.ledger, 1);
      const Voters at2 = crVotersAt(*on.ledger, 2);
      if (at1 == cs.before1 && at2 == cs.before2) return lt::CrashState::Before;
      if (at1 == cs.after1 && at2 == cs.after2) return lt::CrashState::After;
      return lt::CrashState::Mixed;
    });
    engine::ExpectBeforeAndAfter(r);
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::consensus
