// Debug support of the account package: the leaf hash recomputed with its
// parts, and the text forms of the two account snapshot kinds.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/account/accountsmpt.h"
#include "types/tx/txkinds.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::account {

namespace strfmt = qc::util::strfmt;
using store::AccountsStorage;
using types::Digest;

namespace {

// Aligns tab-separated cells in columns: a column is as wide as its widest
// cell plus two blanks, cells right-aligned, a bar after each cell. A cell
// is the text before a tab; what follows a line's last tab is printed as it
// stands. A column spans the run of adjacent lines that all have it.
std::string adAlignColumns(std::string_view text) {
  struct Line {
    std::vector<std::string_view> cells;
    std::string_view rest;
    bool newline = false;
  };
  std::vector<Line> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const bool nl = end != std::string_view::npos;
    if (!nl) end = text.size();
    std::string_view l = text.substr(at, end - at);
    Line line;
    line.newline = nl;
    for (size_t tab; (tab = l.find('\t')) != std::string_view::npos; l.remove_prefix(tab + 1))
      line.cells.push_back(l.substr(0, tab));
    line.rest = l;
    lines.push_back(line);
    at = nl ? end + 1 : end;
  }
  // widths[i][j]: the width of column j at line i.
  std::vector<std::vector<size_t>> widths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) widths[i].resize(lines[i].cells.size());
  size_t maxCols = 0;
  for (const Line& l : lines) maxCols = std::max(maxCols, l.cells.size());
  for (size_t j = 0; j < maxCols; ++j) {
    size_t i = 0;
    while (i < lines.size()) {
      if (lines[i].cells.size() <= j) {
        ++i;
        continue;
      }
      size_t k = i, w = 0;
      for (; k < lines.size() && lines[k].cells.size() > j; ++k) w = std::max(w, lines[k].cells[j].size());
      for (size_t m = i; m < k; ++m) widths[m][j] = w + 2;
      i = k;
    }
  }
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t j = 0; j < lines[i].cells.size(); ++j) {
      out.append(widths[i][j] - lines[i].cells[j].size(), ' ');
      out.append(lines[i].cells[j]);
      out.push_back('|');
    }
    out.append(lines[i].rest);
    if (lines[i].newline) out.push_back('\n');
  }
  return out;
}

bool adSummaryVerb(char verb) { return verb == 's' || verb == 'q'; }

}  // namespace

DebugHash Account::DebugCalculateLinkHash(RoundNum round, AccountsStorage& st) {
  if (!isAliveAt(round)) return DebugHash{};
  const LeafParts p = leafParts(GetConfirmingHashRound(round), st);
  return DebugHash{addr, p.leaf, p.h2, p.h1_0_0, p.h1_0_1, p.h1_1};
}

void AccountsSnapshot::formatArg(std::string& out, const void* self, const strfmt::Spec& spec) {
  // Formatting fills the trie's cached node hashes, nothing else.
  const_cast<AccountsSnapshot*>(static_cast<const AccountsSnapshot*>(self))->Format(out, spec);
}

void AccountsSnapshot::Format(std::string& out, const strfmt::Spec& spec) {
  if (spec.verb == 'v') {
    std::string t = ">>> snapshot summary >>>\naddr\tafRnd\tafOn\tsummary\ttx\theight\t\n";
    const RoundNum r = GetRound();
    (void)EnumAccounts([&](const AccountPtr& a) -> Error {
      t += strfmt::Sprintf("%.2x\t", a->addr);
      if (a->aliveFlags.GetEventCount() == 0) {
        t += "\t\t";
      } else {
        const AliveFlagEvent* ev = a->aliveFlags.GetLatestEvent(true).second;
        t += strfmt::Sprintf("%d\t%v\t", ev->Pos, ev->On);
      }
      const Digest si = a->summaryHashAt(r);
      const Digest tx = arg.storage ? a->getTxChainHash(r, *arg.storage) : Digest{};
      const TxHeight h = a->getTxChainHeight();
      t += strfmt::Sprintf("%.2x\t%.2x\t%d\t\n", si, tx, h);
      return {};
    });
    t += "<<< snapshot summary <<<\n";
    out += adAlignColumns(t);
    if (spec.plus) {
      std::string x = ">>> snapshot account tx >>>\naddr\theight\ttype\tround\tprev\t\n";
      (void)EnumAccounts([&](const AccountPtr& a) -> Error {
        if (!arg.storage || a->heightChunks.GetChunkCount() == 0) return {};
        const TxHeight top = a->heightChunks.GetTopPos();
        const TxHeight bottom = std::max<TxHeight>(0, a->heightChunks.GetLatestChunkBottomPos());
        for (TxHeight h = top; h >= bottom; --h) {
          TxPtr tx = a->txAtHeight(h, *arg.storage);
          if (!tx) break;
          const std::string kind = types::TxTypeString(tx->Type);
          x += strfmt::Sprintf("%.2x\t%d\t%v\t%d\t%.2x\t\n", a->addr, h, kind, tx->Round, tx->PrevLink);
        }
        return {};
      });
      x += "<<< snapshot account tx <<<\n";
      out += adAlignColumns(x);
    }
  } else if (!adSummaryVerb(spec.verb)) {
    return;
  }
  out += String();
}

void AccountMPTSnapshot::formatArg(std::string& out, const void* self, const strfmt::Spec& spec) {
  static_cast<const AccountMPTSnapshot*>(self)->Format(out, spec);
}

void AccountMPTSnapshot::Format(std::string& out, const strfmt::Spec& spec) const {
  if (spec.verb == 'v') {
    std::string t = ">>> snapshot summary >>>\naddr\thash\t\n";
    for (const AccountLeaf& l : Leaves())
      t += strfmt::Sprintf("%.2x\t%.2x\t\n", l.key, l.hash);
    t += "<<< snapshot summary <<<\n";
    out += adAlignColumns(t);
  } else if (!adSummaryVerb(spec.verb)) {
    return;
  }
  out += String();
}

}  // namespace qc::ledger::account
