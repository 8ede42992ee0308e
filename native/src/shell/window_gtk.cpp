// The GTK window with its WebKit web view: the pages' scheme, the page API's
// message channel, the navigation, menu and download policy and the event
// loop.

#include "shell/shell.hpp"

#include "http/extract.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/context_menu_gtk.hpp"
#include "shell/plugins/http.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/plugin.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/policy.hpp"
#include "shell/rendering_gtk.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#endif
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace velk::shell {

namespace {

constexpr std::string_view kTarget = "velk_app::shell";
constexpr std::size_t kContextStack = 8388608;  // 8 MiB

[[noreturn]] void fatal(const std::string& message, int status = 101) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(status);
}

// The context is built on a thread of its own with a large stack.
struct ContextJob {
  std::optional<AppContext> ctx;
  std::string error;
};

void* build_context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->ctx = build_app_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

AppContext build_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal(fmt::format("unable to create thread with 8MiB stack: {} (os error {})", std::strerror(rc), rc));
  pthread_join(thread, nullptr);
  if (!job.ctx)
    fatal("The generated application context failed during its creation: " + job.error);
  return std::move(*job.ctx);
}

// Unreferences on the main thread, wherever the last holder lets go.
void unref_on_main(gpointer object) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer o) -> gboolean {
        g_object_unref(o);
        return G_SOURCE_REMOVE;
      },
      object, nullptr);
}

// One page call's way back; answered at most once.
// The answer is made in the message's own script context: a context of our
// own in this process would start a second remote inspector and leave the
// automation connection unserved.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    unref_on_main(js);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer r) -> gboolean {
          webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(r));
          return G_SOURCE_REMOVE;
        },
        reply, nullptr);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> answered{false};
};

struct Shell {
  AppContext ctx;
  ShellHooks hooks;
  bool automation = false;
  PluginRegistry plugins;
  std::unique_ptr<HttpPlugin> http;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Updater> updater;
  std::vector<std::string> argv;
  // Read at start: once replaced, /proc/self/exe names the deleted file.
  std::filesystem::path executable;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  OwnLoads own_loads;
  RenderingChoice rendering;
  WebProcessEnds ends;
  guint pending_load = 0;  // a load after the web process ended
};

struct Delivery {
  Shell* shell;
  std::shared_ptr<PendingReply> pending;
  bool ok;
  // Ordered: a command's record reaches the page with its keys as written.
  nlohmann::ordered_json value;
};

gboolean deliver(gpointer p) {
  auto* d = static_cast<Delivery*>(p);
  if (d->pending->answered.exchange(true)) return G_SOURCE_REMOVE;
  nlohmann::ordered_json answer = {{"ok", d->ok}, {d->ok ? "value" : "error", std::move(d->value)}};
  std::string text = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(d->pending->js, text.c_str());
  webkit_script_message_reply_return_value(d->pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

Reply make_reply(Shell* shell, std::shared_ptr<PendingReply> pending) {
  return [shell, pending = std::move(pending)](bool ok, nlohmann::ordered_json value) {
    auto* d = new Delivery{shell, pending, ok, std::move(value)};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, d,
                               [](gpointer p) { delete static_cast<Delivery*>(p); });
  };
}

void dispatch(Shell* shell, const std::string& name, nlohmann::json args, const Reply& answer) {
  Invocation inv = route_invocation(shell->ctx, name);
  if (inv.plugin_call) {
    if (inv.refusal) return answer(false, *inv.refusal);
    const PluginOp* op = shell->plugins.find(inv.plugin, inv.operation);
    if (!op) return answer(false, not_allowed_text(name));
    try {
      (*op)(std::move(args), answer);
    } catch (const std::exception& e) {
      answer(false, e.what());
    }
    return;
  }
  bool handled = false;
  try {
    handled = shell->hooks.invoke && shell->hooks.invoke(name, std::move(args), answer);
  } catch (const std::exception& e) {
    log::error(kTarget, "Command {} failed to start: {}", name, e.what());
    return answer(false, e.what());
  }
  if (!handled) answer(false, not_found_text(name));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  Reply answer = make_reply(shell, std::make_shared<PendingReply>(reply, jsc_value_get_context(value)));
  const char* uri = webkit_web_view_get_uri(shell->view);
  if (!uri || !is_own_origin(uri)) {
    log::warn(kTarget, "Ignoring a page message from {}", uri ? uri : "(none)");
    answer(false, "messages are accepted from the application's own pages only");
    return TRUE;
  }
  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    // The page is ours, but what it passes on (pasted values) is not.
    auto parsed = http::parse_json(text);
    g_free(text);
    if (parsed.value) message = std::move(*parsed.value);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(false, "invalid page message");
    return TRUE;
  }
  auto name = message["cmd"].get<std::string>();
  nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json();
  dispatch(shell, name, std::move(args), answer);
  return TRUE;
}

