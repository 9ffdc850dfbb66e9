/*
 * Records in memory what code under test sends to the shell, so that a test can inspect it
 * afterwards or wait for it. Messages go to per-reference channels, while events and log lines go
 * to lists in the shell, guarded by its mutex. Readers get copies, so they can look through them
 * while other threads go on recording.
 */
#include "testsupport/test_shell.h"

#include <chrono>

#include "platform/fsutil.h"

namespace velt::testsupport {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  auto r = platform::read_file(p);
  return r ? *r : std::string("<unreadable>");
}

bool RecordingChannel::send(const std::string& json) {
  std::lock_guard lk(mu_);
  msgs_.push_back(json);
  return true;
}

std::vector<std::string> RecordingChannel::messages() {
  std::lock_guard lk(mu_);
  return msgs_;
}

TestShell::TestShell() = default;

// Only names the folder below the temporary root; it does not create it.
Res<fs::path> TestShell::app_data_dir() {
  if (fail_data_dir_) return fail("unknown path: no data folder in this test");
  return data_dir();
}

std::shared_ptr<lib::ProgressChannel> TestShell::channel(const std::string& ref) { return recording(ref); }

// Creates the channel on first use and returns the same object for the same reference, so a test
// may ask for it before or after the code does. A reference without the prefix gives null.
std::shared_ptr<RecordingChannel> TestShell::recording(const std::string& ref) {
  std::lock_guard lk(mu_);
  if (ref.rfind("__CHANNEL__:", 0) != 0) return nullptr;
  auto& c = channels_[ref];
  if (!c) c = std::make_shared<RecordingChannel>();
  return c;
}

bool TestShell::emit(const std::string& event, const std::string& json) {
  {
    std::lock_guard lk(mu_);
    events_.emplace_back(event, json);
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  cv_.notify_all();
  return true;
}

void TestShell::log_info(const std::string& target, const std::string& text) {
  std::lock_guard lk(mu_);
  logs_.push_back("INFO " + target + " " + text);
}

void TestShell::log_warn(const std::string& target, const std::string& text) {
  std::lock_guard lk(mu_);
  logs_.push_back("WARN " + target + " " + text);
}

void TestShell::log_error(const std::string& target, const std::string& text) {
  std::lock_guard lk(mu_);
  logs_.push_back("ERROR " + target + " " + text);
}

Res<std::filesystem::path> TestShell::resource_dir() {
  std::lock_guard lk(mu_);
  if (resource_dir_.empty()) return fail("no resource directory");
  return resource_dir_;
}

void TestShell::set_resource_dir(std::filesystem::path p) {
  std::lock_guard lk(mu_);
  resource_dir_ = std::move(p);
}

std::vector<std::pair<std::string, std::string>> TestShell::events() {
  std::lock_guard lk(mu_);
  return events_;
}

// Counts events since the shell was made, not since this call, so earlier ones satisfy the wait.
// False means the time ran out.
bool TestShell::wait_events(size_t n, int seconds) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return events_.size() >= n; });
}

std::vector<std::string> TestShell::logs() {
  std::lock_guard lk(mu_);
  return logs_;
}

}  // namespace velt::testsupport
