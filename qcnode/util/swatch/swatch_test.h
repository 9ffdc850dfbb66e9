// Test support: CPU profiling switched on for one node tag within a scope.
#pragma once

#include <string>
#include <string_view>

#include "util/swatch/swatch.h"

namespace qc::util::swatch {

// Profiles the node with `tag` from a clean slate; puts the old settings back.
struct ScopedCpuProfile {
  explicit ScopedCpuProfile(int tag) : oldOn(ProfileCPU.load()), oldTag(MyTag.load()) {
    ClearProfAll();
    MyTag = tag;
    ProfileCPU = true;
  }
  ~ScopedCpuProfile() {
    ProfileCPU = oldOn;
    MyTag = oldTag;
    ClearProfAll();
  }
  ScopedCpuProfile(const ScopedCpuProfile&) = delete;
  ScopedCpuProfile& operator=(const ScopedCpuProfile&) = delete;
  bool oldOn;
  int oldTag;
};

// Whether the profiling stopwatch "pf_" + section ran since the last clearing
// (clearing keeps the names and sets their totals to 0).
inline bool ProfWatchRan(std::string_view section) {
  return GetTime("pf_" + std::string(section)) > Duration{0};
}

}  // namespace qc::util::swatch
