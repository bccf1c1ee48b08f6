/*
 * Shows the embedded front end in GTK windows with WebKit views and carries JSON messages between
 * those pages and the application's call handler. create_windows comes first, since it sets up
 * GTK, the web context and both windows; run then holds the main thread in the GTK loop until
 * something quits it. A page's call reaches on_page_message, is tried as a plugin command and
 * otherwise goes to the handler. Replies and events travel back through a per-window outbox that
 * is drained on the main loop. A mutex guards the outboxes and the window map.
 */
#include "platform/desktop/desktop_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "platform/assets/asset_table.h"
#include "platform/shell/fs_plugin.h"
#include "platform/shell/page_policy.h"
#include "platform/user_paths/user_paths.h"

namespace qx::shell {

using json = nlohmann::json;

namespace {

constexpr const char* kScheme = "qx";

// QX_SHELL_TRACE=1 logs every window operation to stderr with the time since
// start, so that tests (and people) can follow the hand-over.
bool tracing() {
  // The variable is read once, at the first call; changing it later in the process has no effect.
  static const bool on = [] {
    const char* v = std::getenv("QX_SHELL_TRACE");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

void trace(std::string_view what, std::string_view label) {
  if (!tracing()) return;
  // The clock starts at the first traced call, so that line reads 0 ms and later ones count from
  // it. The monotonic time is in microseconds, hence the division by 1000.
  static const gint64 start = g_get_monotonic_time();
  std::fprintf(stderr, "shell-trace %lld ms: %.*s %.*s\n", static_cast<long long>((g_get_monotonic_time() - start) / 1000),
               static_cast<int>(what.size()), what.data(), static_cast<int>(label.size()), label.data());
  std::fflush(stderr);
}
// Has to begin with kScheme: create_window loads its pages from this origin, and on_decide_policy
// keeps addresses that start with it inside the view.
constexpr const char* kOrigin = "qx://app";

// Runs `work` on the GTK main loop (at once when already there).
void run_on_main(std::function<void()> work) {
  // The work may run after the caller has returned, so it moves to the heap. GLib calls the
  // destroy notifier once the source is done, which frees it.
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the work run exactly once; G_SOURCE_CONTINUE would repeat it.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Gets a value computed on the main loop and blocks the calling thread until it is there. Callers
// must not hold Impl::mutex while they wait, because the main thread may need that mutex in drain
// before it gets to this work.
template <typename T>
T query_on_main(std::function<T()> work) {
  if (g_main_context_is_owner(g_main_context_default())) return work();
  // std::function needs a copyable callable and a promise can only be moved, so the lambda holds
  // it through a shared pointer.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  run_on_main([promise, work = std::move(work)] { promise->set_value(work()); });
  return future.get();
}

// Answers a request for the page scheme from the embedded files. Everything is served from memory
// in one go, and a path without an asset ends in a load error rather than a page with a status
// code.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find_embedded_asset(path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the executable: nothing to free.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The policy governs documents, so only HTML responses carry it; scripts, styles and images go
  // out without one.
  if (path.ends_with(".html")) {
    std::string policy = content_security_policy("qx:");
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response hold their own references, so both local ones are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
}

// Turns any text into a quoted literal that can be pasted into a script. The text {"a":1} becomes
// "{\"a\":1}", so the page receives a string and not an object. Invalid UTF-8 is replaced instead
// of making dump throw.
std::string js_string_literal(const std::string& text) {
  // JSON string syntax is valid JavaScript; escape the two line separators
  // that older engines reject inside string literals.
  std::string out = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string fixed;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // dump leaves non-ASCII text as UTF-8, so each separator shows up as three bytes. The step of
    // 2 plus the loop's own increment passes over all three.
    if (out.compare(i, 3, "\xE2\x80\xA8") == 0) {
      fixed += "\\u2028";
      i += 2;
    } else if (out.compare(i, 3, "\xE2\x80\xA9") == 0) {
      fixed += "\\u2029";
      i += 2;
    } else {
      fixed += out[i];
    }
  }
  return fixed;
}

}  // namespace

// Shared state of one window. It outlives its widgets: after the window is destroyed both pointers
// are null, while queued work and signal contexts may still hold the object. Code that runs on the
// main loop therefore tests the pointers first.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;  // main thread only
  WebKitWebView* view = nullptr;
  std::deque<std::string> outbox;  // guarded by DesktopShell::Impl::mutex
  bool drain_scheduled = false;    // guarded by DesktopShell::Impl::mutex
};

// Held by shared_ptr so that queued work can keep it alive through shared_from_this, while signal
// contexts and responders hold it weakly and do nothing once it is gone.
struct DesktopShell::Impl : std::enable_shared_from_this<DesktopShell::Impl> {
  DesktopOptions options;
  CallHandler handler;
  // Null until create_windows has made it; create_window hands it to each view.
  WebKitWebContext* context = nullptr;
  FsPlugin fs;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;  // created once, never erased
  bool quitting = false;

