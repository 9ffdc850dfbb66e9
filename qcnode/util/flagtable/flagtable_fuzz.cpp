// Fuzzes the flag parser: the input is a list of arguments separated by NUL
// bytes, parsed on a table with a flag of every kind; parsing must end with
// a value or an error, and the listing must still be made.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/flagtable/flagtable.h"

using namespace qc::util::flagtable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  FlagTable t("fuzz");
  auto b = t.Bool("b", false, "bool");
  auto i = t.Int("i", -1, "int");
  auto u = t.Uint("u", 9, "uint");
  auto f = t.Float("f", 0, "float");
  auto s = t.Text("s", "x", "text `name`");
  qc::Error err = t.Parse(args);
  if (!err) {
    // Every value reads back through its own text form.
    if (ParseFlagInt(i->String()).value() != i->Get()) std::abort();
    if (ParseFlagUint(u->String()).value() != u->Get()) std::abort();
    if (t.Args().size() > args.size()) std::abort();
  }
  (void)b->Get();
  (void)f->Get();
  (void)s->Get();
  (void)t.Usage();
  return 0;
}
