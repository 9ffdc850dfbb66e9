// What the desktop shell offers the native commands: the application data
// folder, progress channels created by the UI, and events to every listener.
// Implementations must be safe to call from any thread (tasks and watcher
// threads use them).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/outcome.h"

namespace velt::lib {

// A channel the UI created and passed in a command's arguments. send() hands
// one JSON message over; it returns false when the message could not be
// delivered. Messages of one sender arrive in the order sent.
class ProgressChannel {
 public:
  virtual ~ProgressChannel() = default;
  virtual bool send(const std::string& json) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // The application's data folder (not created here).
  virtual Res<std::filesystem::path> app_data_dir() = 0;
  // Resolves the bridge's channel reference (the text "__CHANNEL__:<id>");
  // null when the reference is not one the shell knows.
  virtual std::shared_ptr<ProgressChannel> channel(const std::string& ref) = 0;
  // Emits an event with a JSON payload; false when it could not be emitted.
  virtual bool emit(const std::string& event, const std::string& json) = 0;
  // Writes a record to the program's log (Info or Warn level) under `target`.
  virtual void log_info(const std::string& target, const std::string& text) = 0;
  virtual void log_warn(const std::string& target, const std::string& text) = 0;
  // Error-level record; shells without an error level write it as a warning.
  virtual void log_error(const std::string& target, const std::string& text) { log_warn(target, text); }
  // The installed application's resource folder (where its native libraries
  // are shipped); a failure when it cannot be determined.
  virtual Res<std::filesystem::path> resource_dir() { return fail("no resource directory"); }
};

}  // namespace velt::lib