  // The caller must hold the mutex. The map's std::less<> allows a lookup by string_view without
  // building a string. An unknown label gives null.
  std::shared_ptr<Window> find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  // Queues one message for a window's page; one drain per burst keeps the
  // order of everything sent to that window.
  void post_to_page(const std::shared_ptr<Window>& w, std::string message) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex);
      w->outbox.push_back(std::move(message));
      // Only a message that finds no drain pending schedules one. If A, B and C arrive before the
      // loop gets round to it, A schedules, B and C just append, and a single drain sends them in
      // that order.
      if (!w->drain_scheduled) schedule = w->drain_scheduled = true;
    }
    // The lock is released by now, and has to be: on the main thread run_on_main calls drain at
    // once, and drain takes the same non-recursive mutex.
    if (!schedule) return;
    auto self = shared_from_this();
    run_on_main([self, w] { self->drain(w); });
  }

  // Runs on the main thread and hands everything queued so far to the page.
  void drain(const std::shared_ptr<Window>& w) {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mutex);
      // Taking the batch and clearing the flag under one lock means that a message is either in
      // this batch or schedules the next drain. The swap also keeps the mutex free while scripts
      // are evaluated.
      batch.swap(w->outbox);
      w->drain_scheduled = false;
    }
    if (!w->view) return;  // the window is gone: dropped
    for (const auto& message : batch) {
      // The && makes the script do nothing on a page that has not defined the receiver yet. Such a
      // message is lost, as it has already left the outbox.
      std::string script = "window.__qx_receive && window.__qx_receive(" + js_string_literal(message) + ")";
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // Sends the outcome of one call back under the id the page chose, which is how the page matches
  // it to its call. A success carries "value", a failure "error"; for id 7 the message starts out
  // as {"kind":"reply","id":7,"ok":true}.
  void reply(const std::shared_ptr<Window>& w, const json& id, CallResult result) {
    trace(result ? "reply ok to" : "reply error to", w->label);
    json message{{"kind", "reply"}, {"id", id}, {"ok", result.has_value()}};
    if (result)
      message["value"] = std::move(*result);
    else
      message["error"] = result.error();
    post_to_page(w, message.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  void on_page_message(const std::shared_ptr<Window>& w, const std::string& text);
  bool plugin_call(const std::shared_ptr<Window>& w, const std::string& command, const json& args,
                   const Responder& respond);
  std::shared_ptr<Window> create_window(const WindowDefinition& def);
};

namespace {

// What on_dialog_response needs once the user has answered. Allocated per dialog in plugin_call
// and deleted by that handler, so it must be connected to one response only.
struct DialogRequest {
  std::shared_ptr<DesktopShell::Impl> impl;
  Responder respond;
  bool multiple = false;
};

// Finishes a file dialog: a cancel answers null, a single choice a string, and a multiple choice
// an array even when only one file was picked. It also releases the request and the dialog, so
// neither may be used afterwards.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (request->multiple) {
      answer = json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f; f = f->next) {
        // push_back copies the name into the JSON value, so GTK's string can be freed right away;
        // the list itself is freed after the loop.
        answer.push_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  // fs is told the answer before the page is, so a file command that the page sends on receiving
  // it cannot get there first.
  request->impl->fs.admit_dialog_answer(answer);
  request->respond(answer);
  delete request;
  g_object_unref(dialog);
}

// Expects entries such as {"name":"Images","extensions":["png"]}, which yields the patterns
// "*.png" and "*.PNG". A mixed-case name such as "a.Png" matches neither. Anything but an array
// adds no filter.
void add_filters(GtkFileChooser* chooser, const json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", "Files").c_str());
    for (const auto& ext : f.value("extensions", json::array())) {
      if (!ext.is_string()) continue;
      std::string pattern = "*." + ext.get<std::string>();
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      // GTK matches patterns case-sensitively: add the upper-case form too.
      std::string upper = pattern;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Maps the page's compass names to GDK edges. South-west is the last case and also catches every
// unknown text, so a new name needs its own line above it.
GdkWindowEdge edge_from_text(const std::string& edge) {
  if (edge == "n") return GDK_WINDOW_EDGE_NORTH;
  if (edge == "s") return GDK_WINDOW_EDGE_SOUTH;
  if (edge == "e") return GDK_WINDOW_EDGE_EAST;
  if (edge == "w") return GDK_WINDOW_EDGE_WEST;
  if (edge == "ne") return GDK_WINDOW_EDGE_NORTH_EAST;
  if (edge == "nw") return GDK_WINDOW_EDGE_NORTH_WEST;
  if (edge == "se") return GDK_WINDOW_EDGE_SOUTH_EAST;
  return GDK_WINDOW_EDGE_SOUTH_WEST;
}

// Where the pointer is now, in root coordinates, for a drag that the page
// started with a mouse press.
bool pointer_position(GtkWidget* widget, int* x, int* y) {
  // x and y are written only on success; a display without a seat or pointer returns false and
  // leaves them as they were.
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, x, y);
  return true;
}

}  // namespace

// Tries a page's call as a built-in plugin command. False means that nothing was answered and the
// call belongs to the handler; true means that respond has been called or will be, possibly much
// later, as with a file dialog. The caller must then not answer again.
bool DesktopShell::Impl::plugin_call(const std::shared_ptr<Window>& w, const std::string& command, const json& args,
                                     const Responder& respond) {
  if (!command.starts_with("plugin:") || is_application_plugin(command)) return false;
  // An empty result means that fs does not deal with this command, and the checks below go on.
  if (auto handled = fs.handle(command, args)) {
    respond(std::move(*handled));
    return true;
  }
  if (command == "plugin:app|version") {
    respond(json(options.app_version));
    return true;
  }
  auto self = shared_from_this();
  // Everything from here on uses GTK or GIO. The lambda copies its arguments, since the caller's
  // references may be gone by the time it runs.
  run_on_main([self, w, command, args, respond] {
    GtkWindow* window = w->window ? GTK_WINDOW(w->window) : nullptr;
    if (command == "plugin:dialog|open" || command == "plugin:dialog|save") {
      bool save = command == "plugin:dialog|save";
      bool directory = args.value("directory", false);
      GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
      std::string title = args.value("title", save ? "Save" : directory ? "Select Folder" : "Open");
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(title.c_str(), window, action, save ? "_Save" : "_Open", "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      // Only an open dialog can return several files; a save dialog ignores the flag. The same
      // value goes into the request, so the answer's shape fits the chooser's mode.
      bool multiple = !save && args.value("multiple", false);
      gtk_file_chooser_set_select_multiple(chooser, multiple);
      if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (args.contains("defaultPath") && args["defaultPath"].is_string()) {
        std::string path = args["defaultPath"];
        // A save dialog needs the folder and the name apart: "/home/a/notes.txt" gives "/home/a"
        // and "notes.txt". For a bare "notes.txt" the folder would be ".", so only the name is
        // set. An open dialog takes the whole path as its folder.
        if (save) {
          gchar* name = g_path_get_basename(path.c_str());
          gchar* folder = g_path_get_dirname(path.c_str());
          if (g_path_is_absolute(path.c_str())) gtk_file_chooser_set_current_folder(chooser, folder);
          gtk_file_chooser_set_current_name(chooser, name);
          g_free(name);
          g_free(folder);
        } else {
          gtk_file_chooser_set_current_folder(chooser, path.c_str());
        }
      }
      add_filters(chooser, args.value("filters", json::array()));
      auto* request = new DialogRequest{self, respond, multiple};
      g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      // Showing the dialog does not block. This call returns without an answer, and
      // on_dialog_response sends it when the user is done.
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    } else if (command == "plugin:dialog|message") {
      std::string text = args.value("message", "");
      // The text goes through "%s" because the function takes a printf format; a percent sign in
      // the message would otherwise be read as a conversion.
      GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                                 text.c_str());
      // Runs a nested main loop until the dialog is dismissed, so other queued work goes on
      // meanwhile and the page's answer comes only afterwards.
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      respond(json(nullptr));
    } else if (command == "plugin:opener|open_url" || command == "plugin:shell|open") {
      std::string url = opener_address(command, args);
      // The check comes before the launch, so a refused address never reaches the system's handler
      // and the page gets an error that names it.
      if (!opener_may_open(url)) {
        respond(std::unexpected("Not allowed to open URL: " + url));
        return;
      }
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "cannot open";
        if (error) g_error_free(error);
        respond(std::unexpected(message));
        return;
      }
      respond(json(nullptr));
    } else if (command.starts_with("plugin:window|")) {
      // The window may have been destroyed before this work ran; the operations below need a live
      // one.
      if (!window) {
        respond(std::unexpected(std::string("window not found")));
        return;
      }
      // "plugin:window|minimize" leaves "minimize". Operations that change the window fall through
      // to the shared null answer at the end, while queries and refusals answer themselves and
      // return.
      std::string op = command.substr(std::string("plugin:window|").size());
      int x = 0, y = 0;
      if (op == "minimize") {
        gtk_window_iconify(window);
      } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(window))
          gtk_window_unmaximize(window);
        else
          gtk_window_maximize(window);
      } else if (op == "close") {
        // Asks for a close as the window manager would. Unlike DesktopShell::close, it does not
        // destroy the window on the spot.
        gtk_window_close(window);
      } else if (op == "start_dragging") {
        // The 1 is the primary mouse button, which the page reported as pressed. Without a pointer
        // no drag starts, yet the call still answers null.
        if (pointer_position(w->window, &x, &y)) gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
      } else if (op == "start_resize_dragging") {
        if (pointer_position(w->window, &x, &y))
          gtk_window_begin_resize_drag(window, edge_from_text(args.value("edge", "se")), 1, x, y, GDK_CURRENT_TIME);
      } else if (op == "is_maximized") {
        respond(json(static_cast<bool>(gtk_window_is_maximized(window))));
        return;
      } else if (op == "is_visible") {
        respond(json(static_cast<bool>(gtk_widget_get_visible(w->window))));
        return;
      } else {
        respond(std::unexpected("window." + op + " not allowed"));
        return;
      }
      respond(json(nullptr));
    } else {
      respond(std::unexpected("command " + command + " not allowed"));
    }
  });
  return true;
}

