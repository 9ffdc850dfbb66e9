// The quarn and debug namespaces: each method of the method list posts its
// command to the node thread and unpacks the answer as its row says.
#include <algorithm>
#include <chrono>
#include <ctime>

#include "nodeext/rpcquarn/paramrecords.h"
#include "nodeext/rpcquarn/paramschema.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "nodeext/rpcquarn/sethost.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::rpcquarn {

namespace clog = util::clog;

namespace {

std::string wireNameOf(const RpcMethodRow& row) {
  std::string m = row.method;
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] + 32);
  // PostData only forwards to PostDataTransaction and logs under its name.
  if (std::string_view(row.method) == "PostData") m = "postDataTransaction";
  return std::string(row.ns) + "_" + m;
}

ParamKind paramKindOf(const RpcMethodRow& row) {
  std::string_view p = row.param;
  if (p == par::none) return ParamKind::None;
  if (p == par::text) return ParamKind::Text;
  return ParamKind::Record;
}

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// The detail of the "RPC: %s %v" line, or none.
std::optional<std::string> logDetail(const RpcMethodRow& row, const RpcValue* arg) {
  std::string_view d = row.detail;
  if (d == "-" || d == "~" || !arg) return std::nullopt;
  size_t bar = d.find('|');
  if (bar == std::string_view::npos) {
    const RpcValue* f = arg->Get(d);
    return f ? f->String() : std::string();
  }
  std::vector<std::string> names = splitComma(d.substr(bar + 1));
  std::vector<std::string> texts;
  for (auto& n : names) {
    const RpcValue* f = arg->Get(n);
    texts.push_back(f ? f->String() : std::string());
  }
  std::string fmt(d.substr(0, bar));
  // Every placeholder gets the field's plain text form.
  for (auto p : {"%s", "%d"})
    for (size_t at = fmt.find(p); at != std::string::npos; at = fmt.find(p)) fmt.replace(at, 2, "%v");
  if (texts.size() == 2) return util::strfmt::Sprintf(fmt, texts[0], texts[1]);
  if (texts.size() == 3) return util::strfmt::Sprintf(fmt, texts[0], texts[1], texts[2]);
  return std::nullopt;
}

struct CallAnswer {
  qc::Error err;         // "busy", "timeout", "rpc shutdown"
  bool nothing = false;  // the node thread answered nothing
  std::any value;
};

CallAnswer postAndWait(RpcInfo& bridge, int command, std::any data) {
  const auto deadline = CallDeadline(bridge.settings().callTimeout);
  CallAnswer out;
  auto b = bridge.rpc2Main(command, std::move(data), deadline);
  if (!b.ok()) {
    out.err = b.error();
    return out;
  }
  auto r = bridge.waitAnswer(b.value(), deadline);
  if (!r.ok()) {
    out.err = r.error();
    return out;
  }
  out.value = std::move(r).value();
  out.nothing = !out.value.has_value();
  return out;
}

std::any bundleData(const RpcValue* arg) { return arg ? std::any(*arg) : std::any(); }

const RpcRecordPtr* asRecord(const std::any& v, std::string_view name) {
  const auto* r = std::any_cast<RpcRecordPtr>(&v);
  if (!r || !*r || (*r)->Name != name) return nullptr;
  return r;
}

// Texts that come from the client (parameter fields, handler errors that
// quote them) are logged with their control characters escaped, cut to
// clog::kOutsideTextBytes.
std::string outside(std::string_view text) { return clog::OutsideText(text); }

// A call to the node thread that failed before any answer: "busy" with its
// code and retry hint (a call that found no place among the later answers
// with that reason), the other errors ("timeout", "rpc shutdown") as they are.
MethodOutcome callFailed(const qc::Error& err) {
  if (IsBusy(err)) return BusyOutcome(err);
  if (err.text() == kLaterAnswerNotRun) return BusyOutcome(qc::Error::Text("busy"), kLaterAnswerNotRun);
  return {err, {}};
}

// A refused call's line, "METHOD err=TEXT": any client can make it at will,
// so a refusal that repeats (the same method, the same kind of error) is
// written at most once every 10 s, and the ones between are counted.
void logErr(std::string_view wire, std::string_view text) {
  static clog::CountedLines refusals(clog::CL_RPC, clog::L_NORMAL_INFO);
  if (!clog::WouldPrint(clog::CL_RPC, clog::L_NORMAL_INFO)) return;
  if (refusals.Note(util::strfmt::Sprintf("%s err=%s", wire, clog::ErrorKind(text))))
    clog::PrintfOutside(clog::CL_RPC, clog::L_NORMAL_INFO, "%s err=%s\n", wire, outside(text));
}

