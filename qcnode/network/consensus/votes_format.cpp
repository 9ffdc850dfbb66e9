/*
 * Turns a candidate set and its tallies into two aligned text tables. FormatVoteTables writes
 * tab-terminated cells into a voteTableAligner, which holds them back until Flush because a
 * column's width is known only once its last row has been seen. Candidates are listed in the map's
 * key order, while votes are first gathered from the tallies into one vector and sorted. Nothing
 * here changes the set or the tallies.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "network/consensus/votes.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::consensus {

namespace {

// Aligns tab-terminated cells into columns: each column as wide as its widest
// cell plus one space of padding, cells aligned right, a vertical bar after
// every terminated cell. The text after a line's last tab is not a cell of
// any column and is written as it is.
class voteTableAligner {
 public:
  void Write(std::string_view text) { pending_.append(text); }

  void Flush(std::string& out) {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> tails;
    size_t start = 0;
    while (start < pending_.size()) {
      size_t end = pending_.find('\n', start);
      const bool hasNewline = end != std::string::npos;
      // A last line without a newline is still taken: end becomes the buffer size, and start = end
      // + 1 then ends the loop.
      if (!hasNewline) end = pending_.size();
      std::string_view line(pending_.data() + start, end - start);
      std::vector<std::string> cells;
      size_t p = 0;
      for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', p)) {
        cells.emplace_back(line.substr(p, tab - p));
        p = tab + 1;
      }
      tails.emplace_back(line.substr(p));
      if (hasNewline) tails.back().push_back('\n');
      lines.push_back(std::move(cells));
      start = end + 1;
    }
    std::vector<size_t> widths;
    for (const auto& cells : lines) {
      if (widths.size() < cells.size()) widths.resize(cells.size(), 0);
      // With the header "stage" the column is 5 + 1 = 6 wide, so a cell "10" gets four spaces in
      // front.
      for (size_t j = 0; j < cells.size(); ++j) widths[j] = std::max(widths[j], cells[j].size() + kPadding);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      for (size_t j = 0; j < lines[i].size(); ++j) {
        // The subtraction cannot wrap, since widths[j] is at least this cell's size plus the
        // padding.
        out.append(widths[j] - lines[i][j].size(), ' ');
        out.append(lines[i][j]);
        out.push_back('|');
      }
      out.append(tails[i]);
    }
    pending_.clear();
  }

 private:
  static constexpr size_t kPadding = 1;
  std::string pending_;
};

struct voteTableRow {
  int stage;
  Digest cand;
  Address voter;
  int64_t weight;
};

}  // namespace

std::string FormatVoteTables(const VoteCandidates& candidates, std::span<const VoteState> prevoteStates,
                             const VoteState& precommitState) {
  std::string out = "candidates >>\n";
  const auto& cands = candidates.GetCandidates();
  // An empty set leaves the bare heading with no column names; the vote table below prints its
  // column names even with no rows.
  if (!cands.empty()) {
    voteTableAligner tw;
    tw.Write("cand\tround\tblank\tbackup\t\n");
    for (const auto& [key, cand] : cands) {  // keys ascending in byte order
      if (!cand) continue;
      tw.Write(util::strfmt::Sprintf("%.2x\t%d\t%v\t%v\t\n", key, cand->Round, cand->Blank, cand->Backup));
    }
    tw.Flush(out);
  }
  out += "vote states >>\n";
  std::vector<voteTableRow> rows;
  auto collect = [&rows](int stage, const VoteState& vs) {
    for (const auto& [voter, vote] : vs.GetVotesMap())
      if (vote) rows.push_back({stage, vote->Candidate, voter, vote->Weight});
  };
  for (size_t i = 0; i < prevoteStates.size(); ++i) collect(static_cast<int>(i), prevoteStates[i]);
  // The label 10 sorts after the prevote stages 0 to 2, which puts the precommit rows last.
  collect(10, precommitState);
  // Votes for one candidate within a stage end up next to each other, ordered by voter.
  std::sort(rows.begin(), rows.end(), [](const voteTableRow& a, const voteTableRow& b) {
    return std::tie(a.stage, a.cand, a.voter) < std::tie(b.stage, b.cand, b.voter);
  });
  voteTableAligner tw;
  tw.Write("stage\tcand\tvoter\tweight\t\n");
  for (const auto& r : rows)
    tw.Write(util::strfmt::Sprintf("%d\t%.2x\t%.2x\t%d\t\n", r.stage, r.cand, r.voter, r.weight));
  tw.Flush(out);
  return out;
}

}  // namespace qc::network::consensus
