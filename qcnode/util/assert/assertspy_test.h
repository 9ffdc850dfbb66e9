// Test helper: records the messages of failed checks while it lives
// (quiet mode off, a dialog that answers Continue), and restores the
// built-in behaviour when it goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/assert/assert.h"

namespace qc::util::assert::testing {

struct AssertSpy {
  std::vector<std::string> messages;
  AssertSpy() {
    SetQuietMode(false);
    SetDialog([this](std::string_view, std::string_view m) {
      messages.emplace_back(m);
      return Answer::Continue;
    });
  }
  ~AssertSpy() {
    SetDialog(nullptr);
    SetQuietMode(true);
  }
  AssertSpy(const AssertSpy&) = delete;
  AssertSpy& operator=(const AssertSpy&) = delete;
  bool Saw(const std::string& s) const {
    for (const auto& m : messages)
      if (m.find(s) != std::string::npos) return true;
    return false;
  }
};

}  // namespace qc::util::assert::testing