RpcValue recordValue(const RpcRecord& r) {
  RpcValue v = r.Fields;
  if (!v.IsObject()) v = RpcValue(RpcObject{});
  if (r.Err) {
    auto& o = std::get<RpcObject>(v.v);
    o.insert(o.begin(), {"Err", RpcValue(r.Err.text())});
  }
  return v;
}

// The common call: post, wait, check the answer's kind and its error.
MethodOutcome commonCall(RpcInfo& bridge, const RpcMethodRow& row, const std::string& wire, const RpcValue* arg,
                         RpcRecordPtr* record) {
  if (auto d = logDetail(row, arg)) clog::PrintfOutside(clog::CL_RPC, 11, "RPC: %s %v\n", wire, outside(*d));
  else clog::Printf(clog::CL_RPC, 11, false, "RPC: %s\n", wire);
  CallAnswer a = postAndWait(bridge, row.command, bundleData(arg));
  if (a.err) return callFailed(a.err);
  if (a.nothing) {
    logErr(wire, "no result");
    return {qc::Error::Text("no result"), {}};
  }
  const RpcRecordPtr* r = asRecord(a.value, row.result);
  if (!r) {
    logErr(wire, "unknown result");
    return {qc::Error::Text("unknown result"), {}};
  }
  *record = *r;
  if ((*r)->GetErr()) {
    logErr(wire, (*r)->GetErr().text());
    return {(*r)->GetErr(), {}};
  }
  return {{}, recordValue(**r)};
}

MethodOutcome runMethod(RpcInfo& bridge, const RpcMethodRow& row, const std::string& wire, const RpcValue* arg) {
  RpcRecordPtr rec;
  switch (row.unpack) {
    case Unpack::Record: return commonCall(bridge, row, wire, arg, &rec);
    case Unpack::Field: {
      MethodOutcome o = commonCall(bridge, row, wire, arg, &rec);
      if (o.err) return o;
      const RpcValue* f = rec->Fields.Get(row.field);
      return {{}, f ? *f : RpcValue()};
    }
    case Unpack::Copy: {
      MethodOutcome o = commonCall(bridge, row, wire, arg, &rec);
      if (o.err) return o;
      RpcValue out{RpcObject{}};
      for (const auto& n : splitComma(row.field)) {
        const RpcValue* f = rec->Fields.Get(n);
        out.Set(n, f ? *f : RpcValue());
      }
      return {{}, out};
    }
    case Unpack::Echo: {
      clog::Printf(clog::CL_RPC, 11, false, "RPC: Echo\n");
      CallAnswer a = postAndWait(bridge, row.command, std::any(arg && arg->Text() ? *arg->Text() : std::string()));
      if (a.err) return {{}, RpcValue(a.err.text())};
      if (const auto* s = std::any_cast<std::string>(&a.value)) return {{}, RpcValue(*s)};
      logErr("Echo", "no result");
      return {{}, RpcValue("echo test error")};
    }
    case Unpack::NullField:
    case Unpack::NullRecord: {
      const std::string short_ = std::string(row.method).substr(3);  // "OwnerBalance", "RoundStatesList", ...
      // Traces of every call, at the level of the other calls' ("RPC: ...").
      if (std::string_view(row.method) == "GetRoundStatesList")
        clog::PrintfOutside(clog::CL_RPC, 11, "RPC - quarn_roundStatesList %v,%v  \n",
                     outside(arg && arg->Get("Round") ? arg->Get("Round")->String() : "0"),
                     outside(arg && arg->Get("Count") ? arg->Get("Count")->String() : "0"));
      if (std::string_view(row.method) == "GetRoundState")
        clog::PrintfOutside(clog::CL_RPC, 11, "RPC - quarn_roundState %v  \n",
                     outside(arg && arg->Get("Round") ? arg->Get("Round")->String() : "0"));
      CallAnswer a = postAndWait(bridge, row.command, bundleData(arg));
      if (a.err) return {{}, RpcValue()};
      if (a.nothing) {
        const std::string tag = std::string_view(row.method) == "GetOwnerBalance" ? "GetOwnerBalance" : short_;
        logErr(tag, "no result");
        return {{}, RpcValue()};
      }
      const RpcRecordPtr* r = asRecord(a.value, row.result);
      if (!r) return {{}, RpcValue()};
      if (row.unpack == Unpack::NullRecord) return {{}, recordValue(**r)};
      const RpcValue* f = (*r)->Fields.Get(row.field);
      return {{}, f ? *f : RpcValue()};
    }
    case Unpack::ClientMsg: {
      CallAnswer a = postAndWait(bridge, row.command, bundleData(arg));
      if (a.err) return callFailed(a.err);
      if (const auto* e = std::any_cast<qc::Error>(&a.value); e && *e) return {*e, {}};
      return {{}, RpcValue()};
    }
    case Unpack::SetHost: {
      const std::string otp = FieldReader(arg, {}, FieldReader::Rule::Lenient).OptText("OTP");
      if (qc::Error e = CheckSetHostOtp(bridge.settings().secretFolder, otp)) return {e, {}};
      MethodOutcome o = commonCall(bridge, row, wire, arg, &rec);
      if (o.err) return o;
      return {{}, RpcValue(true)};
    }
    case Unpack::LocalEcho: return {{}, RpcValue((arg && arg->Text() ? *arg->Text() : std::string()) + " from RPC debug")};
    case Unpack::Nothing: return {{}, RpcValue()};
    case Unpack::TextList: {
      CallAnswer a = postAndWait(bridge, row.command, std::any());
      if (a.err) return callFailed(a.err);
      if (a.nothing) {
        logErr("BalanceList", "no result");
        return {{}, RpcValue()};
      }
      if (const auto* l = std::any_cast<std::vector<std::string>>(&a.value)) {
        RpcList out;
        for (const auto& s : *l) out.emplace_back(s);
        return {{}, RpcValue(std::move(out))};
      }
      return {{}, RpcValue()};
    }
    case Unpack::StrictField: {
      const std::string name = std::string(row.method);
      clog::Printf(clog::CL_RPC, 11, false, "RPC %s\n", name);
      CallAnswer a = postAndWait(bridge, row.command, std::any());
      if (a.err) return callFailed(a.err);
      if (a.nothing) logErr(name, "no result");
      const RpcRecordPtr* r = asRecord(a.value, row.result);
      if (!r) return {qc::Error::Text("unknown result"), {}};
      if ((*r)->GetErr()) return {(*r)->GetErr(), {}};
      const RpcValue* f = (*r)->Fields.Get(row.field);
      return {{}, f ? *f : RpcValue()};
    }
  }
  return {qc::Error::Text("method handler crashed"), {}};
}

