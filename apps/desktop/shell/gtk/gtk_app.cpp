#include "apps/desktop/shell/gtk/gtk_app.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/mman.h>
#include <malloc.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/desktop/shell/gtk/held_answers.h"
#include "apps/desktop/shell/gtk/icon.h"
#include "apps/desktop/shell/gtk/page_script.h"
#include "apps/desktop/shell/services/services.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/platform/platform.h"

namespace desktop::gtk {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;

// Texts of the framework's refusals.

// GLib's random bytes as hex: the token of this run's page script.
std::string newToken() {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", g_random_int());
    out += buf;
  }
  return out;
}

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[framework] posted work failed: %s\n", e.what());
  }
  return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// "CmdOrCtrl+Q" and alike as GTK's key and modifiers; false for none.
bool parseAccelerator(std::string_view accel, guint* key, GdkModifierType* mods) {
  if (accel.empty()) return false;
  std::string gtk_form;
  for (;;) {
    size_t plus = accel.find('+');
    if (plus == std::string_view::npos) break;
    std::string_view part = accel.substr(0, plus);
    accel.remove_prefix(plus + 1);
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      gtk_form += "<Control>";
    } else if (part == "Shift") {
      gtk_form += "<Shift>";
    } else if (part == "Alt") {
      gtk_form += "<Alt>";
    }
  }
  std::string last(accel);
  if (last.size() == 1) last[0] = static_cast<char>(g_ascii_tolower(last[0]));
  gtk_accelerator_parse((gtk_form + last).c_str(), key, mods);
  return *key != 0;
}

