// The desktop window: one top-level window hosting the web view, which loads
// the embedded pages through the program's own scheme ("orx://localhost/"),
// carries the page's bridge messages to the Bridge, keeps its navigation on
// the embedded origin (other addresses go to the system's handler) and
// offers the native dialogs. This is the only part built on the window
// toolkit (GTK 3 + WebKitGTK); a port to another platform replaces it.
//
// Everything here runs on the main thread, except post(), which any thread
// may call to run work on the main loop (in the order posted).
//
// For checks on a virtual display: ORX_VELT_PAGE_REPORT (an absolute file
// name) makes the window write what the page shows there every second, with
// the payloads of the "quarn-node-status" events that reached the page since
// the first report (the report listens for them as the UI does) and the
// last replies of `quarn_node_status` and `media_server_status`, and the
// text of the status badges; with it,
// ORX_VELT_NAVIGATION_PROBE (a URL) makes the page try once to navigate the
// window to that URL, and ORX_VELT_PAGE_ERROR_PROBE (a text) makes it log
// that text once with console.error, and once as the message of a TypeError,
// and ORX_VELT_DIALOG_HOLD_MS (1 to 10000) holds each dialog's showing back
// that many milliseconds after it opens (the page's dialogHoldMs setting), as
// a busy machine may. The report also counts the placeholders
// shown and tells whether the service notice offers Retry, where the buttons
// and the links in the window lie, and keeps a trail of the keys the page
// got and where the focus went (the dialog or menu of each focused element).
#pragma once

#include <functional>
#include <string>

#include "app/assets.h"
#include "app/config.h"
#include "platform/outcome.h"
#include "shell/bridge.h"

namespace velt::shell {

inline constexpr const char* kScheme = "orx";
inline constexpr const char* kOrigin = "orx://localhost";
inline constexpr int kPageErrorLines = 200;
inline constexpr int kPageErrorChars = 2000;

// True for an address on the embedded origin.
bool is_embedded_origin(const std::string& uri);

struct WindowHooks {
  // Called once the window "main" exists, before the event loop runs; an
  // error ends the program.
  std::function<Status()> setup;
  // Opens an address that the window does not navigate to.
  std::function<void(const std::string& url)> open_external;
  std::function<void(const std::string& line)> log_info;
  std::function<void(const std::string& line)> log_debug;
  // Receives the page's errors (console.error, uncaught errors and
  // rejections), at most kPageErrorLines a page load, each cut to
  // kPageErrorChars.
  std::function<void(const std::string& line)> log_page_error;
  // A script the embedded pages run first, before the bridge's and their own
  // (the deployment settings); none when empty.
  std::string page_settings_script;
};

class DesktopWindow {
 public:
  // Initialises the toolkit; false when no display can be opened.
  static Res<bool> init();
  // Runs `fn` on the main loop.
  static void post(std::function<void()> fn);
  // Ends the event loop.
  static void quit();

  DesktopWindow(const app::AppConfig& config, const app::AssetTable& assets, Bridge& bridge, WindowHooks hooks);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Creates the window, runs the set-up hook and then the event loop until
  // the window is closed or quit() is called. The error is the set-up's.
  Status run();

  // Un-minimises the window and gives it the keyboard focus (no-op when the
  // window no longer exists).
  void present();

  // Runs JavaScript in the page (main thread only).
  void eval(const std::string& js);

  // Binds the dialog and window commands on the bridge.
  void bind_plugins(Bridge& bridge);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace velt::shell
