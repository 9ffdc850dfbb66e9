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

// True when a session bus is named: DBUS_SESSION_BUS_ADDRESS holds an
// entry other than kNoSessionBus and "autolaunch:" (with or without its
// parameters), which starts a bus instead of naming one, or there is a socket
// "bus" in $XDG_RUNTIME_DIR (where GLib and libdbus look without an address).
bool session_bus_named();

// Called first at start, before any library runs: where no session bus is
// named, sets DBUS_SESSION_BUS_ADDRESS to kNoSessionBus (the processes the
// program starts inherit it) and returns true. Otherwise returns false, with
// the autolaunch entries taken out of the address (the bus of
// $XDG_RUNTIME_DIR named in place of an address of autolaunch alone), so
// that none is started when the named bus does not answer.
bool name_no_session_bus();

}  // namespace velt::platform