// A menu text for a GTK label that takes mnemonics: each underscore doubled,
// so it shows as itself in the menu and wherever the menu is exported.
std::string menuLabel(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

class GtkApp;
GtkApp* g_app = nullptr;

// One call of the page waiting for its answer: the id under which the
// page's invoke waits, and the document it came from. The answer goes to
// the page as an argument of the page script's answer function, as events
// do; no script value of WebKit's is kept past the message's own signal.
struct PendingCall {
  std::string id;
  uint64_t page;
};

// Main thread: sends the envelope as the call's answer, or drops it when
// the page that asked has gone.
void answerCall(const PendingCall& call, std::string envelope);

// A reply at least this large never passes through this process's script
// engine: it goes to the page through our module in the page's web process
// (sendAnswer), or without it as a script that is one JSON literal, read by
// the page's engine as JSON, or, when it would not read there exactly as
// JSON, it is held for the page to fetch from our scheme. Its memory goes
// back to the system once it has been handed over or let go.
constexpr size_t kHoldFrom = size_t{1} << 20;
// How long a held reply waits for the page to fetch it.
constexpr guint kHeldForSeconds = 60;

// A page whose web process ends is loaded again, at most this many times
// within the span (µs); one that ends more often is left ended.
constexpr size_t kMostReloads = 3;
constexpr gint64 kReloadSpan = gint64{180} * G_USEC_PER_SEC;

// The smaller blocks that a held reply's making left free go back to the
// system now, not when another allocation happens to reuse them.
void giveBackMemory() { malloc_trim(0); }

// The answer to one call of the page, sent on the main thread whichever
// thread gives it.
class PageReply : public framework::Reply {
 public:
  explicit PageReply(PendingCall call) : call_(std::move(call)) {}
  ~PageReply() override {
    if (!answered_.exchange(true)) send(R"({"ok":false,"error":"the desktop gave no answer"})");
  }
  void Resolve(std::string json) override {
    if (answered_.exchange(true)) return;
    send(ValueEnvelope(std::move(json)));
  }
  void Reject(std::string text) override {
    if (answered_.exchange(true)) return;
    send(ErrorEnvelope(text));
  }

 private:
  // Once: the first of Resolve, Reject and the destructor to come.
  void send(std::string envelope) {
    Post([call = std::move(call_), envelope = std::move(envelope)]() mutable {
      answerCall(call, std::move(envelope));
    });
  }

  PendingCall call_;
  std::atomic<bool> answered_{false};
};

struct TrayEntry {
  GtkWidget* item = nullptr;
};

class GtkApp : public framework::App, private services::Host {
 public:
  GtkApp(const manifest::DesktopManifest& manifest, Hooks hooks, Options options)
      : manifest_(manifest), hooks_(std::move(hooks)), options_(options), token_(newToken()), services_(manifest_, *this) {}

  // --- framework::App
  Result<void> Emit(std::string_view event, std::string payload_json) override {
    std::string name(event);
    Post([this, name = std::move(name), payload = std::move(payload_json)] { deliver(name, payload); });
    return {};
  }
  framework::StateStore& State() override { return store_; }
  Result<std::string> AppDataDir() override {
    std::string base = orvane::platform::RoamingAppDataDir();
    if (base.empty()) return Fail("no application-data folder: neither APPDATA, XDG_CONFIG_HOME nor HOME is set");
    return (std::filesystem::path(base) / manifest_.identifier).string();
  }
  Result<void> OpenURL(const std::string& url) override { return orvane::platform::OpenURL(url); }

  Result<void> CreateTray(framework::TraySpec spec) override;
  Result<void> SetTrayTooltip(std::string_view tray_id, std::string text) override {
    if (indicator_ == nullptr || tray_id != tray_.id) return Fail("no tray " + std::string(tray_id));
    Post([this, text = std::move(text)] { app_indicator_set_title(indicator_, text.c_str()); });
    return {};
  }
  Result<void> SetMenuEntryText(std::string_view entry_id, std::string text) override {
    if (indicator_ == nullptr || !entries_.contains(std::string(entry_id)))
      return Fail("no menu entry " + std::string(entry_id));
    GtkWidget* item = entries_.at(std::string(entry_id)).item;
    Post([item, text = std::move(text)] { gtk_menu_item_set_label(GTK_MENU_ITEM(item), menuLabel(text).c_str()); });
    return {};
  }

  bool HasWindow(std::string_view label) override { return window_ != nullptr && label == manifest_.window.label; }
  Result<bool> IsWindowVisible(std::string_view label) override {
    TRY(window(label));
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  Result<bool> IsWindowFocused(std::string_view label) override {
    TRY(window(label));
    return static_cast<bool>(gtk_widget_get_visible(window_) && gtk_window_is_active(GTK_WINDOW(window_)));
  }
  Result<void> ShowWindow(std::string_view label) override {
    TRY(window(label));
    gtk_widget_show(window_);
    return {};
  }
  Result<void> HideWindow(std::string_view label) override {
    TRY(window(label));
    gtk_widget_hide(window_);
    return {};
  }
  Result<void> UnminimizeWindow(std::string_view label) override {
    TRY(window(label));
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Result<void> FocusWindow(std::string_view label) override {
    TRY(window(label));
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  void Exit(int code) override;

  int Start(int argc, char** argv);

 private:
  Result<void> window(std::string_view label) {
    if (!HasWindow(label)) return Fail("no window " + std::string(label));
    return {};
  }
  bool ownPage() const {
    const char* uri = webkit_web_view_get_uri(view_);
    if (uri == nullptr) return false;
    std::string_view u(uri), origin(manifest::kOrigin);
    return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
  }
  void makeWebContext();
  void makeWindow();
  void deliver(const std::string& event, const std::string& payload);
  // Calls the page's function `name` with the texts as its arguments, under
  // their names, never as script text; nothing when the window shows no
  // page of ours.
  void callPage(std::string_view name, std::initializer_list<std::pair<const char*, const std::string*>> args);
  // Runs the script made by AnswerScript for the call in the page, which
  // settles the call; a script that fails answers the call with an error.
  void handOver(const PendingCall& call, std::string script);
  // Sends the envelope to our module in the page's web process, in a
  // sealed memory file that it reads into the page; kept here only until
  // the module replies. If the module has not got it (none was loaded, or
  // it failed before the page had it), the envelope takes the way it
  // takes without the module.
  void sendAnswer(const PendingCall& call, std::string envelope);
  // The way of an envelope of kHoldFrom bytes or more without the module.
  void answerLarge(const PendingCall& call, std::string envelope);
  void onMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  // The web process of window "main" has ended: the page is loaded again,
  // unless it has ended too often of late, when a message takes its place.
  void webProcessEnded(WebKitWebProcessTerminationReason reason);
  // --- services::Host
  void WriteClipboard(const std::string& text) override;
  void ReadClipboard(std::shared_ptr<framework::Reply> reply) override;
  void ExitSoon(int code, bool restart) override;
  void RestartInto(const std::string& program) override;
  void StopServe() override;
  gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void serveScheme(WebKitURISchemeRequest* request);
  void serveHeld(WebKitURISchemeRequest* request, std::string_view id);
  // The page shown is another from now on: what the last one was waiting
  // for is let go.
  void pageChanged() {
    ++page_;
    if (held_.KeepOnly(page_)) giveBackMemory();
  }
  void closeRequested();
  void runEvent(RunEvent e) {
    if (!hooks_.run_event) return;
    try {
      hooks_.run_event(*this, e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "[framework] run event handler failed: %s\n", ex.what());
    }
  }
  void windowEvent(WindowEvent e, bool* prevent) {
    if (!hooks_.window_event) return;
    try {
      hooks_.window_event(*this, manifest_.window.label, e, prevent);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "[framework] window event handler failed: %s\n", ex.what());
    }
  }

  const manifest::DesktopManifest& manifest_;
  Hooks hooks_;
  Options options_;
  const std::string token_;
  framework::StateStore store_;
  services::Services services_;

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;

  AppIndicator* indicator_ = nullptr;
  framework::TraySpec tray_;
  std::map<std::string, TrayEntry> entries_;

  // The document window "main" shows: one more at each page committed or web
  // process ended, so that a call's answer knows when its page has gone.
  uint64_t page_ = 0;
  // Large replies waiting for the page's fetch.
  HeldAnswers held_;
  // Our module lies beside the program and WebKit was pointed at it.
  bool extension_ = false;
  friend void answerCall(const PendingCall& call, std::string envelope);
  // The window's content: the view, or the message shown once its page is
  // no longer brought back.
  GtkWidget* stack_ = nullptr;
  GtkWidget* ended_message_ = nullptr;
  std::string start_uri_;
  // When the page was last brought back, the oldest first (monotonic µs).
  std::vector<gint64> reloads_;

  bool exiting_ = false;
  bool restart_ = false;
  bool page_loaded_ = false;
  std::string restart_program_;  // empty: this program's own path
  int exit_code_ = 0;
};

void GtkApp::StopServe() {
  if (hooks_.stop_serve) hooks_.stop_serve(*this);
}

void GtkApp::RestartInto(const std::string& program) {
  Post([this, program] {
    restart_program_ = program;
    restart_ = true;
    Exit(0);
  });
}

void GtkApp::ExitSoon(int code, bool restart) {
  restart_ = restart;
  Post([this, code] { Exit(code); });
}

void GtkApp::makeWebContext() {
  // WebKit's caches and storage live under our application-data folder.
  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = AppDataDir(); dir) {
    const std::string base = (std::filesystem::path(*dir) / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(), "base-cache-directory",
                                           (base + "/cache").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // A page like ours needs no memory cache of other documents.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(manifest::kScheme);
  webkit_web_context_register_uri_scheme(
      context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serveScheme(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  // Our module for the web process, from the folder beside the program that
  // holds it alone; it learns our origin, the one page it answers.
  const auto folder = std::filesystem::path(orvane::platform::ExecutablePath()).parent_path() / kExtensionFolder;
  std::error_code ec;
  if (std::filesystem::is_regular_file(folder / kExtensionFile, ec)) {
    webkit_web_context_set_web_extensions_directory(context_, folder.c_str());
    GVariant* origin = g_variant_ref_sink(g_variant_new_string(std::string(manifest::kOrigin).c_str()));
    webkit_web_context_set_web_extensions_initialization_user_data(context_, origin);
    g_variant_unref(origin);
    extension_ = true;
  }

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, std::string(manifest::kProgramName).c_str());
                       webkit_application_info_set_version(info, 0, 4, 7);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                                          return static_cast<GtkApp*>(app)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }
}

// Finishes the request with the bytes, which the response holds until
// WebKit has read them.
void respond(WebKitURISchemeRequest* request, GBytes* bytes, const char* media_type, bool no_store) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, media_type);
  if (no_store) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void notFound(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void GtkApp::serveScheme(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u(uri ? uri : ""), origin(manifest::kOrigin);
  if (!u.starts_with(origin) || !(u.size() == origin.size() || u[origin.size()] == '/' || u[origin.size()] == '?' ||
                                  u[origin.size()] == '#')) {
    notFound(request, "not a page of this program");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path ? raw_path : "";
  if (path.starts_with(kHeldAnswerPath)) {
    serveHeld(request, path.substr(kHeldAnswerPath.size()));
    return;
  }
  std::optional<pages::Served> served = manifest_.pages->Serve(path);
  if (!served) {
    notFound(request, "not a page of this program");
    return;
  }
  respond(request, g_bytes_new(served->body.data(), served->body.size()), served->media_type.c_str(), false);
}

// A held reply goes once, to the page it is held for in our own view, and
// is let go as soon as WebKit has read it.
void GtkApp::serveHeld(WebKitURISchemeRequest* request, std::string_view id) {
  std::optional<std::string> text;
  if (webkit_uri_scheme_request_get_web_view(request) == view_ && ownPage()) text = held_.Take(id, page_);
  if (!text) {
    notFound(request, "no such answer");
    return;
  }
  auto* owned = new std::string(std::move(*text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), +[](gpointer data) {
    delete static_cast<std::string*>(data);
    giveBackMemory();
  }, owned);
  respond(request, bytes, "application/json", true);
}

gboolean GtkApp::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  std::string_view origin(manifest::kOrigin);
  const bool ours = std::string_view(uri).starts_with(origin) &&
                    (uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
                     uri[origin.size()] == '#');
  const bool blank = uri == "about:blank" || uri == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (ours || blank)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else stays out of the window: an outside link that the user
  // followed opens in the user's browser, everything else is refused.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && manifest::IsOpenableAddress(uri)) {
    std::thread([uri] {
      if (auto r = orvane::platform::OpenURL(uri); !r)
        std::fprintf(stderr, "[framework] cannot open %s: %s\n", uri.c_str(), r.error().Message().c_str());
    }).detach();
  } else {
    std::fprintf(stderr, "[framework] navigation refused: %s\n", uri.c_str());
  }
  return TRUE;
}

void GtkApp::closeRequested() {
  bool prevent = false;
  windowEvent(WindowEvent::kCloseRequested, &prevent);
  if (!prevent) Exit(0);
}

void GtkApp::makeWindow() {
  const auto& w = manifest_.window;
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, std::string(kMessageHandler).c_str(),
                                                                         nullptr);
  g_signal_connect(content_, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<GtkApp*>(self)->onMessage(value, reply);
                     return TRUE;
                   }),
                   this);
  const std::string allow = std::string(manifest::kOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(PageScript(manifest::kOrigin, token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "enable-webgl", FALSE, "enable-page-cache", FALSE,
               "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures", FALSE,
               "enable-media", FALSE,
               "enable-webaudio", FALSE, "enable-dns-prefetching", FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
                     return static_cast<GtkApp*>(self)->decidePolicy(d, t);
                   }),
                   this);
  // A script's or a link's new window is never made.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* app = static_cast<GtkApp*>(self);
                     if (event == WEBKIT_LOAD_COMMITTED) app->pageChanged();
                     if (event != WEBKIT_LOAD_FINISHED || app->page_loaded_) return;
                     app->page_loaded_ = true;
                     if (app->hooks_.page_loaded) app->hooks_.page_loaded(*app);
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<GtkApp*>(self)->webProcessEnded(reason);
                   }),
                   this);
  // The page asking to close (window.close, a driver's close) is a close request.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<GtkApp*>(self)->closeRequested();
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorated);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), w.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), w.focus);
  GdkPixbuf* icon = DrawIcon(32);
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);
  // The tray menu's accelerators are shown with its entries; the window
  // does not take them.
  accel_ = gtk_accel_group_new();
  stack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack_), GTK_WIDGET(view_), "page");
  ended_message_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(ended_message_), TRUE);
  gtk_label_set_justify(GTK_LABEL(ended_message_), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(ended_message_), TRUE);
  gtk_widget_set_margin_start(ended_message_, 32);
  gtk_widget_set_margin_end(ended_message_, 32);
  gtk_stack_add_named(GTK_STACK(stack_), ended_message_, "ended");
  gtk_container_add(GTK_CONTAINER(window_), stack_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     bool prevent = false;
                     static_cast<GtkApp*>(self)->windowEvent(WindowEvent::kCloseRequested, &prevent);
                     if (!prevent) static_cast<GtkApp*>(self)->Exit(0);
                     return TRUE;  // the window goes only with the program
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<GtkApp*>(self);
                     app->windowEvent(WindowEvent::kFocused, nullptr);
                     app->deliver("window:focus", "null");
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<GtkApp*>(self);
                     app->windowEvent(WindowEvent::kBlurred, nullptr);
                     app->deliver("window:blur", "null");
                     return FALSE;
                   }),
                   this);

  // The page's document opens as the origin's root.
  start_uri_ = std::string(manifest::kOrigin) + "/" + (w.page == "index.html" ? std::string() : w.page);
  webkit_web_view_load_uri(view_, start_uri_.c_str());
  gtk_widget_show_all(window_);
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "page");
  if (!w.visible) gtk_widget_hide(window_);
}

