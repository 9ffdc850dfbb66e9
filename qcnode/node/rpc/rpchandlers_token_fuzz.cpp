// Fuzzes the readers of the proof records that clients send to the
// transaction-list and stored-data verifiers: the first input byte picks
// the record, the rest are its field texts, one a line (the list fields
// take the lines left over). No crash and bounded allocation on any input;
// a record that reads writes its fields, which read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/store/ledgerproof.h"
#include "node/rpc/rpchandlers_token.h"
#include "types/core/codec.h"

namespace {

using qc::nodeext::rpcquarn::RpcList;
using qc::nodeext::rpcquarn::RpcObject;
using qc::nodeext::rpcquarn::RpcValue;

std::vector<std::string> rtokFuzzLines(std::string_view in) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= in.size()) {
    const size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(in.substr(start));
      break;
    }
    out.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A line of decimal digits becomes a number, anything else stays a text.
RpcValue rtokFuzzNumberOrText(const std::string& s) {
  if (s.empty() || s.size() > 18) return RpcValue(s);
  for (char c : s)
    if (c < '0' || c > '9') return RpcValue(s);
  return RpcValue(static_cast<int64_t>(std::stoll(s)));
}

// The record's fields: the named ones from the first lines, the list from
// the rest.
RpcValue rtokFuzzRecord(const std::vector<std::string>& lines, const std::vector<const char*>& names,
                       const char* listName) {
  RpcObject o;
  size_t i = 0;
  for (; i < names.size() && i < lines.size(); ++i) {
    const std::string_view n = names[i];
    o.emplace_back(names[i], n == "CheckRoundP1" ? rtokFuzzNumberOrText(lines[i]) : RpcValue(lines[i]));
  }
  RpcList list;
  for (; i < lines.size(); ++i) list.emplace_back(lines[i]);
  o.emplace_back(listName, RpcValue(std::move(list)));
  return RpcValue(std::move(o));
}

// The record's written form; none for a record whose transactions the
// binary writer refuses (the JSON reader is more lenient than it).
template <class P>
std::optional<qc::types::Bytes> rtokFuzzWritten(const P& p) {
  qc::types::Buffer b;
  if (p.Write(b)) return std::nullopt;
  return qc::types::Bytes(b.Data().begin(), b.Data().end());
}

// Writes the record's fields, reads them back and writes again: the same
// fields, and the same record.
template <class P, class W, class R>
void rtokFuzzRoundTrip(const P& p, W write, R read) {
  RpcObject fields;
  if (write("account", p, fields)) return;
  RpcValue back(fields);
  back.Set("Account", RpcValue(p.Addr.EncodeToString()));
  auto again = read(back);
  if (!again.ok()) std::abort();
  RpcObject fields2;
  if (write("account", *again, fields2)) std::abort();
  if (RpcValue(fields).String() != RpcValue(fields2).String()) std::abort();
  const std::optional<qc::types::Bytes> want = rtokFuzzWritten(p);
  if (want && rtokFuzzWritten(*again) != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string> lines =
      rtokFuzzLines(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  namespace rpctok = qc::node::rpc::rpctok;
  if (data[0] % 2 == 0) {
    auto p = rpctok::ReadTxListWithProof(rtokFuzzRecord(lines, {"Account", "Proof", "CheckRoundP1"}, "Txs"));
    if (p.ok()) rtokFuzzRoundTrip(*p, rpctok::WriteTxListWithProof, rpctok::ReadTxListWithProof);
  } else {
    auto p = rpctok::ReadLatestStoredDataProof(rtokFuzzRecord(
        lines,
        {"Account", "CheckRoundP1", "Tx", "TxProof", "LatestProof", "LatestTxsProof", "SummaryDataHash",
         "SummaryTxLink"},
        "LatestTxs"));
    if (p.ok()) rtokFuzzRoundTrip(*p, rpctok::WriteLatestStoredDataProof, rpctok::ReadLatestStoredDataProof);
  }
  return 0;
}