// Whether a method may change state: all but those that read, check,
// prove or echo (by their names), so a method added later is taken to
// change state until it is named here.
bool changesState(const RpcMethodRow& row) {
  static constexpr std::string_view kReading[] = {"Get",      "Read",  "Verify",   "Calculate",        "Has",
                                                  "Query",    "Check", "Find",     "Echo",             "ViewContract",
                                                  "Download", "Make",  "Generate", "AccountHeightsTo", "AllHeights",
                                                  "Balance",  "NoArgsRets"};
  const std::string_view name = row.method;
  return std::none_of(std::begin(kReading), std::end(kReading),
                      [&](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; });
}

}  // namespace

void RegisterRpcNamespaces(JsonRpcServer& server, RpcInfo& bridge, bool withDebug) {
  for (const RpcMethodRow& row : kRpcMethods) {
    const bool debug = std::string_view(row.ns) == "debug";
    if (debug && !withDebug) continue;
    std::string wire = wireNameOf(row);
    std::string own = std::string(row.ns) + "_" + std::string(1, static_cast<char>(row.method[0] + 32)) + (row.method + 1);
    const RpcMethodRow* r = &row;
    RpcMethod m{paramKindOf(row), [&bridge, r, wire](const RpcValue* arg) { return runMethod(bridge, *r, wire, arg); }};
    // A record's fields are checked for their kinds, and the method's
    // required fields for their presence, before the call is posted.
    const std::string record = m.param == ParamKind::Record ? row.param : "";
    m.check = [record, command = row.command](const RpcValue& v) -> qc::Error {
      if (qc::Error e = CheckParamRecord(record, v)) return e;
      return CheckRequiredParams(command, v);
    };
    m.changesState = changesState(row);
    server.Register(row.ns, own, std::move(m));
  }
}

}  // namespace qc::nodeext::rpcquarn