void GtkApp::deliver(const std::string& event, const std::string& payload) {
  callPage(kDeliverFunction, {{"event", &event}, {"payload", &payload}});
}

void GtkApp::callPage(std::string_view name,
                      std::initializer_list<std::pair<const char*, const std::string*>> args) {
  if (view_ == nullptr || !ownPage()) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  std::string names;
  for (const auto& [key, text] : args) {
    g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(text->c_str()));
    names += (names.empty() ? "" : ", ") + std::string(key);
  }
  const std::string function = "window." + std::string(name);
  const std::string body = "if (typeof " + function + " === 'function') " + function + "(" + names + ");";
  // WebKit reads the arguments during the call and keeps no reference.
  GVariant* variant = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, variant, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
  g_variant_unref(variant);
}

void GtkApp::handOver(const PendingCall& call, std::string script) {
  if (view_ == nullptr || !ownPage()) return;
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingCall> asked(static_cast<PendingCall*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        if (error == nullptr) return;
        std::fprintf(stderr, "[framework] a large answer did not reach the page: %s\n", error->message);
        g_error_free(error);
        answerCall(*asked, ErrorEnvelope("the desktop's answer was lost"));
      },
      new PendingCall(call));
  // WebKit holds its own copy of the script from here on.
  script = std::string();
  giveBackMemory();
}

