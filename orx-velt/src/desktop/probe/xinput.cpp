// velt_xinput ACTION...: input as a user makes it, on the display $DISPLAY
// names, through the X server's XTest extension (the checks on a virtual
// display use it). The actions run in order, one right after the other:
//   click X Y   moves the pointer to X,Y of the screen and clicks the first button
//   type TEXT   types TEXT (printable ASCII), a key press and release per character
//   key NAME    presses and releases the key of the X keysym NAME (Escape, Return, Tab;
//               ISO_Left_Tab is Shift+Tab: the Tab key with Shift held)
//   resize W H  gives every shown top-level window of the display (the program's; the
//               display has no window manager) the size W x H, as a user's drag of its
//               edge does, and waits until the server has done it
// Exit status 0 when every action was sent, 2 on a usage error or without a
// display or XTest.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr, "usage: velt_xinput [click X Y | type TEXT | key NAME | resize W H]...\n");
  return 2;
}

// Presses and releases the key that makes `sym`, with Shift when its key makes it shifted.
bool tap(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
  KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  XFlush(d);
  return true;
}

// Resizes the shown top-level windows that are not pop-ups (the program's
// menus and tooltips set override-redirect); how many it resized.
int resize_top_levels(Display* d, unsigned width, unsigned height) {
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return 0;
  int resized = 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a)) continue;
    if (a.map_state != IsViewable || a.override_redirect) continue;
    XResizeWindow(d, children[i], width, height);
    ++resized;
  }
  if (children) XFree(children);
  XSync(d, False);
  return resized;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "velt_xinput: cannot open the display\n");
    return 2;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "velt_xinput: the display has no XTest extension\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "click" && i + 2 < argc) {
      XTestFakeMotionEvent(d, -1, std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), CurrentTime);
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
      XFlush(d);
      i += 2;
    } else if (a == "type" && i + 1 < argc) {
      for (const char* c = argv[++i]; *c; ++c) {
        // The keysym of a printable ASCII character is its code.
        if (*c < 0x20 || *c > 0x7e || !tap(d, static_cast<KeySym>(*c))) {
          std::fprintf(stderr, "velt_xinput: no key types '%c'\n", *c);
          return 2;
        }
      }
    } else if (a == "key" && i + 1 < argc) {
      KeySym sym = XStringToKeysym(argv[++i]);
      if (sym == NoSymbol || !tap(d, sym)) {
        std::fprintf(stderr, "velt_xinput: no key %s\n", argv[i]);
        return 2;
      }
    } else if (a == "resize" && i + 2 < argc) {
      const int w = std::atoi(argv[i + 1]), h = std::atoi(argv[i + 2]);
      i += 2;
      if (w <= 0 || h <= 0) return usage();
      if (resize_top_levels(d, static_cast<unsigned>(w), static_cast<unsigned>(h)) == 0) {
        std::fprintf(stderr, "velt_xinput: the display shows no window to resize\n");
        return 2;
      }
    } else {
      return usage();
    }
  }
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
