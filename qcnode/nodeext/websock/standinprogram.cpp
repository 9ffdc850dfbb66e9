/*
 * Turns the command line into StandInProgramOptions and received messages into printable lines,
 * doing no input or output itself. The parser walks the arguments once, left to right, and returns
 * at the first one it refuses. A flag given twice keeps its last value.
 */
#include "nodeext/websock/standinprogram.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace qc::nodeext::websock {

namespace {

// A decimal number in [lo, hi] (an optional leading '-', digits only).
std::optional<int> standInNumber(const std::string& text, int lo, int hi) {
  int v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // from_chars skips no blanks and takes no '+', and p must reach the end: "12a" stops at the 'a'
  // and is refused, as is a number too large for int.
  if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

std::string StandInProgramUsage() {
  return std::string("Usage of ") + STANDIN_PROGRAM +
         ":\n"
         "  -port N          listen on 127.0.0.1:N (0, the default: any free port)\n"
         "  -networkid N     answer \"check-networkid\" with N: > 0 the network id to use, -1 (the default)\n"
         "                   the node's own id stands, -2 its build time is refused; \"none\": no answer\n"
         "  -admission A     answer \"rpc-notify\": allow (the default), refuse, or silent (no answer)\n"
         "Prints \"listening on 127.0.0.1:PORT\", then \"received ACT MESSAGE\" for every message;\n"
         "runs until SIGINT or SIGTERM.\n";
}

Result<StandInProgramOptions> ParseStandInProgramArgs(const std::vector<std::string>& args) {
  StandInProgramOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') return Error::Text("unexpected argument: " + a);
    // rfind from position 0 tests the prefix alone, so "--port" and "-port" both give "port".
    std::string name = a.substr(a.rfind("--", 0) == 0 ? 2 : 1);
    std::optional<std::string> value;
    // The first '=' splits, so "-port=" has a present but empty value, refused as invalid and not
    // as missing.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      o.help = true;
      continue;
    }
    // Tested before a value is fetched, so an unknown last flag is not reported as lacking its
    // argument.
    if (name != "port" && name != "networkid" && name != "admission")
      return Error::Text("flag provided but not defined: " + a);
    if (!value) {
      if (i + 1 >= args.size()) return Error::Text("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with a dash, which lets "-networkid -2" work.
      value = args[++i];
    }
    if (name == "port") {
      auto p = standInNumber(*value, 0, 65535);
      if (!p) return Error::Text("invalid value \"" + *value + "\" for flag -port");
      o.port = *p;
    } else if (name == "networkid") {
      if (*value == "none") {
        o.networkIdAnswer.reset();
      } else {
        auto n = standInNumber(*value, INT32_MIN, INT32_MAX);
        if (!n) return Error::Text("invalid value \"" + *value + "\" for flag -networkid");
        o.networkIdAnswer = *n;
      }
    } else if (*value == "allow") {
      o.admission = StandInManager::Admission::Allow;
    } else if (*value == "refuse") {
      o.admission = StandInManager::Admission::Refuse;
    } else if (*value == "silent") {
      o.admission = StandInManager::Admission::Silent;
    } else {
      return Error::Text("invalid value \"" + *value + "\" for flag -admission");
    }
  }
  return o;
}

std::string StandInListeningLine(const std::string& address) { return "listening on " + address; }

std::string StandInReceivedLine(const StandInManager::Received& m) {
  const auto replace = nlohmann::json::error_handler_t::replace;
  // With exceptions off, bad JSON gives a discarded value; the raw text is then dumped as a JSON
  // string, which escapes its line breaks. The replace handler matters there, since dump throws on
  // invalid UTF-8 by default.
  nlohmann::json j = nlohmann::json::parse(m.text, nullptr, false);
  const std::string body = j.is_discarded() ? nlohmann::json(m.text).dump(-1, ' ', false, replace)
                                            : j.dump(-1, ' ', false, replace);
  return "received " + (m.act.empty() ? std::string("-") : m.act) + " " + body;
}

}  // namespace qc::nodeext::websock