namespace {

// A sealed memory file holding the text followed by a NUL.
Result<int> answerFile(std::string_view text) {
  const int fd = memfd_create("orvane-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Fail(std::string("memfd_create: ") + g_strerror(errno));
  auto written = orvane::fsutil::WriteAll(fd, text, "the answer file");
  if (written) written = orvane::fsutil::WriteAll(fd, std::string_view("\0", 1), "the answer file");
  if (!written) {
    close(fd);
    return Fail(written.error().Message());
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int err = errno;
    close(fd);
    return Fail(std::string("sealing the answer file: ") + g_strerror(err));
  }
  return fd;
}

// The text of such a file back, without its NUL.
std::string readAnswerFile(int fd, size_t size) {
  std::string text(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, text.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    done += static_cast<size_t>(n);
  }
  return text;
}

struct SentAnswer {
  PendingCall call;
  int fd;
  size_t size;
};

}  // namespace

void GtkApp::sendAnswer(const PendingCall& call, std::string envelope) {
  auto file = answerFile(envelope);
  if (!file) {
    std::fprintf(stderr, "[framework] %s\n", file.error().Message().c_str());
    answerLarge(call, std::move(envelope));
    return;
  }
  const size_t size = envelope.size();
  envelope = std::string();
  giveBackMemory();
  GUnixFDList* fds = g_unix_fd_list_new();
  GError* error = nullptr;
  g_unix_fd_list_append(fds, *file, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "[framework] %s\n", error->message);
    g_error_free(error);
    g_object_unref(fds);
    std::string text = readAnswerFile(*file, size);
    close(*file);
    answerLarge(call, std::move(text));
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      std::string(kAnswerMessage).c_str(), g_variant_new("(st)", call.id.c_str(), static_cast<guint64>(size)), fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(
      view_, message, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SentAnswer> sent(static_cast<SentAnswer*>(data));
        GError* lost = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &lost);
        const char* failure = nullptr;
        if (reply != nullptr) {
          GVariant* params = webkit_user_message_get_parameters(reply);
          if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
            failure = g_variant_get_string(params, nullptr);
        } else if (!g_error_matches(lost, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)) {
          failure = lost != nullptr ? lost->message : "no reply";
        }
        const bool handed = reply != nullptr && failure == nullptr;
        if (!handed && g_app != nullptr && sent->call.page == g_app->page_) {
          if (failure != nullptr)
            std::fprintf(stderr, "[framework] a large answer did not reach the page through the module: %s\n", failure);
          std::string text = readAnswerFile(sent->fd, sent->size);
          close(sent->fd);
          sent->fd = -1;
          if (text.size() == sent->size)
            g_app->answerLarge(sent->call, std::move(text));
          else
            answerCall(sent->call, ErrorEnvelope("the desktop's answer was lost"));
        }
        if (sent->fd >= 0) close(sent->fd);
        if (reply != nullptr) g_object_unref(reply);
        if (lost != nullptr) g_error_free(lost);
      },
      new SentAnswer{call, *file, size});
}

