// The world's compact copy of a shard ledger's epoch pivot state.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "ledger/account/pivotstate.h"
#include "ledger/world/worldshardpivotstate.h"

namespace qc::node::worldproc {

namespace detail {
// An owned copy of a pivot table in the form the conversion reads. A null vcindex becomes an empty
// map, so the conversion has no pointer to check.
struct pivotTableSource {
  std::vector<uint32_t> vctable;
  std::map<types::Address, uint32_t> vcindex;
  std::vector<uint32_t> reliableHosts;
  explicit pivotTableSource(const ledger::account::PivotTable& t)
      : vctable(t.vctable),
        vcindex(t.vcindex ? *t.vcindex : std::map<types::Address, uint32_t>{}),
        reliableHosts(t.reliableHosts) {}
};
struct pivotStateSource {
  types::RoundNum round = 0;
  std::vector<types::Address> addrs;
  types::ShardNum branchShard = 0;
  pivotTableSource mainTable;
  std::optional<pivotTableSource> branchTable;
  explicit pivotStateSource(const ledger::account::PivotState& p)
      : round(p.round), addrs(p.PrepareAddrs()), branchShard(p.branchShard), mainTable(p.mainTable) {
    // Without a branch table the optional stays empty, which keeps "no branch" distinct from a
    // branch with empty lists.
    if (p.branchTable) branchTable.emplace(*p.branchTable);
  }
};
}  // namespace detail

// The source is a temporary that lives only until the conversion returns, so the resulting
// ShardPivotState must not keep references into it.
inline ledger::world::ShardPivotState ToShardPivotState(const ledger::account::PivotState& p,
                                                        const types::Digest& prevLink) {
  return ledger::world::ConvertPivotState(detail::pivotStateSource(p), prevLink);
}

}  // namespace qc::node::worldproc
