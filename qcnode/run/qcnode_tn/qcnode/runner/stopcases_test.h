// Runs whose cases each stop a program at one step of a road and start it
// again, side by side: each case on a thread of its own (which enters a
// network namespace of its own), its failures and notes gathered and
// reported by the test's thread once all have ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"

namespace qc::run::qcnode_tn::qcnode::runner::testing {

// What one case found: its failures (none: passed), and what it saw.
struct StopCaseRun {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
  void Fail(const std::string& what) { failures.push_back(what); }
};

inline bool PathExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Runs run(i, its result) for each of the named cases on a thread of its
// own and waits for all; then prints each case's notes, adds its failures
// and prints how long all took.
inline void RunStopCasesSideBySide(const std::vector<std::string>& names,
                                   const std::function<void(size_t, StopCaseRun&)>& run) {
  std::vector<StopCaseRun> runs(names.size());
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < names.size(); ++i) threads.emplace_back(run, i, std::ref(runs[i]));
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < names.size(); ++i) {
    for (const std::string& n : runs[i].notes) std::cout << "[   NOTE   ] " << names[i] << ": " << n << "\n";
    for (const std::string& f : runs[i].failures) ADD_FAILURE() << names[i] << ": " << f;
  }
  std::cout << "[   NOTE   ] all cases in " << SecondsSince(started) << " s" << std::endl;
}

}  // namespace qc::run::qcnode_tn::qcnode::runner::testing