void GtkApp::answerLarge(const PendingCall& call, std::string envelope) {
  if (ReadsAsJSON(envelope)) {
    handOver(call, AnswerScript(call.id, std::move(envelope)));
    return;
  }
  auto id = held_.Hold(std::move(envelope), call.page);
  if (!id) {
    answerCall(call, ErrorEnvelope("the desktop failed: " + id.error().Message()));
    return;
  }
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kHeldForSeconds,
      +[](gpointer held_id) -> gboolean {
        if (g_app != nullptr && g_app->held_.Drop(*static_cast<std::string*>(held_id))) giveBackMemory();
        return G_SOURCE_REMOVE;
      },
      new std::string(*id), +[](gpointer held_id) { delete static_cast<std::string*>(held_id); });
  const std::string held = HeldEnvelope(*id);
  callPage(kAnswerFunction, {{"id", &call.id}, {"answer", &held}});
}

void GtkApp::webProcessEnded(WebKitWebProcessTerminationReason reason) {
  pageChanged();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                         : "it was ended";
  if (exiting_) return;
  const gint64 now = g_get_monotonic_time();
  std::erase_if(reloads_, [now](gint64 at) { return now - at > kReloadSpan; });
  if (reloads_.size() < kMostReloads) {
    reloads_.push_back(now);
    std::fprintf(stderr, "[framework] the page's web process ended (%s): loading the page again\n", why);
    if (ownPage())
      webkit_web_view_reload(view_);
    else
      webkit_web_view_load_uri(view_, start_uri_.c_str());
    return;
  }
  std::fprintf(stderr, "[framework] the page's web process ended (%s) again: the page is not loaded again\n", why);
  const std::string text = std::string("The window's page stopped (") + why + "), for the " +
                           std::to_string(kMostReloads + 1) + "th time within " +
                           std::to_string(kReloadSpan / G_USEC_PER_SEC / 60) +
                           " minutes, so it is not started again.\nQuit Orvane from its tray menu and start it again.";
  gtk_label_set_text(GTK_LABEL(ended_message_), text.c_str());
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "ended");
}

