// Outside bytes as the argument JSON of a command call (the first byte picks
// the command of the table and whether the payload comes as raw bytes). No
// crash; a call is answered exactly once; the handler runs only with every
// argument its command declares present in its kind; the answer is one JSON
// value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/dispatcher.h"

using namespace velt;
using namespace velt::lib;

namespace {

class NullChannel : public ProgressChannel {
 public:
  bool send(const std::string&) override { return true; }
};

// A shell that knows every channel reference of the bridge's form.
class FuzzShell : public Shell {
 public:
  Res<std::filesystem::path> app_data_dir() override { return fail("no data folder"); }
  std::shared_ptr<ProgressChannel> channel(const std::string& ref) override {
    if (ref.rfind("__CHANNEL__:", 0) != 0) return nullptr;
    return std::make_shared<NullChannel>();
  }
  bool emit(const std::string&, const std::string&) override { return true; }
  void log_info(const std::string&, const std::string&) override {}
  void log_warn(const std::string&, const std::string&) override {}
};

// Reads every declared argument as its kind; a missing required one aborts.
Reply check_args(const CommandSpec& spec, const Args& a) {
  std::string echo;
  try {
    for (const ArgSpec& s : spec.args) {
      switch (s.kind) {
        case ArgKind::Text: echo += a.text(s.key); break;
        case ArgKind::OptText: echo += a.opt_text(s.key).value_or(""); break;
        case ArgKind::U32: echo += std::to_string(a.u32(s.key)); break;
        case ArgKind::OptTextList:
          if (auto l = a.opt_list(s.key))
            for (const auto& t : *l) echo += t;
          break;
        case ArgKind::Channel:
          if (!a.channel(s.key)) std::abort();
          break;
      }
    }
  } catch (const std::exception&) {
    std::abort();
  }
  return Reply::text(echo);  // the echo may be invalid UTF-8: an error reply then
}

Dispatcher& dispatcher() {
  static Dispatcher* d = [] {
    auto* disp = new Dispatcher(std::make_shared<FuzzShell>(), std::make_shared<TaskPool>(4));
    for (const auto& c : command_table()) {
      const CommandSpec* spec = &c;
      disp->bind(c.name, [spec](const Args& a) { return check_args(*spec, a); });
    }
    return disp;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& table = command_table();
  const CommandSpec& spec = table[(data[0] >> 1) % table.size()];
  Call call{spec.name, std::string(reinterpret_cast<const char*>(data + 1), size - 1), (data[0] & 1) != 0};
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  if (!dispatcher().invoke_dispatcher(call, [answered, count](bool ok, const std::string& json) {
        if (count->fetch_add(1) == 0) answered->set_value({ok, json});
      }))
    std::abort();  // every command of the table is bound
  auto [ok, json] = answered->get_future().get();
  if (!spec.async && count->load() != 1) std::abort();
  if (!nlohmann::json::accept(json)) std::abort();
  (void)ok;
  return 0;
}