void finish_error(WebKitURISchemeRequest* request, const char* text) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_own_origin(uri)) return finish_error(request, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(shell->ctx, path ? path : "/");
  if (!served) {
    log::error(kTarget, "Asset {} could not be served", path ? path : "/");
    return finish_error(request, "asset could not be served");
  }
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (!served->csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void open_external(Shell* shell, const char* uri) {
  if (auto err = shell->opener->open(uri)) log::warn(kTarget, "Not opened: {}", *err);
}

std::string start_page() { return std::string(kOrigin) + "/"; }

void load_start_page(Shell* shell) {
  std::string start = start_page();
  shell->own_loads.expect(start);
  webkit_web_view_load_uri(shell->view, start.c_str());
}

// Shown when the web process keeps ending. No script: the button submits
// its form to our origin, which the navigation policy takes as the user's
// request for the page.
constexpr const char* kStoppedPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>VELK</title>
<style>
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; background: #1e1e1e; color: #cccccc;
  font: 14px system-ui, -apple-system, "Segoe UI", sans-serif; text-align: center; }
main { max-width: 360px; padding: 24px; }
h1 { font-size: 18px; font-weight: 600; color: #e8e8e8; margin: 0 0 12px; }
p { margin: 0 0 20px; line-height: 1.5; }
button { font: inherit; color: #fff; background: #0e639c; border: 0; border-radius: 4px; padding: 8px 18px; cursor: pointer; }
button:hover { background: #1177bb; }
</style></head>
<body><main>
<h1 id="stopped">The page stopped</h1>
<p>It ended again and again, so the window stopped loading it. Paired applications keep working.</p>
<form action="velk://localhost/" method="get"><button type="submit" id="reload-page">Load the page again</button></form>
</main></body></html>
)";
constexpr const char* kStoppedUri = "about:blank";

bool is_stopped_page(const char* uri) { return uri && std::strcmp(uri, kStoppedUri) == 0; }

void show_stopped_page(Shell* shell) {
  shell->own_loads.expect(kStoppedUri);
  webkit_web_view_load_html(shell->view, kStoppedPage, nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) uri = "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (is_external_link(uri)) open_external(shell, uri);
    else log::debug(kTarget, "New window refused: {}", uri);
    return TRUE;
  }
  // A load the driver asks for shows as the active address, with a load
  // under way, before it is decided; one the page starts does not.
  const char* active = webkit_web_view_get_uri(shell->view);
  if (shell->ends.stopped() && is_stopped_page(active) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
      is_own_origin(uri)) {
    webkit_policy_decision_ignore(decision);
    log::info(kTarget, "Loading the start page again, as asked");
    shell->ends.resume();
    load_start_page(shell);
    return TRUE;
  }
  NavigationRequest request{
      .uri = uri,
      .link_click = webkit_navigation_action_get_navigation_type(action) ==
                    WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
      .driver_load = shell->automation && webkit_web_view_is_loading(shell->view) && active &&
                     std::strcmp(active, uri) == 0,
  };
  switch (decide_navigation(request, shell->own_loads)) {
    case Navigation::Allow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::Open:
      webkit_policy_decision_ignore(decision);
      open_external(shell, uri);
      break;
    case Navigation::Refuse:
      webkit_policy_decision_ignore(decision);
      log::debug(kTarget, "Navigation refused: {}", uri);
      break;
  }
  return TRUE;
}

// window.open asks for a new view directly: hand the address on, make none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_external_link(uri)) open_external(shell, uri);
  else log::debug(kTarget, "New window refused: {}", uri ? uri : "");
  return nullptr;
}

// Only entries that act on text are offered; none at all: no menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return trim_context_menu(menu) ? FALSE : TRUE;
}

// The window starts no downloads of its own (files are saved by the
// desktop's commands), so any the web view begins is refused.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
  log::info(kTarget, "Download refused");
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  log::debug(kTarget, "Download refused: {}", uri ? uri : "");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED)
    log::debug(kTarget, "Page loaded: {}", webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
}

std::string ending_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it ran out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended by the window";
  }
  return fmt::format("reason {}", static_cast<int>(reason));
}

// What the view showed is gone with its process; the proxy and what the
// page stored are not. The start page comes back as after a reload.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::string why = ending_text(reason);
  bool was_stopped = shell->ends.stopped();
  if (shell->pending_load) return TRUE;
  auto next = shell->ends.ended(WebProcessEnds::Clock::now());
  guint delay_ms = 0;
  if (next == WebProcessEnds::Next::Reload) {
    log::warn(kTarget, "The web process ended ({}); loading the start page again", why);
  } else if (!was_stopped) {
    log::error(kTarget, "The web process ended ({}) after {} reloads within a minute; showing the stopped page",
               why, WebProcessEnds::kReloads);
  } else {
    // Its own process ended: shown again, but not in a tight loop.
    log::warn(kTarget, "The web process ended ({}); showing the stopped page again", why);
    delay_ms = 1000;
  }
  shell->pending_load = g_timeout_add(delay_ms, [](gpointer p) -> gboolean {
    auto* s = static_cast<Shell*>(p);
    s->pending_load = 0;
    if (s->ends.stopped()) show_stopped_page(s);
    else load_start_page(s);
    return G_SOURCE_REMOVE;
  }, shell);
  return TRUE;
}