// Entry point for text posted by a page. A call looks like
// {"kind":"invoke","id":7,"cmd":"plugin:app|version"}; a missing "args" becomes an empty object.
void DesktopShell::Impl::on_page_message(const std::shared_ptr<Window>& w, const std::string& text) {
  json message = json::parse(text, nullptr, false);
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
  // stops here. Without an id no reply could be matched, so such a message is dropped silently.
  if (!message.is_object() || message.value("kind", "") != "invoke" || !message.contains("id")) return;
  json id = message["id"];
  std::string command = message.value("cmd", "");
  json args = message.contains("args") ? message["args"] : json::object();
  trace("call " + command + " from", w->label);
  // A handler may keep the responder for as long as it likes. The weak pointer stops that from
  // keeping the shell alive, and an answer that comes too late is simply dropped.
  std::weak_ptr<Impl> weak = shared_from_this();
  Responder respond = [weak, w, id](CallResult result) {
    if (auto self = weak.lock()) self->reply(w, id, std::move(result));
  };
  if (plugin_call(w, command, args, respond)) return;
  IncomingCall call{w->label, command, std::move(args), respond};
  // A handler that returns true has taken over the duty to answer. With no handler, or on false,
  // the error is sent here so that the page's call does not wait for ever.
  if (!handler || !handler(std::move(call))) respond(std::unexpected("command " + command + " not found"));
}

