/*
 * Builds the command table from the QC_PX_COMMANDS list and looks up names in it. The list is
 * expanded into a constant array, checked at compile time, then copied into a table on first use.
 */
#include "network/peerxnet/pxenv/pxenv.h"

#include <iterator>

namespace qc::network::peerxnet::pxenv {

namespace {
// The list's names and numbers, in list order.
struct cmdRow {
  const char* name;
  CMD_TYPE number;
};
constexpr cmdRow kCmds[] = {
#define QC_PX_COMMAND_ROW(NAME, NUMBER) {#NAME, NAME},
    QC_PX_COMMANDS(QC_PX_COMMAND_ROW)
#undef QC_PX_COMMAND_ROW
};
// Compares each pair once; with a shared number, finding a name by its number would be ambiguous.
constexpr bool cmdNumbersUnique() {
  for (size_t i = 0; i < std::size(kCmds); ++i) {
    for (size_t j = i + 1; j < std::size(kCmds); ++j) {
      if (kCmds[i].number == kCmds[j].number) return false;
    }
  }
  return true;
}
static_assert(cmdNumbersUnique(), "two QC_PX_COMMANDS rows share a number");
static_assert(std::size(kCmds) == 33);
}  // namespace

const netsub::prober::mapcmd::MapCmd& CMD() {
  static const netsub::prober::mapcmd::MapCmd table = [] {
    netsub::prober::mapcmd::MapCmd t;
    for (const cmdRow& c : kCmds) t.Num[c.name] = c.number;
    return t;
  }();
  return table;
}

std::string String(CMD_TYPE t) { return CMD().String(t); }

}  // namespace qc::network::peerxnet::pxenv