std::optional<std::string> create_main_window(Shell* shell);

// The driver may ask before the loop's first idle turn has made the window.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (auto err = create_main_window(shell)) fatal("Failed to setup app: " + *err, 1);
  return shell->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velk");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void add_user_script(WebKitUserContentManager* content, const std::string& source) {
  const gchar* allow[] = {"velk://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void build_web_context(Shell* shell) {
  std::string base = std::string(g_get_user_data_dir()) + "/" + shell->ctx.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", (base + "/cache").c_str(),
      nullptr);
  shell->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitWebContext* wc = shell->web_context;
  webkit_web_context_register_uri_scheme(wc, std::string(kScheme).c_str(), on_scheme_request, shell,
                                         nullptr);
  g_signal_connect(wc, "download-started", G_CALLBACK(on_download_started), shell);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(wc);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (shell->automation) {
    webkit_web_context_set_automation_allowed(wc, TRUE);
    g_signal_connect(wc, "automation-started", G_CALLBACK(on_automation_started), shell);
  }

  shell->content = webkit_user_content_manager_new();
  add_user_script(shell->content, shell->ctx.page_api_script);
  add_user_script(shell->content, shell->ctx.link_click_script);
  g_signal_connect(shell->content, "script-message-with-reply-received::velk",
                   G_CALLBACK(on_message), shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell->content, "velk",
                                                                         nullptr);
}

std::optional<std::string> create_main_window(Shell* shell) {
  if (shell->window) return std::nullopt;
  const WindowConfig& cfg = shell->ctx.main_window;
  WebKitSettings* settings = webkit_settings_new();
  // window.open reaches the new-window policy, which hands it to the opener.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (shell->rendering.disable_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell->web_context, "user-content-manager",
      shell->content, "settings", settings, "is-controlled-by-automation",
      shell->automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (!view) return "the web view could not be created";
  shell->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), shell);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), shell);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return "the window could not be created";
  shell->window = window;
  gtk_widget_set_name(window, cfg.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Also as the child's request, which holds without a window manager.
  gtk_widget_set_size_request(view, cfg.min_width, cfg.min_height);
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
  if (cfg.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  const RgbaIcon& icon = shell->ctx.window_icon;
  if (icon.width > 0) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 icon.width, icon.height, icon.width * 4,
                                                 nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  load_start_page(shell);
  gtk_widget_show_all(window);
  return std::nullopt;
}

// Starts the installed program in place of this one, with the same arguments;
// nothing of this process's open files goes along.
void restart(Shell* shell) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, [](gpointer data) -> gboolean {
    auto* s = static_cast<Shell*>(data);
    const auto& exe = s->executable;
    std::vector<char*> args;
    for (auto& a : s->argv) args.push_back(a.data());
    args.push_back(nullptr);
#ifdef __linux__
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    log::flush();  // the loops' waiting lines would die with this image
    platform::ChildEnvironment env;
    execve(exe.c_str(), args.data(), env.envp());
    log::error(kTarget, "Restart failed: {}", std::strerror(errno));
    return G_SOURCE_REMOVE;
  }, shell, nullptr);
}

gboolean on_loop_ready(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (auto err = create_main_window(shell)) fatal("Failed to setup app: " + *err, 1);
  if (shell->hooks.setup) shell->hooks.setup();
  return G_SOURCE_REMOVE;
}

}  // namespace

int run_shell(int argc, char** argv, ShellHooks hooks) {
  // Lives as long as the process: running tasks may still reach the plug-ins.
  auto* shell = new Shell();
  shell->hooks = std::move(hooks);
  for (int i = 0; i < argc; ++i) shell->argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) shell->automation = true;

  shell->ctx = build_context_on_own_thread();

  const PluginPermission* http_perm = find_permission(shell->ctx, "http");
  shell->http = std::make_unique<HttpPlugin>(http_perm ? http_perm->scope : std::vector<std::string>{});
  shell->http->register_into(shell->plugins);

  const PluginPermission* opener_perm = find_permission(shell->ctx, "shell");
  shell->opener = std::make_unique<Opener>(
      opener_perm && !opener_perm->scope.empty() ? opener_perm->scope.front() : std::string("^$"));
  shell->opener->register_into(shell->plugins);

  shell->executable = current_executable();
  const UpdaterConfig& updates = shell->ctx.updater;
  shell->updater = std::make_unique<Updater>(UpdaterOptions{
      .endpoints = updates.endpoints,
      .pubkey = updates.pubkey,
      .current_version = shell->ctx.version_text,
      .executable = shell->executable,
      .restart = [shell] { restart(shell); },
  });
  shell->updater->register_into(shell->plugins);

  if (!gtk_init_check(&argc, &argv))
    fatal("error while running velk application: cannot open the display");
  shell->rendering = choose_window_rendering();
  build_web_context(shell);

  g_idle_add(on_loop_ready, shell);
  gtk_main();
  return 0;
}

}  // namespace velk::shell
