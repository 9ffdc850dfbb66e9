// Helpers of the tests that watch VM engines of full nodes agree on round
// states: a description of each engine, the committee check, the round
// states seen while running, and a contract opened and called.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "node/nodepeer_test.h"
#include "node/nodevme_test.h"
#include "types/tx/txbody.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/modetx_test.h"

namespace qc::node::vmetest {

// Each engine's VM round, committee, candidates and latest round state (a
// missing engine is named as such).
inline std::string vrDescribe(const std::vector<ee::engine::Context*>& ct) {
  std::string out;
  for (size_t i = 0; i < ct.size(); ++i) {
    if (!ct[i]) {
      out += util::strfmt::Sprintf("\n engine %d: none", i);
      continue;
    }
    ee::engine::Context& e = *ct[i];
    auto rs = e.Ledger().GetLatestRoundState();
    out += util::strfmt::Sprintf("\n engine %d: vm round %d, committee %d, candidates %d, latest state h%d r%d :", i,
                                 e.VmRound(), e.CState().committee.size(), e.CState().candidates.size(),
                                 rs ? rs->Core.Height : 0, rs ? rs->Core.NextRound : 0);
    for (const auto& [a, m] : e.CState().committee)
      out += util::strfmt::Sprintf(" %.2x@%d", types::ByteView(a), m.enterRound);
  }
  return out;
}

// Every engine (none missing) holds the same committee of the given hosts.
inline bool vrCommitteeOfAll(const std::vector<ee::engine::Context*>& ct, const std::vector<Address>& hosts) {
  for (ee::engine::Context* e : ct) {
    if (!e) return false;
    const auto& c = e->CState().committee;
    if (c.size() != hosts.size() || !e->CState().candidates.empty()) return false;
    for (const Address& h : hosts)
      if (!c.count(h)) return false;
    for (const auto& [a, m] : c)
      if (m.enterRound != ct[0]->CState().committee.at(a).enterRound) return false;
  }
  return true;
}

// The round states each engine held at each height, as seen while running
// (the engines prune old states); a missing engine is skipped.
struct vrSeen {
  std::map<types::BlockHeight, std::vector<vmengine::evmengine::vmledger::VmRoundStatePtr>> at;
  void Note(const std::vector<ee::engine::Context*>& ct) {
    for (size_t i = 0; i < ct.size(); ++i) {
      if (!ct[i]) continue;
      auto rs = ct[i]->Ledger().GetLatestRoundState();
      if (!rs) continue;
      auto& v = at[rs->Core.Height];
      v.resize(ct.size());
      if (!v[i]) v[i] = rs;
    }
  }
  // Heights from `from` on that every engine held.
  size_t HeldByAll(types::BlockHeight from) const {
    size_t n = 0;
    for (auto it = at.lower_bound(from); it != at.end(); ++it) {
      bool all = true;
      for (const auto& rs : it->second) all = all && rs;
      if (!all) break;
      ++n;
    }
    return n;
  }
};

// A contract opened and then called by `sender`, both of native round r,
// at its heights 0 and 1, fuel 50: the runtime stores the first call-data
// word in slot 0 and logs it. Later calls: ee::TestCallTx.
inline vmengine::TxList vrOpenAndCall(const Address& sender, const Address& contract, types::TxRoundNum r) {
  const types::Bytes runtime = {0x60, 0x00, 0x35, 0x80, 0x60, 0x00, 0x55, 0x60, 0x00,
                                0x52, 0x60, 0xAA, 0x60, 0x20, 0x60, 0x00, 0xA1, 0x00};
  vmengine::TxList l;
  l.Map[sender] = {ee::engine::TestOpenTx(contract, 0, r, "EVM", runtime), ee::engine::TestCallTx(contract, 1, r, 0x2A)};
  return l;
}

// The contract the tests open first (0x5A...).
inline Address vrContract() {
  Address contract{};
  contract.fill(0x5A);
  contract[23] = types::AccountClass_Contract;
  return contract;
}

// Runs for at most `secs` until every engine held `states` consecutive
// round states from height `from` on; once they held `callAfter`, node 0's
// engine gets a contract (vrContract) opened and called by node 1's host.
inline bool vrAgreeWithAContractCall(peertest::PeerShard& s, const std::vector<ee::engine::Context*>& ct, vrSeen& seen,
                                     types::BlockHeight from, size_t callAfter, size_t states, int64_t secs) {
  const Address contract = vrContract();
  bool called = false;
  return s.RunUntil(secs, [&] {
    seen.Note(ct);
    if (!called && seen.HeldByAll(from) >= callAfter) {
      called = true;
      const RoundNum lr = s.At(0).localLedger->GetLatestValidatedRound();
      ct[0]->PutContractTxList(lr, vrOpenAndCall(s.nodes[1]->keys.addr, contract, lr - 1));
    }
    return seen.HeldByAll(from) >= states;
  });
}

}  // namespace qc::node::vmetest
