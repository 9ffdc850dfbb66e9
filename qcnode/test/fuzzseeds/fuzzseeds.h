// Seed replay: every fuzz target's checked-in seed corpus run once through
// its entry function inside an ordinary test program, so a build without the
// fuzzing compiler still runs each target on its seeds.
//
// The build compiles a package's *_fuzz.cpp files into its test program with
// the fuzzing entry point renamed (one name per target) and registers one
// GoogleTest per target, FuzzSeeds.<target>, through RegisterSeedTest. A
// target passes when its entry returns 0 for the empty input and for every
// file of its seed folder; a crash or an abort ends the test program, which
// names the test that was running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/cerrors/error.h"

namespace qc::test::fuzzseeds {

// A fuzz target's entry: returns 0 for every input it accepts or rejects.
using Entry = int (*)(const uint8_t* data, size_t size);

// Runs the empty input, then every regular file below folder (sorted by
// path), through entry. Returns the number of inputs run, or an error that
// names the folder when it is missing or holds no file, or the first input
// for which entry returned non-zero.
Result<int> RunSeedFolder(Entry entry, const std::string& folder);

// Registers the test FuzzSeeds.<name> that runs RunSeedFolder(entry, folder)
// and fails on its error. Called from static initialisers; returns true.
bool RegisterSeedTest(const char* name, Entry entry, const char* folder);

}  // namespace qc::test::fuzzseeds
