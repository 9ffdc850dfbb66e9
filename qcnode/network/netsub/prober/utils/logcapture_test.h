// Test helper: records every line handed to the categorised logger while it
// is alive (it installs itself as the logger's back end and restores the
// built-in one when it goes). Used by the peer-network packages' tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::netsub::prober::utils::testing {

struct LoggedLine {
  uint64_t mask = 0;
  unsigned level = 0;
  std::string format;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() : rec_(std::make_shared<Recorder>()) { qc::util::clog::SetLoggerRuntime(rec_); }
  ~LogCapture() { qc::util::clog::SetLoggerRuntime(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> Lines() const {
    std::lock_guard<std::mutex> g(rec_->mu);
    return rec_->lines;
  }
  // The lines whose text contains `part`.
  std::vector<LoggedLine> Find(std::string_view part) const {
    std::vector<LoggedLine> out;
    for (auto& l : Lines())
      if (l.text.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(rec_->mu);
    rec_->lines.clear();
  }

 private:
  struct Recorder final : qc::util::clog::ILoggerRuntime {
    std::mutex mu;
    std::vector<LoggedLine> lines;
    void add(uint64_t m, unsigned l, std::string f, std::string t) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back({m, l, std::move(f), std::move(t)});
    }
    void Print(qc::util::clog::Bits m, unsigned l, std::string_view msg) override { add(m.value(), l, "", std::string(msg)); }
    void Printf(qc::util::clog::Bits m, unsigned l, std::string_view f, qc::util::clog::Args a) override {
      add(m.value(), l, std::string(f), qc::util::strfmt::Format(f, a));
    }
    void Printw(qc::util::clog::Bits m, unsigned l, bool, std::string_view msg, qc::util::clog::Args) override {
      add(m.value(), l, "", std::string(msg));
    }
    void RawPrint(std::string_view msg) override { add(0, 0, "", std::string(msg)); }
    void RawPrintf(std::string_view f, qc::util::clog::Args a) override {
      add(0, 0, std::string(f), qc::util::strfmt::Format(f, a));
    }
  };
  std::shared_ptr<Recorder> rec_;
};

}  // namespace qc::network::netsub::prober::utils::testing
