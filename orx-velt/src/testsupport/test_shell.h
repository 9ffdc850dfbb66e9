// Test stand-ins for the desktop shell: a data folder below a fresh
// temporary folder (removed by the destructor, and with the test program's
// own folder at its end), channels that record every message, and recorded
// events and log lines. Thread-safe.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/shell.h"
#include "util/testsupport/testsupport.h"

namespace velt::testsupport {

// A fresh folder in the test program's own temporary folder
// (qc::util::testsupport::TempFolder), removed on destruction; what outlives
// its test goes with the program's folder when the program ends.
class TempDir {
 public:
  TempDir() = default;
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  qc::util::testsupport::TempFolder folder_{"velt-test"};
};

// The file's bytes, or "<unreadable>" when it cannot be read.
std::string slurp(const std::filesystem::path& p);

class RecordingChannel : public lib::ProgressChannel {
 public:
  bool send(const std::string& json) override;
  std::vector<std::string> messages();

 private:
  std::mutex mu_;
  std::vector<std::string> msgs_;
};

class TestShell : public lib::Shell {
 public:
  TestShell();
  Res<std::filesystem::path> app_data_dir() override;
  std::shared_ptr<lib::ProgressChannel> channel(const std::string& ref) override;
  bool emit(const std::string& event, const std::string& json) override;
  void log_info(const std::string& target, const std::string& text) override;
  void log_warn(const std::string& target, const std::string& text) override;
  void log_error(const std::string& target, const std::string& text) override;
  Res<std::filesystem::path> resource_dir() override;
  // The folder resource_dir() answers (unset: a failure).
  void set_resource_dir(std::filesystem::path p);

  std::shared_ptr<RecordingChannel> recording(const std::string& ref);
  std::vector<std::pair<std::string, std::string>> events();
  // Waits (up to `seconds`) until at least `n` events were emitted.
  bool wait_events(size_t n, int seconds);
  std::vector<std::string> logs();
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  void fail_data_dir(bool f) { fail_data_dir_ = f; }

 private:
  TempDir tmp_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> logs_;
  bool fail_data_dir_ = false;
  std::filesystem::path resource_dir_;
};

}  // namespace velt::testsupport
