// Seed replay: every fuzz target's checked-in seed corpus run once through
// its entry function inside an ordinary test program, so a build without the
// fuzzing compiler still runs each target on its seeds.
//
// The build compiles a package's *_fuzz.cpp files into its test program with
// the fuzzing entry point and hooks renamed (one name per target, as in the
// clang build's combined fuzz programs, test/fuzzmain) and registers one
// GoogleTest per target, FuzzSeeds.<target>, through RegisterSeedTest. A
// target passes when its entry returns 0 for the empty input and for every
// file of its seed folder; a crash or an abort ends the test program, which
// names the test that was running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "test/fuzzmain/fuzzmain.h"
#include "util/cerrors/error.h"

namespace qc::test::fuzzseeds {

// A fuzz target's entry: returns 0 for every input it accepts or rejects.
using Entry = fuzzmain::Entry;
using Init = fuzzmain::Init;

// Runs the target's own initialisation when it has one (as the fuzzing
// engine does before the first input: argc 1, argv[0] the target's name),
// then the empty input and every regular file below folder (sorted by path)
// through its entry. Returns the number of inputs run, or an error that names
// the folder when it is missing or holds no file, or the first input for
// which the entry returned non-zero.
Result<int> RunSeedFolder(const fuzzmain::Target& target, const std::string& folder);

// Registers the test FuzzSeeds.<name> that runs RunSeedFolder on the target
// and fails on its error. Called from static initialisers; returns true.
bool RegisterSeedTest(const char* name, Entry entry, const char* folder, Init init = nullptr);

}  // namespace qc::test::fuzzseeds
