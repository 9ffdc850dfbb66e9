/*
 * Picks one fuzz target by the name the process was started under and keeps it for the calls that
 * follow. Start has to run before Chosen: it stores what Choose found, and Chosen dereferences
 * that pointer unchecked.
 */
#include "test/fuzzmain/fuzzmain.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qc::test::fuzzmain {

namespace {
const Target* g_chosen = nullptr;
}  // namespace

Result<const Target*> Choose(std::span<const Target> targets, Hooks hooks, std::string_view program) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept. A
  // name ending in a slash leaves an empty base, which matches no named target.
  std::string_view base = program.substr(program.find_last_of('/') + 1);
  for (const Target& t : targets) {
    if (base != t.name) continue;
    // A target that gained a hook after the program's unit was written.
    const char* missing = nullptr;
    if (t.mutator && !hooks.mutator) missing = "LLVMFuzzerCustomMutator";
    if (t.cross_over && !hooks.cross_over) missing = "LLVMFuzzerCustomCrossOver";
    if (missing) {
      return Error::Text("fuzz target " + std::string(base) + " defines " + missing +
                         ", which its program does not pass on: configure the build again");
    }
    return &t;
  }
  std::string names;
  for (const Target& t : targets) names += std::string(names.empty() ? "" : ", ") + t.name;
  return Error::Text("\"" + std::string(base) + "\" names no fuzz target of this program; start it under one of: " +
                     names);
}

int Start(std::span<const Target> targets, Hooks hooks, int* argc, char*** argv) {
  // With argc 0 the name is empty, so argv is not read.
  Result<const Target*> t = Choose(targets, hooks, *argc > 0 ? (*argv)[0] : "");
  if (!t.ok()) {
    std::fprintf(stderr, "%s\n", t.error().text().c_str());
    std::exit(2);
  }
  g_chosen = *t;
  std::fprintf(stderr, "INFO: fuzz target %s (%zu in this program)\n", g_chosen->name, targets.size());
  return g_chosen->init ? g_chosen->init(argc, argv) : 0;
}

const Target& Chosen() { return *g_chosen; }

}  // namespace qc::test::fuzzmain
