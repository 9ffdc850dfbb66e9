// The D-Bus session bus as the program finds it at start. Where none is
// named, the libraries under the window (GLib's GDBus, libdbus, GTK's
// accessibility bridge, WebKit, GIO's modules) would each start one of their
// own ("autolaunch": dbus-launch, a bus, and with it the accessibility bus
// launcher and registry), and those outlive the program. The program needs
// no bus of its own (single instance is a socket; the keyring is optional),
// so it names none to them instead.
#pragma once

namespace velt::platform {

// The address that names no bus: GLib and libdbus refuse it at once, with
// an error, and start nothing.
inline constexpr const char* kNoSessionBus = "disabled:";

// True when a session bus is named: DBUS_SESSION_BUS_ADDRESS is set, not
// empty and not kNoSessionBus, or there is a socket "bus" in
// $XDG_RUNTIME_DIR (where GLib and libdbus look without the variable).
bool session_bus_named();

// Called first at start, before any library runs: where no session bus is
// named, sets DBUS_SESSION_BUS_ADDRESS to kNoSessionBus (the processes the
// program starts inherit it) and returns true; otherwise changes nothing and
// returns false.
bool name_no_session_bus();

}  // namespace velt::platform
