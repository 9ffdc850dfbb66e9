// Fuzz target: any bytes as the "params" of a call with a typed argument
// list are read by the server's one-pass reader as the JSON library's own
// reader (with the nesting bound as its callback) reads them: the same
// elements, written the same, or the same error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "network/jsonrpc/jsonrpc.h"

namespace {

constexpr size_t kFuzzArguments = 16;

// The library's reading, in the form jsonReadOfServer gives.
std::string jsonReadOfLibrary(const std::string& text) {
  using Json = nlohmann::ordered_json;
  using qc::network::jsonrpc::kMaxJsonDepth;
  struct tooDeep {};
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "";  // no params
  Json j;
  try {
    j = Json::parse(
        text, [](int depth, Json::parse_event_t, Json&) {
          if (depth > kMaxJsonDepth) throw tooDeep{};
          return true;
        },
        true);
  } catch (const tooDeep&) {
    return "error: json: nesting deeper than " + std::to_string(kMaxJsonDepth);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  if (j.is_null()) return "";
  if (!j.is_array()) return "error: non-array args";
  if (j.size() > kFuzzArguments) return "error: too many arguments, want at most " + std::to_string(kFuzzArguments);
  std::string out;
  for (const Json& e : j) out += (e.is_null() ? std::string("-") : e.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n";
  return out;
}

// The elements given, one a line ("-" for null), or the error.
std::string jsonReadOfServer(const std::string& text) {
  auto r = qc::network::jsonrpc::SplitPositionalArgs(text, std::vector<bool>(kFuzzArguments, true));
  if (!r.ok()) return "error: " + r.error().text();
  // Past the elements given every argument is absent.
  size_t given = r.value().size();
  while (given > 0 && !r.value()[given - 1]) --given;
  std::string out;
  for (size_t i = 0; i < given; ++i) out += r.value()[i] ? *r.value()[i] + "\n" : std::string("-\n");
  return out;
}

// The library's list with its trailing nulls dropped, as the server's
// reading cannot tell them from absent arguments.
std::string withoutTrailingNulls(std::string s) {
  while (s.size() >= 2 && s.compare(s.size() - 2, 2, "-\n") == 0 && (s.size() == 2 || s[s.size() - 3] == '\n'))
    s.resize(s.size() - 2);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string want = jsonReadOfLibrary(text);
  if (want.rfind("error: ", 0) != 0) want = withoutTrailingNulls(want);
  if (jsonReadOfServer(text) != want) std::abort();
  return 0;
}
