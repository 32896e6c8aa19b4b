// The WebKitGTK back end of the shell: one GTK window holding one web view.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "base/version.hpp"
#include "lib/startup.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/file_range.hpp"
#include "shell/page_recovery.hpp"
#include "shell/platform/gtk/webkit_transport.hpp"
#include "shell/platform/gtk/window_memory.hpp"
#include "shell/uri.hpp"
#include "shell/webview_host.hpp"

namespace quillet::shell {
namespace {

// Both the target looked for in a drag's offer and the one whose data is then requested, so the
// check and the request always agree.
constexpr const char* kUriListTarget = "text/uri-list";

// Takes ownership of the error: it is freed here, so the caller must not use or free it
// afterwards. A null error, or one without a message, gives "unknown error" rather than a crash.
std::string take_gerror(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// One page message awaiting its reply. Replies at most once; a reply that was never
// given (a dialog destroyed unanswered) is answered with an error when the last copy goes.
class PendingReply {
 public:
  // Takes its own references to the reply and the script context, because the answer may come long
  // after the signal handler that received them has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
  // After send() the reply is already null, so the error is returned only for a message nobody
  // answered. Without it the page's promise would stay pending.
  ~PendingReply() {
    if (m_reply != nullptr) webkit_script_message_reply_return_error_message(m_reply, "the window gave no reply");
    release();
  }
  // A copy would release the same two references a second time, so sharing goes through a
  // shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& envelope) {
    // A null reply means an answer was already given; a second envelope is dropped without a word.
    if (m_reply == nullptr) return;
    JSCValue* value = jsc_value_new_string(m_context, envelope.c_str());
    webkit_script_message_reply_return_value(m_reply, value);
    g_object_unref(value);
    release();
  }

 private:
  // Sets both pointers to null after dropping the references, which makes a second call harmless
  // and serves as the "already answered" mark that send() and the destructor test.
  void release() {
    if (m_reply != nullptr) webkit_script_message_reply_unref(m_reply);
    if (m_context != nullptr) g_object_unref(m_context);
    m_reply = nullptr;
    m_context = nullptr;
  }

  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
};

// File drags from outside the page, tracked between motion, leave and drop.
struct DropState {
  // True from the first motion over the view until a settled leave or a completed drop resets the
  // whole struct.
  bool inside = false;
  // The paths were requested for the "enter" event but have not arrived yet. While this is set,
  // motion sends no "over", so the page never hears "over" before "enter".
  bool awaiting_enter = false;
  // Tells on_drag_data_received that the arriving data belongs to a drop and not to the "enter"
  // request, since both requests end in the same handler.
  bool dropping = false;
  // Id of the timer that will report a leave, or 0 when none is pending.
  guint leave_source = 0;
};

// The target list belongs to the drag context and is not freed here, but each atom name is a fresh
// copy, so it is released before the loop can return.
bool offers_uri_list(GdkDragContext* context) {
  for (GList* it = gdk_drag_context_list_targets(context); it != nullptr; it = it->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(it->data));
    const bool match = g_strcmp0(name, kUriListTarget) == 0;
    g_free(name);
    if (match) return true;
  }
  return false;
}

// Only drags that come from another program: the page's own drags stay WebKit's.
bool external_file_drag(GdkDragContext* context) {
  // GTK knows a source widget only for drags that began in this process, so null means the drag
  // came from outside.
  return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

// GTK patterns are case-sensitive: "tif" becomes "*.[tT][iI][fF]".
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    // Only ASCII letters get a two-case class. The bytes of a UTF-8 character pass through
    // unchanged, so a letter such as "é" still matches in its own case only.
    if (g_ascii_isalpha(static_cast<gchar>(c))) {
      pattern += '[';
      pattern += static_cast<char>(g_ascii_tolower(static_cast<gchar>(c)));
      pattern += static_cast<char>(g_ascii_toupper(static_cast<gchar>(c)));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A glob character inside brackets stands for itself: "a*b" becomes "*.[aA][*][bB]", which
      // does not match "x.aXXb".
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Owns the window, the view and the web context for one run. init() comes first, then run(), which
// blocks in the GTK loop while signal handlers pass page traffic to the bridge. Every signal
// handler receives the host as a raw pointer, so the host must outlive the loop. Work from other
// threads has to enter through post(); the view and the window are touched on the main thread.
class GtkHost final : public WebviewHost {
 public:
  // Remembers the constructing thread as the main one, so the host must be built on the thread
  // that will later call run().
  GtkHost() : m_main_thread(g_thread_self()) {}

  // Both timers carry a pointer to this host, so they are removed before it goes; one firing later
  // would use freed memory. The view and the window are not released here because the host holds
  // no reference of its own to them, except to a view that was given up.
  ~GtkHost() override {
    if (m_drop.leave_source != 0) g_source_remove(m_drop.leave_source);
    if (m_reload_source != 0) g_source_remove(m_reload_source);
    if (m_given_up_view != nullptr) g_object_unref(m_given_up_view);
    if (m_content != nullptr) g_object_unref(m_content);
    if (m_context != nullptr) g_object_unref(m_context);
  }

  Status init(int& argc, char**& argv) override {
    // The program name becomes the window's class on X11 and its app id on Wayland, by which
    // desktops match the window to the desktop entry (named after the application id).
    g_set_prgname(kAppId.data());
    // Unlike gtk_init, the check variant returns false instead of ending the process, so the
    // caller gets a Status. The message names the display given on the command line, else DISPLAY,
    // else "(none set)".
    if (!gtk_init_check(&argc, &argv)) {
      const char* display = gdk_get_display_arg_name();
      if (display == nullptr) display = g_getenv("DISPLAY");
      return fail(std::string("cannot open display: ") +
                  (display != nullptr && *display != '\0' ? display : "(none set)"));
    }
    return ok();
  }

  // Builds everything, then stays in gtk_main until the window is destroyed. The early returns
  // leave what was created so far to the destructor.
  Status run(const ShellConfig& config, Bridge& bridge) override {
    // Only the addresses are kept, and nearly every handler reads them, so the configuration and
    // the bridge must stay alive and in place until the loop has ended.
    m_config = &config;
    m_bridge = &bridge;

    // Persistent, so the page's settings outlive the run.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", web_data_dir().c_str(), "base-cache-directory", web_cache_dir().c_str(), nullptr);
    m_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (m_context == nullptr) return fail("could not create the web context");
    // With no assets the scheme is not registered at all, which is why on_asset_request can use
    // the assets pointer without testing it.
    if (config.assets != nullptr) {
      webkit_web_context_register_uri_scheme(m_context, config.asset_scheme.c_str(), &GtkHost::on_asset_request, this,
                                             nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
      // A custom scheme is not a secure context by default, and web features reserved for secure
      // contexts would be missing. The CORS registration below lets the page make cross-origin
      // requests to the scheme. Both apply to the whole context, so they are set before any view
      // exists.
      webkit_security_manager_register_uri_scheme_as_secure(security, config.asset_scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.asset_scheme.c_str());
    }
    if (config.automation) {
      webkit_web_context_set_automation_allowed(m_context, TRUE);
      g_signal_connect(m_context, "automation-started", G_CALLBACK(&GtkHost::on_automation_started), this);
    }

    // The manager carries the injected script and the message handler. It must be complete before
    // create_view() hands it to the view, or the first page could start without its bridge.
    m_content = webkit_user_content_manager_new();
    const std::string script = user_script(bridge.token(), bridge.app_origin(), webkit_transport_script());
    // Injected at document start, so the bridge exists before the page's own scripts run, and into
    // the top frame only, so embedded frames do not receive the token.
    WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, user);
    webkit_user_script_unref(user);
    // The part after "::" is a signal detail, which limits the handler to messages sent under this
    // one name. It is connected before the name is registered, so no message can arrive without a
    // listener.
    const std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandlerName);
    g_signal_connect(m_content, signal.c_str(), G_CALLBACK(&GtkHost::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(m_content, kMessageHandlerName.data(),
                                                                                nullptr)) {
      return fail("could not register the page bridge");
    }

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, config.window.title.c_str());
    gtk_window_set_role(window, config.window.label.c_str());
    gtk_window_set_default_size(window, config.window.width, config.window.height);
    // Zeroed, and only the minimum size is filled in; GDK_HINT_MIN_SIZE tells GTK to read just
    // those two fields.
    GdkGeometry geometry{};
    geometry.min_width = config.window.min_width;
    geometry.min_height = config.window.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, config.window.resizable ? TRUE : FALSE);
    // A window of fixed size keeps the configured default and takes no part in remembering its
    // geometry.
    if (config.window.resizable) {
      restore_window_geometry(window, config.window.min_width, config.window.min_height);
      keep_window_geometry(window);
    }
    set_icon(config.window.icon_png);
    g_signal_connect(m_window, "destroy", G_CALLBACK(&GtkHost::on_window_destroyed), this);

    // Under automation the session asks for the view; otherwise it is made here.
    if (!config.automation) create_view(false);
    gtk_widget_show_all(m_window);
    gtk_main();
    // Both widgets are gone once the loop ends. Clearing the pointers turns a later
    // evaluate_script() or forget_window_geometry() into a no-op instead of a use of freed memory.
    m_window = nullptr;
    m_view = nullptr;
    return ok();
  }

  // May be called from any thread. The work runs once, later, on the main loop, and never inside
  // this call, even with a delay of zero.
  void post(std::function<void()> work, std::chrono::milliseconds delay) override {
    // The function moves to the heap because the source outlives this call. GLib calls the destroy
    // function when the source goes, whether or not the work ran, so it is freed exactly once.
    auto* boxed = new std::function<void()>(std::move(work));
    auto run_once = [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_REMOVE;
    };
    auto destroy = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
    // Always a source on the main loop: invoking the work directly (g_main_context_invoke) runs
    // it on the calling worker whenever that worker can take the context, for example while the
    // main thread is between loop runs, and the web view must only be touched from the main thread.
    GSource* source =
        delay.count() <= 0 ? g_idle_source_new() : g_timeout_source_new(static_cast<guint>(delay.count()));
    // Idle sources start at a lower priority than events and redraws; raising them to the default
    // keeps posted work from waiting behind a busy interface.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, boxed, destroy);
    // A null context means the default one, which gtk_main runs. The context takes its own
    // reference, so the one held here can be dropped at once.
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  void evaluate_script(const std::string& script) override {
    // Only the main thread may touch the web view; anything else is a bug to catch, not to run.
    if (!on_main_thread()) {
      g_critical("evaluate_script called off the main thread; the script is dropped");
      return;
    }
    // There is no view before creation, after the page was given up, or after the run; the script
    // is then dropped silently.
    if (m_view == nullptr) return;
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void forget_window_geometry() override {
    if (m_window == nullptr || m_config == nullptr) return;
    shell::forget_window_geometry(GTK_WINDOW(m_window), m_config->window.width, m_config->window.height);
  }

  // Shows the native chooser and returns at once; the answer reaches done later, through
  // on_dialog_response. A cancelled dialog yields nullopt, which the caller can tell apart from a
  // list of paths.
  void open_dialog(const DialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // Even a refused call is answered, so whoever waits for done is not left waiting.
    if (!on_main_thread()) {
      g_critical("open_dialog called off the main thread");
      done(std::nullopt);
      return;
    }
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // An empty title falls back to a default that depends on whether a folder or a file is wanted.
    const std::string title = !options.title.empty() ? options.title : options.directory ? "Choose folder" : "Open";
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), m_window != nullptr ? GTK_WINDOW(m_window) : nullptr, action, "_Open", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, options.multiple ? TRUE : FALSE);
    // Opening in a folder the page knows beats the chooser's "Recent" list.
    if (!options.default_path.empty() && g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(files, options.default_path.c_str());
    }
    // Filters apply to file names, so a folder chooser gets none. A filter without extensions gets
    // "*" and shows every file, since a GTK filter without any rule would match nothing.
    if (!options.directory) {
      for (const auto& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& ext : filter.extensions)
          gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(ext).c_str());
        if (filter.extensions.empty()) gtk_file_filter_add_pattern(gtk_filter, "*");
        gtk_file_chooser_add_filter(files, gtk_filter);  // takes the floating reference
      }
    }
    // The chooser owns the boxed callback: it is deleted together with the chooser, after
    // on_dialog_response has dropped the last reference, or earlier if the chooser goes
    // unanswered.
    auto* boxed = new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
    g_object_set_data_full(G_OBJECT(chooser), "quillet-done", boxed, [](gpointer data) {
      delete static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(data);
    });
    g_signal_connect(chooser, "response", G_CALLBACK(&GtkHost::on_dialog_response), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

 private:
  // The icon is optional: an empty string is skipped, and data that cannot be decoded costs a
  // warning, not the run.
  void set_icon(const std::string& png) {
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      // The pixbuf still belongs to the loader; the window takes its own reference, so the loader
      // can be released below.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(m_window), pixbuf);
    } else {
      g_warning("window icon not loaded: %s", take_gerror(error).c_str());
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  // Callers make sure there is no view yet, since the window can hold only one child. The new view
  // has a floating reference that the container takes over, so m_view is a borrowed pointer.
  WebKitWebView* create_view(bool automation) {
    m_view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", m_content,
                                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Developer tools are on only when no assets are configured, that is, when the page comes from
    // somewhere other than the asset scheme.
    webkit_settings_set_enable_developer_extras(settings, m_config->assets == nullptr ? TRUE : FALSE);

    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(&GtkHost::on_create), this);
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(&GtkHost::on_script_dialog), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), this);
    g_signal_connect(m_view, "close", G_CALLBACK(&GtkHost::on_view_close), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(&GtkHost::on_web_process_terminated), this);
    if (m_config->window.file_drops) {
      // Connected before WebKit's own class handlers run, so external drops never reach them.
      gtk_drag_dest_add_uri_targets(GTK_WIDGET(m_view));
      g_signal_connect(m_view, "drag-motion", G_CALLBACK(&GtkHost::on_drag_motion), this);
      g_signal_connect(m_view, "drag-leave", G_CALLBACK(&GtkHost::on_drag_leave), this);
      g_signal_connect(m_view, "drag-drop", G_CALLBACK(&GtkHost::on_drag_drop), this);
      g_signal_connect(m_view, "drag-data-received", G_CALLBACK(&GtkHost::on_drag_data_received), this);
    }
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    // Loading comes last, so the very first navigation already passes on_decide_policy and its
    // commit reaches on_load_changed.
    webkit_web_view_load_uri(m_view, m_config->start_url.c_str());
    return m_view;
  }

  // One event name serves all four stages; the type "enter", "over", "leave" or "drop" travels in
  // the payload. Only "enter" and "drop" carry paths.
  void emit_drag(const char* type, const std::vector<std::string>& paths) {
    m_bridge->send(kDragDropEvent, drag_drop_payload(type, paths));
  }

  // --- signal handlers ---

  static void on_window_destroyed(GtkWidget*, gpointer) { gtk_main_quit(); }

  // Destroying the window emits "destroy", whose handler quits the loop, so a page that closes
  // itself ends run() the same way the user does.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (self->m_window != nullptr) gtk_widget_destroy(self->m_window);
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    g_warning("the page's web process ended (%s)", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    // Its listeners died with it; the back end's conversions go on and the next page asks for them.
    self->m_bridge->page_reset();
    // With three ends within a minute, the first two schedule a reload and the third replaces the
    // page. Later ends give the same answer, and give_up_page() then finds no view and returns.
    if (self->m_recovery.page_ended(PageRecovery::Clock::now()) == PageRecovery::Action::kGiveUp) {
      self->give_up_page();
      return;
    }
    // At most one reload is pending; a second end during the 300 ms delay is counted but sets no
    // further timer.
    if (self->m_reload_source == 0) {
      self->m_reload_source =
          g_timeout_add(static_cast<guint>(kPageReloadDelay.count()), &GtkHost::on_reload_due, self);
    }
  }

  static gboolean on_reload_due(gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Cleared first because returning G_SOURCE_REMOVE destroys this source; a stale id would later
    // make g_source_remove act on a source that no longer exists.
    self->m_reload_source = 0;
    if (self->m_view != nullptr) {
      webkit_web_view_load_uri(self->m_view, self->m_config->start_url.c_str());
      g_message("the page was loaded again after its web process ended");
    }
    return G_SOURCE_REMOVE;
  }

  // A plain message in the window where the page was: the window still says something and closes.
  void give_up_page() {
    // A reload scheduled by an earlier end must not fire after the page has been replaced.
    if (m_reload_source != 0) {
      g_source_remove(m_reload_source);
      m_reload_source = 0;
    }
    if (m_view == nullptr || m_window == nullptr) return;
    g_warning("the page's web process ended %d times within a minute; the page is not loaded again",
              kPageEndsBeforeGivingUp);
    // Kept alive, not destroyed: an automation session may still hold the view.
    m_given_up_view = WEBKIT_WEB_VIEW(g_object_ref(m_view));
    gtk_container_remove(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    // From here on evaluate_script() does nothing, and m_given_up_view is what tells
    // on_create_web_view that a page once existed.
    m_view = nullptr;
    const std::string text(kPageGaveUpMessage);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(label, 48);
    gtk_widget_set_margin_end(label, 48);
    // A GtkWindow takes a single child, so this works only after the view was removed. The label
    // needs its own show call, as gtk_widget_show_all ran before it existed.
    gtk_container_add(GTK_CONTAINER(m_window), label);
    gtk_widget_show(label);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quillet-tile-converter");
    webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Passes the same host pointer on, so the session's request for a view reaches this window. It
    // is connected for each session, since a driver may start several.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkHost::on_create_web_view), data);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Returning null refuses the session a view: with no window left, when the existing view was
    // not made for automation, or once the page was given up.
    if (self->m_window == nullptr) return nullptr;
    // One window, one view: a later session (the driver drops its session when the page's process
    // ends) is given the same view, never a second one.
    if (self->m_view != nullptr)
      return webkit_web_view_is_controlled_by_automation(self->m_view) ? self->m_view : nullptr;
    if (self->m_given_up_view != nullptr) return nullptr;
    return self->create_view(true);
  }

  // A byte range of a file of this run, as decided by answer_file_request.
  void answer_file(WebKitURISchemeRequest* request, std::string_view path) {
    // Either the headers or the Range entry may be absent; both cases become nullopt, a request
    // without a range.
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = asked != nullptr ? soup_message_headers_get_one(asked, "Range") : nullptr;
    FileAnswer answer =
        answer_file_request(path, range != nullptr ? std::optional<std::string_view>(range) : std::nullopt,
                            m_config->readable_file, m_config->file_on_disk);
    GInputStream* stream = nullptr;
    // An answer with a path has a file body; one without goes straight to the text body below,
    // whatever its status.
    if (!answer.path.empty()) {
      GFile* file = g_file_new_for_path(answer.path.c_str());
      GFileInputStream* in = g_file_read(file, nullptr, nullptr);
      g_object_unref(file);
      if (in != nullptr && answer.status == 200) {
        stream = G_INPUT_STREAM(in);  // the whole file, read as WebKit asks
      } else if (in != nullptr) {
        // The span straight into the buffer the response keeps: no second copy.
        auto* span = static_cast<char*>(g_malloc(answer.length > 0 ? answer.length : 1));
        gsize got = 0;
        // All three must hold. With offset 100 and length 50, bytes 100 to 149 are read; if the
        // file has since shrunk to 120 bytes, only 20 arrive and the span is rejected, because the
        // promised length would be wrong.
        const bool read =
            g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(answer.offset), G_SEEK_SET, nullptr, nullptr) &&
            g_input_stream_read_all(G_INPUT_STREAM(in), span, answer.length, &got, nullptr, nullptr) &&
            got == answer.length;
        g_object_unref(in);
        if (read) {
          // The bytes take over the buffer, so it is freed here only on the failed branch.
          GBytes* bytes = g_bytes_new_take(span, got);
          stream = g_memory_input_stream_new_from_bytes(bytes);
          g_bytes_unref(bytes);
        } else {
          g_free(span);
        }
      }
      // Replaces the whole answer, so the status and headers meant for a readable file do not go
      // out with the error text.
      if (stream == nullptr) answer = FileAnswer{404, "Not Found", {}, {}, 0, 0, "the file cannot be read"};
    }
    gint64 length = static_cast<gint64>(answer.length);
    // Error texts and refusals end here. The length must then be the size of the text, not the
    // length of the file span.
    if (stream == nullptr) {
      GBytes* bytes = g_bytes_new(answer.text.data(), answer.text.size());
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      length = static_cast<gint64>(answer.text.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      // The type is set twice: on the response, for WebKit itself, and as a header, for script
      // that reads the headers.
      if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Serves the asset scheme. Paths under kFilePathPrefix go to answer_file() when readable_file is
  // set; everything else is looked up in the assets.
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (origin_of(uri != nullptr ? uri : "") == self->m_config->app_origin && path != nullptr &&
        std::string_view(path).starts_with(kFilePathPrefix) && self->m_config->readable_file) {
      // The escaped form: the path is decoded once, by the rule the other platforms share.
      const std::string_view full(uri);
      const auto at = full.find(kFilePathPrefix);
      self->answer_file(request, full.substr(at));
      return;
    }
    // Starts out as a failure, so a request for another origin under the same scheme gets the same
    // 404 as a missing asset.
    Result<Asset> asset = fail("not found");
    if (origin_of(uri != nullptr ? uri : "") == self->m_config->app_origin) {
      asset = self->m_config->assets->load(path != nullptr ? path : "");
    }
    const bool found = asset.has_value();
    std::string body = found ? std::move(asset->bytes) : std::string("Not Found");
    const std::string mime = found ? asset->mime : std::string("text/plain");

    // The content is copied into the bytes object, so the stream stays valid after body goes out
    // of scope, even if WebKit reads it later.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // fetch() reads the type from the header, not from the response's content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // Keeps WebKit from storing the response, so each load asks the assets again.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    std::string text;
    // A message that is not a string is still passed on, as empty text, so the bridge decides the
    // answer and the page gets a reply.
    if (jsc_value_is_string(value)) {
      gchar* raw = jsc_value_to_string(value);
      text = raw != nullptr ? raw : "";
      g_free(raw);
    }
    // Shared because std::function needs a copyable callable and PendingReply is not one. When the
    // bridge drops its last copy unanswered, the destructor replies with an error.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // The address comes from the view, not from the message, so the page cannot choose it. It is
    // empty when there is no view.
    const char* page = self->m_view != nullptr ? webkit_web_view_get_uri(self->m_view) : nullptr;
    self->m_bridge->handle_message(page != nullptr ? page : "", text,
                                   [pending](std::string envelope) { pending->send(envelope); });
    // TRUE tells WebKit that the reply is taken care of, even if it is sent only after this
    // handler has returned.
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Commit is the point where the new document replaces the old one, so state tied to the old
    // page is reset here and not at the start of a load, which may still fail.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkHost*>(data)->m_bridge->page_reset();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Other decisions, such as those about responses, return FALSE and keep WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw_uri != nullptr ? raw_uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // FALSE lets WebKit go on with an allowed navigation; a refused one is ignored explicitly
      // and the page stays where it is.
      if (navigation_allowed(uri, self->m_config->app_origin)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A new window is never opened; a clicked link to the web, mail or phone goes to the system.
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (self->m_config->open_links && clicked && opens_externally(uri)) {
      GError* error = nullptr;
      if (!gtk_show_uri_on_window(GTK_WINDOW(self->m_window), uri.c_str(), GDK_CURRENT_TIME, &error)) {
        g_warning("could not open %s: %s", uri.c_str(), take_gerror(error).c_str());
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Null means no new view. New-window requests are already refused in on_decide_policy; this
  // covers any that still reach the "create" signal.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // Prompts and leave-page questions fall through to WebKit's own handling.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // The message goes in through "%s" because the page writes it: a text such as "100% sure"
    // would otherwise be read as a format string.
    GtkWidget* box = gtk_message_dialog_new(
        GTK_WINDOW(self->m_window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), self->m_config->app_name.c_str());
    // The page waits until the box is answered; the dialog is held until then.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer held) {
                       auto* script_dialog = static_cast<WebKitScriptDialog*>(held);
                       if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                         // Only OK counts as yes; Cancel, Escape and closing the box all give
                         // another response and so answer no.
                         webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
                       }
                       // Closing lets the page's script continue, so the answer must be set before
                       // it. The reference taken when the box was shown is dropped only after
                       // that.
                       webkit_script_dialog_close(script_dialog);
                       webkit_script_dialog_unref(script_dialog);
                       gtk_widget_destroy(GTK_WIDGET(widget));
                     }),
                     dialog);
    gtk_widget_show(box);
    return TRUE;
  }

  static void on_dialog_response(GtkNativeDialog* chooser, gint response, gpointer) {
    auto* done = static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(
        g_object_get_data(G_OBJECT(chooser), "quillet-done"));
    // Stays empty unless the user accepted, so cancelling or closing the chooser reports nullopt.
    std::optional<std::vector<std::string>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      paths.emplace();
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
      for (GSList* it = names; it != nullptr; it = it->next)
        paths->push_back(path_for_page(static_cast<const char*>(it->data)));
      g_slist_free_full(names, g_free);
    }
    if (done != nullptr && *done) {
      // Moved out before the call, so the box holds nothing more to run and a second response
      // could not report twice.
      auto callback = std::move(*done);
      *done = nullptr;
      callback(std::move(paths));
    }
    // Drops the reference from open_dialog(), which also deletes the boxed callback; nothing may
    // use done after this.
    g_object_unref(chooser);
  }

  // The first motion asks the source for its paths, and "enter" follows when they arrive. Later
  // motions send "over". Returning TRUE marks the drag as handled, so WebKit's own handler does
  // not see it.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (!external_file_drag(context)) return FALSE;
    DropState& drop = self->m_drop;
    if (drop.leave_source != 0) {  // left and came back before the leave was told
      g_source_remove(drop.leave_source);
      drop.leave_source = 0;
    }
    if (!drop.inside) {
      drop.inside = true;
      drop.awaiting_enter = true;
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
    } else if (!drop.awaiting_enter) {
      self->emit_drag("over", {});
    }
    // The status is sent on every motion, as the source expects an answer to each one; copy is the
    // action offered, so the source keeps its files.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (!external_file_drag(context) || !self->m_drop.inside) return;
    // This signal has no return value to claim it with, so the emission is stopped by name to keep
    // WebKit's handler out.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave right before every drop: tell it only if no drop follows.
    if (self->m_drop.leave_source == 0) {
      // If a drop or a new motion comes within 50 ms it removes this timer and the page hears no
      // "leave"; otherwise on_leave_settled reports it.
      self->m_drop.leave_source = g_timeout_add(50, &GtkHost::on_leave_settled, self);
    }
  }

  static gboolean on_leave_settled(gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Resets leave_source too, which matters because this source ends on return and its id must
    // not be removed again.
    self->m_drop = DropState{};
    self->emit_drag("leave", {});
    return G_SOURCE_REMOVE;
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (!external_file_drag(context)) return FALSE;
    if (self->m_drop.leave_source != 0) {
      g_source_remove(self->m_drop.leave_source);
      self->m_drop.leave_source = 0;
    }
    // Set before the request, because the data handler reads it to tell a drop from an "enter".
    // The "drop" event itself waits until the paths have arrived.
    self->m_drop.dropping = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                    guint, guint time, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (gtk_drag_get_source_widget(context) != nullptr) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    DropState& drop = self->m_drop;
    // Data that nobody waits for any more is ignored. If a drop overtakes the "enter" request, the
    // first data to arrive completes the drop and resets the state, and the second ends here.
    if (!drop.dropping && !drop.awaiting_enter) return;
    std::vector<std::string> paths;
    const gint length = gtk_selection_data_get_length(selection);
    // GTK reports a negative length when the transfer failed; paths then stays empty, but the
    // event is still sent, so the page is not left in the middle of a drag.
    if (length > 0) {
      const auto* raw = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
      paths = paths_from_uri_list(std::string_view(raw, static_cast<size_t>(length)));
    }
    if (drop.dropping) {
      // The state is cleared before the event goes out, so the next drag starts afresh with its
      // own "enter".
      self->m_drop = DropState{};
      self->emit_drag("drop", paths);
      // Tells the source that the drop succeeded and, through the FALSE, that it must not delete
      // the originals.
      gtk_drag_finish(context, TRUE, FALSE, time);
      return;
    }
    drop.awaiting_enter = false;
    self->emit_drag("enter", paths);
  }

  bool on_main_thread() const { return g_thread_self() == m_main_thread; }

  GThread* m_main_thread;  // the thread that built the host and runs the loop
  const ShellConfig* m_config = nullptr;
  Bridge* m_bridge = nullptr;
  WebKitWebContext* m_context = nullptr;
  WebKitUserContentManager* m_content = nullptr;
  GtkWidget* m_window = nullptr;
  // Borrowed from the window's container; null whenever there is no live page.
  WebKitWebView* m_view = nullptr;
  DropState m_drop;
  PageRecovery m_recovery;
  // Id of the pending reload timer, or 0 when none is set.
  guint m_reload_source = 0;
  WebKitWebView* m_given_up_view = nullptr;  // held once the page is given up, until the host goes
};

}  // namespace

// Call this on the main thread, as the new host takes the calling thread for the one that may
// touch the web view.
std::unique_ptr<WebviewHost> create_webview_host() { return std::make_unique<GtkHost>(); }

}  // namespace quillet::shell