namespace {

// Data of one signal connection. The weak link lets the shell go while GTK still holds the
// context; the window is held strongly, so callbacks have a valid object. Every connection owns a
// separate context, because its closure deletes it.
struct ViewContext {
  std::weak_ptr<DesktopShell::Impl> impl;
  std::shared_ptr<Window> window;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The string is a new allocation owned by the caller; it is copied and freed before the message
  // is handled.
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  if (auto impl = ctx->impl.lock()) impl->on_page_message(ctx->window, message);
}

// Files dropped on a window reach its page with their real paths.
void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* ctx = static_cast<ViewContext*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  json paths = json::array();
  for (gchar** u = uris; *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  if (auto impl = ctx->impl.lock()) {
    json message{{"kind", "event"}, {"event", "drag-drop"},
                 {"payload", {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}}}};
    impl->post_to_page(ctx->window, message.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu (reload, inspect) in the application
}

// Links that open a new window go to the system only when they are web,
// mail or phone addresses; the page itself never navigates away.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves the decision to WebKit. TRUE says that it was made here, which requires
  // the decision to have been settled by the ignore call.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    if (url.starts_with(kOrigin) || url == "about:blank") return FALSE;  // our own pages
    // The page's own frames: message HTML (srcdoc) and attachment previews
    // (data:); neither can navigate the page itself (sandbox, no top
    // navigation).
    if (url == "about:srcdoc" || url.starts_with("data:")) return FALSE;
    // Whether or not the address may be opened outside, the view does not follow it.
    if (opener_may_open(url)) g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// Builds one window with its view, scripts and signal handlers, and starts loading its page. Needs
// GTK initialised, the web context ready and the page scheme registered. It does not enter the
// window in the map; create_windows does that.
std::shared_ptr<Window> DesktopShell::Impl::create_window(const WindowDefinition& def) {
  auto w = std::make_shared<Window>();
  w->label = std::string(def.label);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(def.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), def.width, def.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Without a system frame, moving, resizing and closing are up to the page, through the
  // plugin:window commands.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window), def.always_on_top);
  gtk_widget_set_app_paintable(window, TRUE);
  // A visual with an alpha channel, together with the paintable window and the view's clear
  // background below, lets transparent parts of the page show the desktop. It has to be set before
  // the window is realized.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
  if (const EmbeddedAsset* icon = find_embedded_asset("/icons/32x32.png")) {
    GInputStream* stream = g_memory_input_stream_new_from_data(icon->bytes.data(), icon->bytes.size(), nullptr);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
    }
    g_object_unref(stream);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // dump supplies the quotes and escapes: the label "main" gives window.__QX_WINDOW_LABEL__ =
  // "main";. The script is added before the bridge, so the label is set when the bridge starts.
  std::string label_script = "window.__QX_WINDOW_LABEL__ = " + json(w->label).dump() + ";";
  WebKitUserScript* label = webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, label);
  webkit_user_script_unref(label);
  // QX_TEST_SPLASH_WITHOUT_SHELL=1 leaves the splash page without the
  // script interface, so that it never asks for the hand-over (the fallback's
  // test).
  const char* silent = std::getenv("QX_TEST_SPLASH_WITHOUT_SHELL");
  bool without_bridge = def.label == kSplashLabel && silent && std::string_view(silent) == "1";
  if (const EmbeddedAsset* bridge = find_embedded_asset("/__qx/bridge.js"); bridge && !without_bridge) {
    // The asset is a span with a length and no promised terminator, while WebKit wants a C string;
    // the copy provides the final zero.
    std::string source(reinterpret_cast<const char*>(bridge->bytes.data()), bridge->bytes.size());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // QX_TEST_MAIN_SCRIPT names a script file that runs in the main page once
  // it has loaded: the desktop test drives the window with it, as no input
  // tools run under Xvfb. Without the variable nothing is added.
  if (const char* test_script = std::getenv("QX_TEST_MAIN_SCRIPT"); test_script && *test_script && def.label == kMainLabel) {
    gchar* source = nullptr;
    if (g_file_get_contents(test_script, &source, nullptr, nullptr)) {
      WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
      g_free(source);
    } else {
      std::fprintf(stderr, "qx-vantrel: cannot read QX_TEST_MAIN_SCRIPT %s\n", test_script);
    }
  }
  auto* view_ctx = new ViewContext{weak_from_this(), w};
  // The signal detail must equal the handler name registered below. Connecting before registering
  // means that no message can arrive without a listener.
  g_signal_connect_data(content, "script-message-received::qx", G_CALLBACK(on_script_message), view_ctx,
                        [](gpointer data, GClosure*) { delete static_cast<ViewContext*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, "qx");

  // The context and content manager can be given to a view only at construction, hence
  // g_object_new with properties. The view keeps its own reference to the manager, so ours is
  // released next.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, options.open_inspector);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  auto* drop_ctx = new ViewContext{weak_from_this(), w};
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(on_drag_data_received), drop_ctx,
                        [](gpointer data, GClosure*) { delete static_cast<ViewContext*>(data); }, GConnectFlags(0));

  gtk_container_add(GTK_CONTAINER(window), view);
  // From here on drain and the plugin commands find a live window.
  w->window = window;
  w->view = WEBKIT_WEB_VIEW(view);

  auto* destroy_ctx = new ViewContext{weak_from_this(), w};
  g_signal_connect_data(
      window, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* ctx = static_cast<ViewContext*>(data);
        // Clearing both pointers tells work still queued for this window that it is gone. Losing
        // the main window also ends the loop, while losing the splash does not.
        ctx->window->window = nullptr;
        ctx->window->view = nullptr;
        if (ctx->window->label == kMainLabel) gtk_main_quit();
      }),
      destroy_ctx, [](gpointer data, GClosure*) { delete static_cast<ViewContext*>(data); }, GConnectFlags(0));

