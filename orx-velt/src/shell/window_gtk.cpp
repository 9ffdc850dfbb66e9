/*
 * Builds the GTK window and its WebKit view, and joins them to the rest of the program through
 * callbacks that get the window's Impl as their data pointer. The constructor makes the Impl
 * without a widget; run() builds the widgets, calls the set-up hook and enters the GTK loop. From
 * then on the page's requests come in through on_scheme, its script messages through on_message,
 * on_page_error and on_pointer_seen, and its navigations through on_policy. Work from other
 * threads waits in a locked queue that an idle callback empties on the main loop. When the window
 * is destroyed its pointers become null, and later calls test them before touching a widget.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "lib/json_text.h"
#include "shell/plugins.h"
#include "shell/window.h"

namespace velt::shell {

namespace {

using json = nlohmann::json;

// Guards post_queue and post_scheduled together: the flag tells whether an idle callback is due or
// running, so the two must change under one lock.
std::mutex post_mu;
std::deque<std::function<void()>> post_queue;
bool post_scheduled = false;

// Runs the queued functions, oldest first, until the queue is empty, including those added
// meanwhile. For example, posts A and B before the loop gets here make one idle source; it runs A,
// then B, finds nothing and removes itself.
gboolean drain_posts(gpointer) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(post_mu);
      if (post_queue.empty()) {
        // The flag falls under the same lock as the empty test. Were it cleared later, a post() in
        // between would see it still set, add no idle source, and its function would lie in the
        // queue until some later post.
        post_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(post_queue.front());
      post_queue.pop_front();
    }
    // Called with the lock released: fn may itself call post(), and std::mutex cannot be locked
    // twice by one thread.
    fn();
  }
}

}  // namespace

bool is_embedded_origin(const std::string& uri) {
  std::string o = std::string(kOrigin) + "/";
  return uri == kOrigin || uri.rfind(o, 0) == 0;
}

// State and GTK callbacks of the window. The address of this object is the data pointer of its
// signals, timers and scheme handler, so it must stay in place and outlive them.
struct DesktopWindow::Impl {
  // The config, the assets and the bridge are held by reference: the caller keeps them alive for
  // as long as the window object.
  const app::AppConfig& config;
  const app::AssetTable& assets;
  Bridge& bridge;
  WindowHooks hooks;
  // Both are null before build() and again once the window is destroyed; other methods take null
  // as "no window". The view belongs to the window as its child and goes with it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string report_file;
  guint report_timer = 0;
  std::string navigation_probe;  // a URL the page is sent to once, for checks
  // Set when the probe is sent, so that the timer, which comes back each second, sends it once for
  // this window.
  bool probe_sent = false;
  std::string page_error_probe;  // a text the page logs once as an error, for checks
  bool page_error_sent = false;
  // Keys held back while a mouse button's press or release has not reached
  // the page (see on_button).
  int mouse_unseen = 0;
  // Copies made by gdk_event_copy, owned here until release_keys() or the destructor frees them.
  std::vector<GdkEvent*> held_keys;
  bool replaying_keys = false;
  guint hold_timer = 0;

  Impl(const app::AppConfig& c, const app::AssetTable& a, Bridge& b, WindowHooks h)
      : config(c), assets(a), bridge(b), hooks(std::move(h)) {}

  // The window made last, for debug_line, which is handed on as a plain function and so has no
  // data pointer to find its Impl by. Null when there is no window.
  static Impl* self;

  static void debug_line(const std::string& s) {
    if (self && self->hooks.log_debug) self->hooks.log_debug(s);
  }

  // Answers a request for a page or another resource of the embedded origin from the asset table.
  // It passes on the path alone, "/" when there is none, and finishes the request in either
  // branch, with an error or with a response; a request left unfinished would keep the page
  // waiting.
  static void on_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* me = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(req);
    std::string p = path ? path : "/";
    auto served = app::serve_asset(me->assets, p, me->config.csp, &Impl::debug_line);
    if (!served) {
      // The message goes through "%s" so that a percent sign in it is not read as a format.
      GError* err = g_error_new(g_quark_from_static_string("velt-assets"), 404, "%s", served.error().c_str());
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    // g_bytes_new copies the data, so the stream stays valid after `served` is gone, even if
    // WebKit reads it after this function has returned.
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->bytes.size()));
    webkit_uri_scheme_response_set_content_type(resp, served->mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
    // The policy travels as a response header, so it holds for the document from its first byte;
    // assets that come without one get no such header.
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes over the headers, which is why they are not released below with the three
    // objects whose references are still held here.
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Passes a bridge message on with the place it came from. Messages that are not strings are
  // dropped.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* me = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    // The address is read from the view at the time of the message and not taken from the message,
    // so the page cannot state its own origin. A view without an address counts as not embedded.
    // The string is the view's and must not be freed.
    const char* uri = webkit_web_view_get_uri(me->view);
    app::CallOrigin origin{me->config.window.label, uri && is_embedded_origin(uri)};
    me->bridge.handle(text ? text : "", origin);
    g_free(text);
  }

  static void on_page_error(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* me = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value) || !me->hooks.log_page_error) return;
    char* text = jsc_value_to_string(value);
    std::string line = text ? text : "";
    g_free(text);
    // The script cuts by characters, this line by bytes: at up to four bytes for a character, 2000
    // characters make at most 8000 bytes. It also bounds text that was posted to the handler
    // without passing through the script's cut.
    if (line.size() > static_cast<size_t>(kPageErrorChars) * 4) line.resize(static_cast<size_t>(kPageErrorChars) * 4);
    me->hooks.log_page_error("[page] " + line);
  }

  // Keys reach the page in the order they were made, also right after a
  // click: WebKit sends a key event to the page at once, while a mouse event
  // waits until the page has handled the one before it, so a key typed just
  // after a click (while the page still handles the press) reached the page
  // before the release and its click, at the element focused before them: a
  // key typed at once into a dialog that the click opens was lost. A key that
  // comes while a press or release the view took has not reached the page is
  // held, and handed to the view once the page has seen them all (it tells so
  // through the "veltpointer" handler), or once kKeyHoldMs have gone by
  // without a press, a release or the page's word of one (a click the page
  // gets no mouse event for, a page that stopped); that is logged. (What the
  // page does with the click, a dialog it opens later, is the page's: it
  // holds the keys typed meanwhile for the dialog.)
  static constexpr guint kKeyHoldMs = 2000;

  // Starts the wait of kKeyHoldMs again.
  void hold_keys() {
    // The old timer goes first, so that one at most is running and the wait counts from the latest
    // press, release or report.
    if (hold_timer) g_source_remove(hold_timer);
    hold_timer = g_timeout_add(kKeyHoldMs, +[](gpointer d) -> gboolean {
      auto* impl = static_cast<Impl*>(d);
      // The source ends by the return value below. The id must be zero before release_keys(),
      // which would otherwise remove this source while it is being run.
      impl->hold_timer = 0;
      if (impl->mouse_unseen > 0 && impl->hooks.log_info)
        impl->hooks.log_info("the page did not report " + std::to_string(impl->mouse_unseen) + " mouse presses or releases within " +
                             std::to_string(kKeyHoldMs) + " ms: the " + std::to_string(impl->held_keys.size()) +
                             " keys held for them go to the page now");
      impl->release_keys();
      return G_SOURCE_REMOVE;
    }, this);
  }

  // Counts the presses and releases on their way to the page. A click followed at once by a key
  // runs so: press 1, release 2, the key is held; the page reports pointerdown, 1, then pointerup,
  // 0, and the key is handed over.
  static gboolean on_button(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* me = static_cast<Impl*>(data);
    // On a double click GDK sends an extra GDK_2BUTTON_PRESS besides the plain presses. Counting
    // it would leave the count one too high, as the page sends no report for it.
    if (ev->type != GDK_BUTTON_PRESS && ev->type != GDK_BUTTON_RELEASE) return FALSE;
    me->mouse_unseen++;
    me->hold_keys();
    // FALSE lets the event go on to the view; the event is counted here, not consumed.
    return FALSE;
  }

  // Serves key presses and key releases alike, so that a held press is not overtaken by its own
  // release.
  static gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto* me = static_cast<Impl*>(data);
    // During the replay keys pass even if the count has risen again; otherwise a replayed key
    // would be held a second time.
    if (me->replaying_keys || me->mouse_unseen == 0) return FALSE;
    // GTK frees the event after the signal, so a copy is kept; TRUE then stops the event before
    // the view's own handler sees it.
    me->held_keys.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(ev)));
    return TRUE;
  }

  static void on_pointer_seen(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* me = static_cast<Impl*>(data);
    // A report with nothing outstanding can come after the wait ran out and the count was set to
    // zero; counting it would take the number below zero.
    if (me->mouse_unseen == 0) return;
    if (--me->mouse_unseen == 0) me->release_keys();
    else me->hold_keys();  // the page goes on: the wait for the rest starts again
  }

  // Hands the held keys to the view, in their order, and holds none until the next press or release.
  void release_keys() {
    if (hold_timer) g_source_remove(hold_timer);
    hold_timer = 0;
    mouse_unseen = 0;
    std::vector<GdkEvent*> keys;
    // The list is emptied before the replay, so that a key held while the replay runs goes into a
    // new list and does not disturb the loop over this one.
    keys.swap(held_keys);
    replaying_keys = true;
    for (GdkEvent* e : keys) {
      // The view is null when the window was closed during the wait; the copies are still freed.
      if (view) gtk_widget_event(GTK_WIDGET(view), e);
      gdk_event_free(e);
    }
    replaying_keys = false;
  }

  // Tells the window each mouse button press and release the page gets (see on_button).
  static const char* pointer_seen_script() {
    // The listeners sit on the window in the capture phase, ahead of handlers further down, so a
    // stopPropagation there does not hide an event from the count. Events made by scripts are left
    // out through isTrusted, as no GTK event stands behind them. Pressing left, pressing right,
    // releasing right and releasing left gives pointerdown, two pointermoves with button 2, and
    // pointerup: four reports for four GTK events.
    return "(function () {"
           " var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltpointer;"
           " if (!h) return;"
           // A press or release of a button while another is held is a pointermove
           // whose button is that one (-1 for a plain move); disabled controls get
           // no mouse events but do get pointer events.
           " function seen(e) { if (e.isTrusted && (e.type !== 'pointermove' || e.button >= 0))"
           "   try { h.postMessage(e.type); } catch (x) {} }"
           " ['pointerdown', 'pointerup', 'pointermove'].forEach(function (t) { window.addEventListener(t, seen, true); });"
           "})();";
  }

  // Hands the page's errors to the program's log: console.error, uncaught
  // errors and unhandled rejections, repeated lines once, bounded per load.
  static std::string page_error_script() {
    // The count and the last line live in the function's closure, so a new document starts again
    // from zero. Only a repeat directly after its like is dropped: A, A, B, A sends A, B, A and
    // uses three of the 200. A text of 2500 characters goes out as its first 2000 and "...". The
    // original console.error is still called, and an object that JSON cannot write, such as one
    // that contains itself, falls back to String().
    return "(function () {"
           " var w = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltlog;"
           " if (!w) return;"
           " var n = 0, last = '', max = " + std::to_string(kPageErrorLines) + ", cut = " + std::to_string(kPageErrorChars) + ";"
           // An error as its name and message, then its stack on the same line: WebKit's
           // stack holds only the frames, V8's begins with the message (taken off there).
           " function error(p) { var head = String(p), st = typeof p.stack === 'string' ? p.stack : '';"
           "   if (st.indexOf(head) === 0) st = st.slice(head.length);"
           "   st = st.trim().split('\\n').join(' | ');"
           "   return st ? head + ' (stack: ' + st + ')' : head; }"
           " function text(p) { try { return p instanceof Error ? error(p) : typeof p === 'string' ? p : JSON.stringify(p); }"
           "   catch (e) { return String(p); } }"
           " function send(kind, parts) {"
           "   if (n >= max) return;"
           "   var t = kind + ': ' + Array.prototype.map.call(parts, text).join(' ');"
           "   if (t.length > cut) t = t.slice(0, cut) + '...';"
           "   if (t === last) return;"
           "   last = t; n++; try { w.postMessage(t); } catch (e) {} }"
           " var orig = console.error;"
           " console.error = function () { send('console.error', arguments); return orig.apply(console, arguments); };"
           " window.addEventListener('error', function (e) { send('error', [e.message + ' at ' + e.filename + ':' + e.lineno]); });"
           " window.addEventListener('unhandledrejection', function (e) { send('unhandled rejection', [e.reason]); });"
           "})();";
  }

  // Decides where a navigation may go. Returning TRUE tells WebKit that the decision has been made
  // here; other kinds of decision, such as those on responses, return FALSE and get WebKit's
  // default.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
    auto* me = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req);
    // A request for a new window does not pass this test even for an embedded address, so no
    // second window opens; it is treated like a foreign address below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_embedded_origin(uri) || uri == "about:blank")) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    webkit_policy_decision_ignore(d);
    // The address leaves the program only when the user's own action caused the navigation. One
    // that a script starts by itself is refused without opening anything.
    if (webkit_navigation_action_is_user_gesture(action) && me->hooks.open_external) me->hooks.open_external(uri);
    return TRUE;
  }

  static void on_load(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    auto* me = static_cast<Impl*>(data);
    // At "committed" the new document takes the place of the old one, so what the bridge keeps for
    // the old page is out of date. Earlier would be too soon: a load that has started can still
    // fail and leave the old page up.
    if (ev == WEBKIT_LOAD_COMMITTED) me->bridge.page_reset();
  }

  // Takes one snapshot of the page per tick and, when they are set, sends the probes. It ends its
  // own timer once the view is gone.
  static gboolean on_report(gpointer data) {
    auto* me = static_cast<Impl*>(data);
    if (!me->view) return G_SOURCE_REMOVE;
    // The script keeps its state on the page's window object, so it lasts from tick to tick and
    // starts afresh with a new document, the report number included. The invoke calls answer later
    // than the script returns, so a report shows the reply that an earlier tick asked for, and
    // null in the first. Of the node events the last 20 are written.
    const char* js =
        // The report's number in this page, so that a check can wait for a newer one.
        "JSON.stringify({report: (window.__veltReports = (window.__veltReports || 0) + 1),"
        " url: location.href, title: document.title, bridge: !!window.__TAURI_INTERNALS__,"
        " cspBlocksEval: (function () { try { eval('1'); return false; } catch (e) { return true; } })(),"
        " probed: !!window.__veltProbed,"
        " nodeStatus: (function () {"
        "   var t = window.__TAURI_INTERNALS__;"
        "   if (t && !window.__veltNodeEvents) {"
        "     window.__veltNodeEvents = [];"
        "     var h = t.transformCallback(function (e) { window.__veltNodeEvents.push(e.payload); });"
        "     t.invoke('plugin:event|listen', {event: 'quarn-node-status', target: {kind: 'Any'}, handler: h});"
        "   }"
        "   return (window.__veltNodeEvents || []).slice(-20); })(),"
        " nodeReply: (function () {"
        "   var t = window.__TAURI_INTERNALS__;"
        "   if (t) t.invoke('quarn_node_status', {}).then(function (r) { window.__veltNodeReply = r; }, function () {});"
        "   return window.__veltNodeReply || null; })(),"
        " mediaReply: (function () {"
        "   var t = window.__TAURI_INTERNALS__;"
        "   if (t) t.invoke('media_server_status', {}).then(function (r) { window.__veltMediaReply = r; }, function () {});"
        "   return window.__veltMediaReply || null; })(),"
        " badges: (function () { var b = document.querySelector('[data-testid=status-badges]');"
        "   return b ? b.innerText.replace(/\\s+/g, ' ').trim() : ''; })(),"
        " skeletons: Array.from(document.querySelectorAll('.skeleton')).filter(function (e) {"
        "   return e.getClientRects().length > 0; }).length,"
        " retry: Array.from(document.querySelectorAll('[data-testid=service-unreachable] button')).some(function (b) {"
        "   return b.textContent.trim() === 'Retry'; }),"
        // The keys the page got (modifiers alone left out) and where the focus
        // went, in their order since the first report, the last 100:
        // "N|key|KEY|CODE|shift" and "N|focus|WITHIN|LABEL", WITHIN the name of
        // the dialog or menu holding the element ("" for none). A key that
        // types a character is written "char|char", so that no typed text
        // (a password) reaches the report.
        " trail: (function () {"
        "   if (!window.__veltTrail) {"
        "     var t = window.__veltTrail = [], n = 0, add = function (s) { t.push(++n + '|' + s); if (t.length > 100) t.shift(); };"
        "     var clean = function (s) { return String(s || '').replace(/[\"\\\\|]/g, '').trim().slice(0, 40); };"
        "     document.addEventListener('keydown', function (e) { if (/^(Shift|Control|Alt|Meta)$/.test(e.key)) return;"
        "       var typed = e.key.length === 1;"
        "       add(['key', typed ? 'char' : clean(e.key), typed ? 'char' : clean(e.code), e.shiftKey ? 'shift' : ''].join('|')); }, true);"
        "     document.addEventListener('focusin', function (e) { var a = e.target, box = a.closest && a.closest('[role=dialog],[role=menu]');"
        "       add(['focus', box ? clean(box.getAttribute('aria-label') || box.getAttribute('role')) : '',"
        "            clean(a.getAttribute && a.getAttribute('aria-label') || a.textContent)].join('|')); }, true);"
        "   }"
        "   return window.__veltTrail; })(),"
        " focused: (function () { var a = document.activeElement;"
        "   return a && a !== document.body ? {label: a.getAttribute('aria-label') || a.textContent.trim().slice(0, 40),"
        "   value: typeof a.value === 'string' && a.type !== 'password' ? a.value : null} : null; })(),"
        " buttons: Array.from(document.querySelectorAll('button')).map(function (b) { var r = b.getBoundingClientRect();"
        "   return r.width > 0 ? {name: b.getAttribute('aria-label') || b.textContent.trim().slice(0, 40),"
        "   x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)} : null; })"
        "   .filter(function (b) { return b; }).slice(0, 80),"
        // The links in the window (a page has many more below it) and where
        // they lie, each by its address.
        " links: Array.from(document.querySelectorAll('a[href]')).map(function (a) { var r = a.getBoundingClientRect();"
        "   return r.width > 0 && r.bottom > 0 && r.top < innerHeight ? {href: a.getAttribute('href'),"
        "   x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)} : null; })"
        "   .filter(function (a) { return a; }).slice(0, 80),"
        " testids: Array.from(document.querySelectorAll('[data-testid]')).slice(0, 100).map(function (e) {"
        " return e.getAttribute('data-testid'); }),"
        " text: document.body ? document.body.innerText.slice(0, 4000) : ''})";
    // The call returns at once; the function below gets the result later on the main loop. If the
    // script failed there is no value, and the report file keeps its former content.
    webkit_web_view_evaluate_javascript(
        me->view, js, -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          auto* impl = static_cast<Impl*>(d);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            if (err) g_error_free(err);
            return;
          }
          char* s = jsc_value_to_string(v);
          // The text is written beside the report and then renamed over it, so that a reader finds
          // either the old report or the new one, not half of one. The inner block closes the
          // stream, and so flushes it, before the rename.
          std::string tmp = impl->report_file + ".tmp";
          {
            std::ofstream f(tmp, std::ios::trunc);
            f << (s ? s : "") << "\n";
          }
          std::rename(tmp.c_str(), impl->report_file.c_str());
          g_free(s);
          g_object_unref(v);
        },
        me);
    // A navigation check: the page itself tries to leave for another origin
    // once it is up; the same document keeps its mark when that is refused.
    const char* here = webkit_web_view_get_uri(me->view);
    // A page that is still loading or is elsewhere is left for the next tick. The mark is set
    // before the script is sent, as the script runs later and the next tick must not send it
    // again.
    if (!me->navigation_probe.empty() && !me->probe_sent && here && is_embedded_origin(here) &&
        !webkit_web_view_is_loading(me->view)) {
      me->probe_sent = true;
      // Writing the address as JSON gives a quoted and escaped JavaScript string, so quotes or
      // backslashes in it cannot break the script.
      nlohmann::json target = me->navigation_probe;
      std::string nav = "window.__veltProbed = true; location.href = " + target.dump() + ";";
      webkit_web_view_evaluate_javascript(me->view, nav.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // A page-error check: the page logs the given text once as a text and once
    // as the message of an Error thrown in a function (so that it has a stack).
    if (!me->page_error_probe.empty() && !me->page_error_sent && here && is_embedded_origin(here) &&
        !webkit_web_view_is_loading(me->view)) {
      me->page_error_sent = true;
      std::string probe = nlohmann::json(me->page_error_probe).dump();
      std::string js = "console.error(" + probe + ");"
                       " (function veltProbe() { try { throw new TypeError(" + probe + "); } catch (e) { console.error(e); } })();";
      webkit_web_view_evaluate_javascript(me->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_CONTINUE;
  }

  // For checks, with the page report: ORX_VELT_DIALOG_HOLD_MS (1 to 10000)
  // holds each dialog's showing back that many milliseconds after it opens
  // (the page's setting dialogHoldMs), as on a busy machine. The script
  // that adds it to the page's settings, or none.
  std::string dialog_hold_script() const {
    const char* report = std::getenv("ORX_VELT_PAGE_REPORT");
    const char* ms = std::getenv("ORX_VELT_DIALOG_HOLD_MS");
    if (!report || report[0] != '/' || !ms || !*ms) return {};
    std::string v = ms;
    // At most five characters, digits only, are let through, so std::stoi can neither throw nor
    // overflow; "99999" gets this far and is then refused by the range.
    bool digits = v.size() <= 5 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(v) < 1 || std::stoi(v) > 10000) {
      if (hooks.log_info) hooks.log_info("ORX_VELT_DIALOG_HOLD_MS=" + v + " is not a number of milliseconds from 1 to 10000; it is ignored");
      return {};
    }
    // Object.assign adds to the settings already there, so this script has to run after the one
    // that sets them. The number is printed anew from its value: "00500" becomes 500, while
    // JavaScript would read the digits as they stand as octal 320.
    return "window.__ORX_CONFIG__ = Object.assign(window.__ORX_CONFIG__ || {}, {dialogHoldMs: " + std::to_string(std::stoi(v)) + "});";
  }

  // Sets up the scheme, then the scripts and message handlers, then the view, the window and the
  // first load. The order matters: a load begun before the scheme is registered could not be
  // answered, and scripts must be in place before the document starts.
  void build() {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, kScheme, &Impl::on_scheme, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    // As a secure scheme the pages count as secure content, as with https; as a CORS-enabled one
    // the scheme may be the target of cross-origin requests under the usual CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The scripts are put into pages of this origin alone, and into the top frame alone, so
    // about:blank and inner frames get neither the bridge nor the settings. The null ends the
    // list. Scripts for document start run in the order they are added below.
    const char* allow[] = {"orx://localhost/*", nullptr};
    if (!hooks.page_settings_script.empty()) {
      WebKitUserScript* settings = webkit_user_script_new(hooks.page_settings_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, settings);
      // The manager keeps its own reference to the script, so this one is given up.
      webkit_user_script_unref(settings);
    }
    if (std::string hold = dialog_hold_script(); !hold.empty()) {
      WebKitUserScript* hs = webkit_user_script_new(hold.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, hs);
      webkit_user_script_unref(hs);
    }
    {
      std::string errors = page_error_script();
      WebKitUserScript* es = webkit_user_script_new(errors.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, es);
      webkit_user_script_unref(es);
      // The name after "::" has to equal the one registered on the next line and the one the
      // script looks up in messageHandlers. The signal is connected first so that no message can
      // arrive without a receiver.
      g_signal_connect(ucm, "script-message-received::veltlog", G_CALLBACK(&Impl::on_page_error), this);
      webkit_user_content_manager_register_script_message_handler(ucm, "veltlog");
    }
    {
      WebKitUserScript* ps = webkit_user_script_new(pointer_seen_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, ps);
      webkit_user_script_unref(ps);
      g_signal_connect(ucm, "script-message-received::veltpointer", G_CALLBACK(&Impl::on_pointer_seen), this);
      webkit_user_content_manager_register_script_message_handler(ucm, "veltpointer");
    }
    std::string script = bridge.page_script();
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    g_signal_connect(ucm, "script-message-received::velt", G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "velt");

    // Made through g_object_new because the context and the content manager can be set only while
    // the view is being constructed.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    const char* console = std::getenv("ORX_VELT_CONSOLE_STDOUT");
    // The page's console reaches standard output only when the variable is exactly "1"; unset or
    // any other text leaves it off.
    webkit_settings_set_enable_write_console_messages_to_stdout(s, console && std::string(console) == "1");
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load), this);
    // These handlers run before the view's own, which is what lets on_key keep a key from it by
    // returning TRUE.
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&Impl::on_button), this);
    g_signal_connect(view, "key-press-event", G_CALLBACK(&Impl::on_key), this);
    g_signal_connect(view, "key-release-event", G_CALLBACK(&Impl::on_key), this);
    if (!config.window.zoom_hotkeys_enabled) webkit_settings_set_zoom_text_only(s, FALSE);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.window.width),
                                static_cast<int>(config.window.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.window.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.window.decorations);
    gtk_widget_set_name(window, config.window.label.c_str());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Runs when the user closes the window and also when the destructor destroys it. The pointers
    // are cleared here so that callbacks and bridge commands that come later find no window
    // instead of a freed one.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                       auto* me = static_cast<Impl*>(d);
                       me->window = nullptr;
                       me->view = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    // The single page is the root's answer; the UI's router starts at "/".
    std::string start = std::string(kOrigin) + "/" + (config.window.url == "index.html" ? "" : config.window.url);
    webkit_web_view_load_uri(view, start.c_str());
    if (config.window.visible) gtk_widget_show_all(window);

    // A relative name is ignored, and so are both probes with it, since they are sent from the
    // report's timer. The first report comes about a second after this.
    if (const char* r = std::getenv("ORX_VELT_PAGE_REPORT"); r && r[0] == '/') {
      report_file = r;
      if (const char* n = std::getenv("ORX_VELT_NAVIGATION_PROBE")) navigation_probe = n;
      if (const char* e = std::getenv("ORX_VELT_PAGE_ERROR_PROBE")) page_error_probe = e;
      report_timer = g_timeout_add(1000, &Impl::on_report, this);
    }
  }
};

DesktopWindow::Impl* DesktopWindow::Impl::self = nullptr;

Res<bool> DesktopWindow::init() {
  int argc = 0;
  char** argv = nullptr;
  // gtk_init_check reports a missing display by its result, where gtk_init would end the process;
  // the caller gets an error it can show.
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open a display");
  auto quit_on_signal = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  // GLib calls the function from the main loop and not inside the signal handler, where calling
  // GTK would not be allowed. G_SOURCE_CONTINUE keeps it in place for a further signal.
  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
  return true;
}

// Adds an idle source only when none is pending, so a burst of posts shares one callback.
// g_idle_add may be called from any thread and attaches to the default main context, the one
// gtk_main() runs.
void DesktopWindow::post(std::function<void()> fn) {
  std::lock_guard lk(post_mu);
  post_queue.push_back(std::move(fn));
  if (!post_scheduled) {
    post_scheduled = true;
    g_idle_add(drain_posts, nullptr);
  }
}

void DesktopWindow::quit() {
  // Goes through the queue, so functions posted earlier run first and any thread may call it.
  // Called from the set-up hook, it waits there and ends the loop soon after gtk_main() starts.
  post([] { gtk_main_quit(); });
}

DesktopWindow::DesktopWindow(const app::AppConfig& config, const app::AssetTable& assets, Bridge& bridge,
                             WindowHooks hooks)
    : impl_(new Impl(config, assets, bridge, std::move(hooks))) {
  Impl::self = impl_;
}

DesktopWindow::~DesktopWindow() {
  // The timers carry the Impl as their data, so they go first. Destroying the window runs the
  // "destroy" handler, which writes to the Impl, so the delete must come last.
  if (impl_->report_timer) g_source_remove(impl_->report_timer);
  if (impl_->hold_timer) g_source_remove(impl_->hold_timer);
  for (GdkEvent* e : impl_->held_keys) gdk_event_free(e);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  Impl::self = nullptr;
  delete impl_;
}

Status DesktopWindow::run() {
  impl_->build();
  if (impl_->hooks.setup) {
    // On an error the event loop is not entered; the window that build() made stays until the
    // destructor destroys it.
    if (auto st = impl_->hooks.setup(); !st) return st;
  }
  gtk_main();
  return Status::Ok();
}

void DesktopWindow::present() {
  if (!impl_->window) return;
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void DesktopWindow::eval(const std::string& js) {
  if (!impl_->view) return;
  // Sent without a callback: the script's result and any error it raises are not reported to the
  // caller.
  webkit_web_view_evaluate_javascript(impl_->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void DesktopWindow::bind_plugins(Bridge& bridge) {
  // The commands keep this pointer and not the window object, so none of them may be called after
  // the DesktopWindow is destroyed. A closed window is a different case: me->window is null then,
  // and they test for it. A reply is true with JSON text, or false with an error message.
  Impl* me = impl_;
  bridge.add_plugin("plugin:dialog|open", [me](const std::string& a, PluginReply r) {
    auto j = command_args(a);
    // Missing options, or options that are not an object, become an empty object, which gives the
    // defaults below: one file, no title.
    json o = j.contains("options") && j["options"].is_object() ? j["options"] : json::object();
    bool dir = o.value("directory", false), multiple = o.value("multiple", false);
    std::string title = o.contains("title") && o["title"].is_string() ? o["title"].get<std::string>() : "";
    GtkWidget* dlg = gtk_file_chooser_dialog_new(
        title.c_str(), me->window ? GTK_WINDOW(me->window) : nullptr,
        dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
    if (o.contains("defaultPath") && o["defaultPath"].is_string())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), o["defaultPath"].get<std::string>().c_str());
    // Stays null when the user cancels, so the page gets "null". Otherwise the reply is one name,
    // or an array when several were allowed, even if a single file was picked.
    json result = nullptr;
    // The call returns only once the user has answered, while a nested loop goes on serving the
    // main loop's events; the reply is therefore sent after the choice.
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
      json list = json::array();
      for (GSList* f = files; f; f = f->next) {
        list.push_back(static_cast<const char*>(f->data));
        // The JSON list holds its own copy of the name by now, so GTK's string can go; the list
        // cells are freed after the loop.
        g_free(f->data);
      }
      g_slist_free(files);
      if (!list.empty()) result = multiple ? list : list[0];
    }
    gtk_widget_destroy(dlg);
    // A file name on Linux need not be valid UTF-8, and dump() would throw on such bytes by
    // default; with `replace` they become the replacement character.
    r(true, result.dump(-1, ' ', false, json::error_handler_t::replace));
  });
  bridge.add_plugin("plugin:dialog|message", [me](const std::string& a, PluginReply r) {
    auto j = command_args(a);
    std::string message = j.value("message", std::string()), title = j.value("title", std::string());
    std::string kind = j.value("kind", std::string("info"));
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(me->window ? GTK_WINDOW(me->window) : nullptr, GTK_DIALOG_MODAL, type,
                                            GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    std::vector<std::string> labels;
    auto b = j.find("buttons");
    if (b != j.end() && b->is_object() && !b->empty()) {
      // Of an object the first member's value alone is read, whatever its key: an array gives one
      // button per string in it, a string gives a single button. A bare string is looked up among
      // three fixed sets, and anything that yields no label ends up as one "Ok" button.
      const json& v = b->begin().value();
      if (v.is_array())
        for (const auto& x : v)
          if (x.is_string()) labels.push_back(x.get<std::string>());
      if (v.is_string()) labels.push_back(v.get<std::string>());
    } else if (b != j.end() && b->is_string()) {
      std::string s = b->get<std::string>();
      if (s == "OkCancel") labels = {"Ok", "Cancel"};
      else if (s == "YesNo") labels = {"Yes", "No"};
      else if (s == "YesNoCancel") labels = {"Yes", "No", "Cancel"};
    }
    if (labels.empty()) labels = {"Ok"};
    // The response id of a button is its index in labels, which is how the answer is turned back
    // into its text. GTK's own responses are negative and so cannot be mistaken for a button.
    for (size_t i = 0; i < labels.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(dlg), labels[i].c_str(), static_cast<int>(i));
    int resp = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    // Closing the dialog without a button counts as the last label: "Cancel" for YesNoCancel, "No"
    // for YesNo, and "Ok" when that is the only one.
    std::string pressed = resp >= 0 && resp < static_cast<int>(labels.size()) ? labels[static_cast<size_t>(resp)]
                                                                              : labels.back();
    r(true, lib::json_string(pressed));
  });
  // Wraps a yes-or-no question about the window as a command: it answers with an error once the
  // window is gone, so f always gets a live one.
  auto window_bool = [me](const char* name, std::function<bool(GtkWindow*)> f) {
    return [me, f](const std::string&, PluginReply r) {
      if (!me->window) return r(false, "window not found");
      r(true, f(GTK_WINDOW(me->window)) ? "true" : "false");
    };
  };
  bridge.add_plugin("plugin:window|is_maximized", window_bool("is_maximized", [](GtkWindow* w) { return gtk_window_is_maximized(w); }));
  bridge.add_plugin("plugin:window|is_focused", window_bool("is_focused", [](GtkWindow* w) { return gtk_window_is_active(w); }));
  bridge.add_plugin("plugin:window|is_visible", window_bool("is_visible", [](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)); }));
  bridge.add_plugin("plugin:window|is_resizable", window_bool("is_resizable", [](GtkWindow* w) { return gtk_window_get_resizable(w); }));
  bridge.add_plugin("plugin:window|is_decorated", window_bool("is_decorated", [](GtkWindow* w) { return gtk_window_get_decorated(w); }));
  bridge.add_plugin("plugin:window|title", [me](const std::string&, PluginReply r) {
    if (!me->window) return r(false, "window not found");
    const char* t = gtk_window_get_title(GTK_WINDOW(me->window));
    r(true, lib::json_string(t ? t : ""));
  });
  bridge.add_plugin("plugin:window|scale_factor", [me](const std::string&, PluginReply r) {
    if (!me->window) return r(false, "window not found");
    r(true, std::to_string(gtk_widget_get_scale_factor(me->window)));
  });
  bridge.add_plugin("plugin:window|inner_size", [me](const std::string&, PluginReply r) {
    if (!me->window) return r(false, "window not found");
    // GTK measures in logical pixels while the reply is in device pixels: a window of 800 by 600
    // at scale 2 is reported as 1600 by 1200.
    int w = 0, h = 0, s = gtk_widget_get_scale_factor(me->window);
    gtk_window_get_size(GTK_WINDOW(me->window), &w, &h);
    r(true, "{\"width\":" + std::to_string(w * s) + ",\"height\":" + std::to_string(h * s) + "}");
  });
  bridge.add_plugin("plugin:window|internal_toggle_maximize", [me](const std::string&, PluginReply r) {
    if (!me->window) return r(false, "window not found");
    // GTK passes the wish to the window manager, which may act on it later, so the reply means
    // that it was asked for; is_maximized called right after may still give the old state.
    if (gtk_window_is_maximized(GTK_WINDOW(me->window))) gtk_window_unmaximize(GTK_WINDOW(me->window));
    else gtk_window_maximize(GTK_WINDOW(me->window));
    r(true, "null");
  });
}

}  // namespace velt::shell