void GtkApp::onMessage(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  // A message refused as it stands is answered here, through its own reply
  // and while WebKit holds it, with the refusal's text: the sender, which
  // may be a frame of another origin, gets it back, and nothing else does.
  const auto refuse = [raw_reply](const std::string& text) {
    webkit_script_message_reply_return_error_message(raw_reply, text.c_str());
  };
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    refuse("invalid call: expected {command, args}");
    return;
  }
  const std::string command = message["command"].get<std::string>();
  // Only our page, in which alone the script with this run's token runs,
  // may call anything, the application's own commands included.
  const bool own = ownPage() && message.contains("token") && message["token"] == token_;
  const bool service = command.find(':') != std::string::npos;
  if (!own) {
    auto allowed = manifest_.capability.Check(manifest_.window.label, false, command);
    refuse(service && !allowed ? allowed.error().Message()
                               : "command " + command + " not allowed: the page is not the program's own");
    return;
  }
  if (!message.contains("id") || !message["id"].is_string() || !IsCallId(message["id"].get<std::string>())) {
    refuse("invalid call: expected {id, command, args}");
    return;
  }
  auto reply = std::make_shared<PageReply>(PendingCall{message["id"].get<std::string>(), page_});
  try {
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (service) {
      if (auto allowed = manifest_.capability.Check(manifest_.window.label, own, command); !allowed) {
        reply->Reject(allowed.error().Message());
        return;
      }
      services_.Call(command, args, reply);
      return;
    }
    if (!hooks_.command || !hooks_.command(command, std::move(args), reply))
      reply->Reject("command " + command + " not found");
  } catch (const std::exception& e) {
    reply->Reject(std::string("the desktop failed: ") + e.what());
  }
}

