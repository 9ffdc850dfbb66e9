// Combined fuzz programs: the clang build compiles the *_fuzz.cpp files of a
// package (of a hall: the package and its rooms) into one libFuzzer program,
// each target's entry point and hooks renamed after it, and gives every
// target a link of its own to that program, named as the target
// (qc_add_fuzz_targets in cmake/QcPackage.cmake). The program's own hooks
// choose the target by the name it was started under (argv[0]'s base name)
// and pass every call on to that target, so each link behaves as a program
// of the one target: its corpus, artifacts and logs go by its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/cerrors/error.h"

namespace qc::test::fuzzmain {

// A target's hooks, as libFuzzer names them: LLVMFuzzerTestOneInput,
// LLVMFuzzerInitialize, LLVMFuzzerCustomMutator, LLVMFuzzerCustomCrossOver.
using Entry = int (*)(const uint8_t* data, size_t size);
using Init = int (*)(int* argc, char*** argv);
using Mutator = size_t (*)(uint8_t* data, size_t size, size_t max_size, unsigned int seed);
using CrossOver = size_t (*)(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2, uint8_t* out,
                             size_t max_out_size, unsigned int seed);

// One target; a hook the target does not define is null.
struct Target {
  const char* name;  // the name it runs under: its link's, <package target>_<source name>
  Entry entry;
  Init init = nullptr;
  Mutator mutator = nullptr;
  CrossOver cross_over = nullptr;
};

// The optional hooks the program itself defines and passes on. libFuzzer
// changes how it mutates by their mere presence, so a program has them only
// when one of its targets does (the build looks when it writes the unit).
struct Hooks {
  bool mutator = false;
  bool cross_over = false;
};

// The target named by program's base name (what follows its last '/'). An
// error names the base name and lists the names of all targets, or says
// which hook of the chosen target the program does not pass on.
Result<const Target*> Choose(std::span<const Target> targets, Hooks hooks, std::string_view program);

// The program's LLVMFuzzerInitialize: chooses the target by (*argv)[0] and
// returns what the target's own initialisation returns (0 without one). When
// no target can be chosen it writes the error to stderr and ends the process
// with status 2, before any input runs.
int Start(std::span<const Target> targets, Hooks hooks, int* argc, char*** argv);

// The target Start chose.
const Target& Chosen();

}  // namespace qc::test::fuzzmain