  std::string page(def.page);
  if (!page.starts_with("/")) page = "/" + page;
  std::string uri = std::string(kOrigin) + page;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show(view);
  // Loading has already begun, so a window created hidden prepares its page in the background and
  // show only has to reveal it.
  if (def.visible) {
    gtk_widget_show_all(window);
    trace("show", w->label);
  }
  return w;
}

// Impl has to be created through make_shared, since it calls shared_from_this and weak_from_this
// on itself.
DesktopShell::DesktopShell(DesktopOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = options; }

DesktopShell::~DesktopShell() = default;

Result<void> DesktopShell::create_windows(CallHandler handler) {
  // Stored before any page exists, so the first call from a page already finds it.
  impl_->handler = std::move(handler);
  // gtk_init_check returns false when there is no display, where gtk_init would end the process,
  // so the caller gets an error to handle.
  if (!gtk_init_check(nullptr, nullptr))
    return fail(EngineError::unsupported("no display: set DISPLAY or WAYLAND_DISPLAY, or use --serve"));

  // A persistent store under the settings folder: local storage of the page
  // (the read-flag copy, migration settings) survives restarts.
  std::string data_dir, cache_dir;
  // Without a settings folder both paths stay empty and an ephemeral store is used, so the pages
  // still work but keep nothing after exit.
  if (auto dir = settings_dir()) {
    data_dir = (*dir / "webview").string();
    cache_dir = (*dir / "webview-cache").string();
  }
  WebKitWebsiteDataManager* data =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", cache_dir.c_str(), nullptr);
  impl_->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The scheme and its security settings must be in place before create_window, which starts
  // loading pages at once.
  webkit_web_context_register_uri_scheme(impl_->context, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // Created in this order; `main` stays hidden until the hand-over.
  auto main = impl_->create_window(kMainWindow);
  auto splash = impl_->create_window(kSplashWindow);
  // Both windows enter the map under one lock, so another thread sees neither or both. Until then
  // calls by label find nothing and do nothing.
  std::lock_guard lock(impl_->mutex);
  impl_->windows[main->label] = main;
  impl_->windows[splash->label] = splash;
  return {};
}

void DesktopShell::run() {
  // SIGINT and SIGTERM end the loop like closing the main window.
  auto quit_loop = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  // GLib delivers these signals through the main loop and not inside a signal handler, so calling
  // GTK is allowed. Each source removes itself after its first signal.
  g_unix_signal_add(SIGINT, quit_loop, nullptr);
  g_unix_signal_add(SIGTERM, quit_loop, nullptr);
  // Blocks until the main window is destroyed, a signal arrives or quit is called.
  gtk_main();
  trace("exit", "");
}

void DesktopShell::quit() {
  // gtk_main_quit belongs on the main thread, while quit may be called from another one.
  run_on_main([] { gtk_main_quit(); });
}

// Queues an event for one window's page. An unknown label is ignored, and a message for a
// destroyed window is dropped later in drain.
void DesktopShell::emit_to(std::string_view window, std::string_view event, const json& payload) {
  std::shared_ptr<Window> w;
  {
    // Held for the lookup only, because post_to_page locks the same mutex.
    std::lock_guard lock(impl_->mutex);
    w = impl_->find(window);
  }
  if (!w) return;
  json message{{"kind", "event"}, {"event", event}, {"payload", payload}};
  impl_->post_to_page(w, message.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Tells whether the widget still exists, not just the label: map entries stay after a window
// closes, so the pointer has to be read on the main thread.
bool DesktopShell::window_exists(std::string_view label) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(impl_->mutex);
    w = impl_->find(label);
  }
  if (!w) return false;
  return query_on_main<bool>([w] { return w->window != nullptr; });
}

void DesktopShell::show(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  if (auto w = impl_->find(label))
    run_on_main([w] {
      // Checked when the work runs and not when it is queued, as the window can be destroyed in
      // between. hide, set_focus and close do the same.
      if (!w->window) return;
      gtk_widget_show_all(w->window);
      trace("show", w->label);
    });
}

void DesktopShell::hide(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  if (auto w = impl_->find(label))
    run_on_main([w] {
      if (!w->window) return;
      // A hidden window keeps its view, so its page still receives messages and show can bring it
      // back.
      gtk_widget_hide(w->window);
      trace("hide", w->label);
    });
}

void DesktopShell::set_focus(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  if (auto w = impl_->find(label))
    run_on_main([w] {
      if (!w->window) return;
      gtk_window_present(GTK_WINDOW(w->window));
      trace("focus", w->label);
    });
}

void DesktopShell::close(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  if (auto w = impl_->find(label))
    run_on_main([w] {
      if (!w->window) return;
      trace("close", w->label);
      // Destroys at once and runs the "destroy" handler, which clears the pointers and, for the
      // main window, ends the loop.
      gtk_widget_destroy(w->window);
    });
}

// Gives no value for an unknown label or a destroyed window, so callers can tell those apart from
// false, a live window that is hidden.
std::optional<bool> DesktopShell::is_visible(std::string_view label) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(impl_->mutex);
    w = impl_->find(label);
  }
  if (!w) return std::nullopt;
  return query_on_main<std::optional<bool>>([w]() -> std::optional<bool> {
    if (!w->window) return std::nullopt;
    const bool visible = gtk_widget_get_visible(w->window);
    trace(visible ? "visible" : "hidden", w->label);
    return visible;
  });
}

}  // namespace qx::shell