void GtkApp::WriteClipboard(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
}

void GtkApp::ReadClipboard(std::shared_ptr<framework::Reply> reply) {
  auto* held = new std::shared_ptr<framework::Reply>(std::move(reply));
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                             [](GtkClipboard*, const gchar* t, gpointer data) {
                               auto* r = static_cast<std::shared_ptr<framework::Reply>*>(data);
                               (*r)->Resolve(t ? nlohmann::json(std::string(t)).dump(
                                                     -1, ' ', false, nlohmann::json::error_handler_t::replace)
                                               : "null");
                               delete r;
                             },
                             held);
}

Result<void> GtkApp::CreateTray(framework::TraySpec spec) {
  if (indicator_ != nullptr) return Fail("the tray exists already");
  // The indicator takes its picture from a file: the drawn mark, written
  // under the user's runtime folder.
  const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / manifest_.identifier;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  GdkPixbuf* icon = DrawIcon(44);
  GError* error = nullptr;
  const std::string icon_file = (dir / "tray-icon.png").string();
  const bool saved = gdk_pixbuf_save(icon, icon_file.c_str(), "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string why = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return Fail("tray icon: " + why);
  }

  tray_ = std::move(spec);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
  for (const auto& e : tray_.menu) {
    if (e.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(menuLabel(e.text).c_str());
    gtk_widget_set_sensitive(item, e.enabled);
    guint key = 0;
    GdkModifierType mods{};
    if (parseAccelerator(e.accelerator, &key, &mods))
      gtk_widget_add_accelerator(item, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
    auto* id = new std::string(e.id);
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                            if (g_app == nullptr || !g_app->tray_.on_menu) return;
                            try {
                              g_app->tray_.on_menu(*static_cast<std::string*>(data));
                            } catch (const std::exception& ex) {
                              std::fprintf(stderr, "[framework] tray handler failed: %s\n", ex.what());
                            }
                          }),
                          id, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                          GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    entries_[e.id] = TrayEntry{item};
  }
  gtk_widget_show_all(menu);

  indicator_ = app_indicator_new_with_path(manifest_.identifier.c_str(), "tray-icon",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  app_indicator_set_title(indicator_, tray_.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void GtkApp::Exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  runEvent(RunEvent::kExitRequested);
  runEvent(RunEvent::kExit);
  gtk_main_quit();
}

int GtkApp::Start(int argc, char** argv) {
  PrepareEnvironment();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "orvane-desktop: cannot open a display: it needs a graphical session (DISPLAY or "
                 "WAYLAND_DISPLAY)\n");
    return 2;
  }
  // SIGTERM, SIGHUP and SIGINT end the program as Quit does.
  for (int sig : {SIGTERM, SIGHUP, SIGINT})
    g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
      static_cast<GtkApp*>(self)->Exit(0);
      return G_SOURCE_CONTINUE;
    }, this);

  makeWebContext();
  makeWindow();

  // Ready: setup runs on the loop, once the window exists.
  g_idle_add(+[](gpointer self) -> gboolean {
    auto* app = static_cast<GtkApp*>(self);
    orvane::errors::Result<void> setup{};
    try {
      if (app->hooks_.setup) setup = app->hooks_.setup(*app);
    } catch (const std::exception& e) {
      setup = orvane::errors::Fail(e.what());
    }
    if (!setup) {
      std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().Message().c_str());
      app->exit_code_ = 1;
      app->exiting_ = true;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    app->runEvent(RunEvent::kReady);
    return G_SOURCE_REMOVE;
  }, this);

  gtk_main();

  // The framework's own clean-up; no update's download is left half written.
  services_.Stop();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (restart_) {
    std::string self = restart_program_.empty() ? orvane::platform::ExecutablePath() : restart_program_;
    execv(self.c_str(), argv);
    std::fprintf(stderr, "orvane-desktop: restart failed: %s\n", g_strerror(errno));
    return 1;
  }
  return exit_code_;
}

void answerCall(const PendingCall& call, std::string envelope) {
  if (g_app == nullptr || call.page != g_app->page_) return;
  if (envelope.size() >= kHoldFrom && g_app->extension_ && g_app->view_ != nullptr && g_app->ownPage()) {
    g_app->sendAnswer(call, std::move(envelope));
    return;
  }
  if (envelope.size() >= kHoldFrom) {
    g_app->answerLarge(call, std::move(envelope));
    return;
  }
  g_app->callPage(kAnswerFunction, {{"id", &call.id}, {"answer", &envelope}});
}

}  // namespace

void Post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(fn)), deletePosted);
}

void PrepareEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    // This process's own script engine reads its options from the
    // environment once, here, before what follows is set for WebKit's
    // processes alone.
    gboolean ignored = FALSE;
    jsc_options_get_boolean("useJIT", &ignored);
    // What WebKit's processes read as they start; a value set by the user
    // is kept.
    // - The web process paints the page's tiles on the CPU. Painting them
    //   with GL keeps a GPU painting context and its caches in the web
    //   process: for our page about 30 MiB more, with no faster start.
    //   Compositing stays accelerated, which WebDriver's screenshots need.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    // - The page's script engine runs in its mode for small memories and
    //   without its optimizing compilers; its first compiler stays on,
    //   which is fast enough for our page (40 audits of a large scan take
    //   no longer). Each audit the page takes in a scan of up to a few MB
    //   and lets the last one go; in the engine's usual mode its heaps are
    //   some 8 MiB larger from the first audits on, and the optimizing
    //   compilers, as they take up the code that reads each scan, add some
    //   6 MiB more over the first 40 audits.
    setenv("JSC_forceMiniVMMode", "true", 0);
    setenv("JSC_useDFGJIT", "false", 0);
  });
}

void Run(const manifest::DesktopManifest& manifest, Hooks hooks, Options options, int argc, char** argv) {
  // A peer that goes away mid-write is no reason to end; children get the
  // default back when they start.
  std::signal(SIGPIPE, SIG_IGN);
  // A large block (a quillet answer and the copies made of it) is mapped on
  // its own and unmapped when freed. glibc otherwise raises this bound as
  // such blocks are freed, and the next ones then come from the heap of the
  // worker thread that reads quillet's output, which keeps what it held.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHoldFrom));
  GtkApp app(manifest, std::move(hooks), options);
  g_app = &app;
  int code = app.Start(argc, argv);
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace desktop::gtk
