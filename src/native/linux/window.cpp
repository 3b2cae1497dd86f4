// The application window: a GTK window with a menu bar, the session bar and one WebKit web view
// for the dashboard plus one per open session. Closing the window only hides it; the tunnels keep
// running and the tray item brings it back. Quitting ends the loop, and `window` returns so that
// the logic can stop every tunnel.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "native/boundary.h"
#include "native/linux/desktop.hpp"
#include "native/linux/shell.hpp"

namespace wl::desktop {
namespace {

// Points at the Shell on the stack of `window`. Callbacks test it for null because toolkit signals
// can still arrive during teardown. It is a plain pointer, so only the main thread may read it;
// other threads use post() and g_running.
Shell* g_shell = nullptr;
std::atomic<bool> g_running{false};
std::mutex g_openerMutex;
std::function<void(const std::string&)> g_opener;

// The dialogs are shown without a nested loop, so the function that opens one returns at once and
// the answer comes later in a "response" handler. Modal here only blocks input to the other
// windows.
constexpr auto kModal = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
constexpr int kDefaultWidth = 960, kDefaultHeight = 720;
constexpr int kMinWidth = 680, kMinHeight = 540;
// Injected into session views before the page's own scripts run, so that a page can already test
// for it while loading.
constexpr const char* kNativeFlagScript = "window.wayloftNative=true;";
// Needs the session page to define showSidebar and an element with the id peopleTab. reviewHands
// runs it without a callback, so a script error goes unreported.
constexpr const char* kReviewHandsScript = "showSidebar(false);document.getElementById('peopleTab').focus();";

// Kept apart from the page's own styles: the bar is ours, the web views draw the rest.
constexpr const char* kCSS =
    ".loft-bar { background: @theme_bg_color; border-bottom: 1px solid alpha(currentColor, 0.15); }\n"
    ".loft-bar label { font-weight: 600; }\n"
    ".loft-hands { background-image: none; background-color: #f0820f; color: #ffffff; border-color: #c96a06;"
    " font-weight: 600; }\n"
    ".loft-hands:hover { background-color: #f5952f; }\n";

void openExternally(GtkWindow* parent, const std::string& url) {
  {
    // The opener is called with the mutex held, so it must not call setExternalOpener, which takes
    // the same non-recursive lock. While one is set, the desktop's own handler is not asked.
    std::lock_guard lock(g_openerMutex);
    if (g_opener) {
      g_opener(url);
      return;
    }
  }
  GError* err = nullptr;
  if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &err)) g_clear_error(&err);
}

// Gives decideNavigation the URL a view is measured against: the local URL for the dashboard, the
// room's own URL for a session view. A view that is neither gets none, and then no page may load
// in it and only a blob may be downloaded.
std::optional<std::string> homeOf(Shell& s, WebKitWebView* view) {
  if (view == s.dashboard) return s.localURL;
  for (auto& [room, v] : s.sessions)
    if (v == view) return s.sessionURLs[room];
  return std::nullopt;
}

std::optional<std::string> roomOf(Shell& s, WebKitWebView* view) {
  for (auto& [room, v] : s.sessions)
    if (v == view) return room;
  return std::nullopt;
}

// Applies layoutBar's result to the widgets. Call it after a change to currentSession, sessions or
// handRooms, since it sets which view and which parts of the bar are visible.
void layout(Shell& s) {
  int w = gtk_widget_get_allocated_width(s.views);
  // Bar and views are measured together, so the height stays the same when the bar appears: views
  // 600 high without the bar shrink to 558 with it, and both cases give 600.
  int h = gtk_widget_get_allocated_height(s.views) + (gtk_widget_get_visible(s.bar) ? kBarHeight : 0);
  // GTK reports a width of 1 for a widget that has no allocation yet, as on the first call from
  // build; the window's size stands in until then.
  if (w <= 1) gtk_window_get_size(GTK_WINDOW(s.window), &w, &h);
  BarLayout l = layoutBar(w, h, s.currentSession, s.handRooms);
  s.handRoom = l.handRoom;
  gtk_widget_set_visible(s.bar, l.barVisible);
  gtk_widget_set_visible(s.handButton, !l.handButtonHidden);
  gtk_button_set_label(GTK_BUTTON(s.handButton), l.handTitle.c_str());
  // With the dashboard on screen the bar only carries the raised hands: a "Dashboard" button
  // there would lead where the user already is.
  gtk_widget_set_visible(s.backButton, s.currentSession.has_value());
  gtk_widget_set_tooltip_text(s.handButton, l.handTitle.c_str());
  // At a content width of 292 or less layoutBar yields a width of 0 or below; the button then
  // keeps its earlier size and place.
  if (l.handButton.width > 0) {
    gtk_widget_set_size_request(s.handButton, l.handButton.width, l.handButton.height);
    gtk_fixed_move(GTK_FIXED(s.bar), s.handButton, l.handButton.x, l.handButton.y);
  }
  gtk_widget_set_visible(s.sessionLabel, !l.labelHidden);
  gtk_widget_set_visible(GTK_WIDGET(s.dashboard), !l.dashboardHidden);
  for (auto& [room, view] : s.sessions) gtk_widget_set_visible(GTK_WIDGET(view), s.currentSession == room);
  // The "size-allocate" handler compares against these and asks for a new layout only when the
  // size differs, which ends the cycle that layout's own changes would otherwise start.
  s.laidOutWidth = w;
  s.laidOutHeight = h;
}

void present(Shell& s) {
  gtk_widget_show(s.window);
  gtk_window_present(GTK_WINDOW(s.window));
}

// --- Web view callbacks ----------------------------------------------------------------------

gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
  // Returning TRUE tells WebKit that the decision was made here, FALSE leaves it to WebKit's
  // default. Without a shell there is no home URL to judge by, so the request is refused.
  Shell* s = g_shell;
  if (s == nullptr) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Content the view cannot show becomes a download, under the same origin rule as links.
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(r)) return FALSE;
    // With wantsDownload set, a same-origin URL yields download and never allow. A response that
    // fails the rule is dropped here and not handed to the browser.
    NavigationRequest req{webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r)),
                          homeOf(*s, view), view == s->dashboard, true, false};
    if (decideNavigation(req).policy == Navigation::download) webkit_policy_decision_download(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  NavigationRequest req{webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), homeOf(*s, view),
                        view == s->dashboard, false,
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED};
  // WebKitGTK does not say whether a link carries the download attribute. A blob: URL never
  // loads inside a view, so a navigation to one is the download a page saves its data with.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && req.url.rfind("blob:", 0) == 0) {
    // For a blob URL that parses, the rule answers download whichever view asks. Otherwise the
    // flag is cleared again, so that the general rule below judges a plain navigation.
    req.wantsDownload = true;
    if (decideNavigation(req).policy == Navigation::download) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    req.wantsDownload = false;
  }
  // A page that opens a new window never gets one inside the application.
  NavigationDecision d = decideNavigation(req);
  // A new-window request for the view's own page also gets allow from the rule, so the type is
  // tested too and only a navigation inside the view goes through.
  if (d.policy == Navigation::allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // target=_blank: the page's own origin is still not opened in a second window; an https link
    // goes to the browser as a plain click would.
    req.linkActivated = true;
    // Asked again because a window opened by script carries no click. A foreign https URL without
    // credentials now sets openExternally; the page's own http URL returns allow with
    // openExternally false, so nothing opens.
    d = decideNavigation(req);
  }
  if (d.openExternally) openExternally(GTK_WINDOW(s->window), req.url);
  return TRUE;
}

struct ConfirmContext {
  WebKitScriptDialog* dialog;
};

// Takes over confirm() only; FALSE leaves alert, prompt and the other kinds to WebKit. The page's
// script stays blocked until the response handler closes the dialog, although this function
// returns at once.
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  Shell* s = g_shell;
  if (s == nullptr || webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(s->window), kModal,
                                        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "Wayloft");
  // The page's text is passed as an argument, so percent signs in it are not read as format
  // directives.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", webkit_script_dialog_get_message(dialog));
  gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", 0);
  gtk_dialog_add_button(GTK_DIALOG(d), "Continue", 1);
  // Return answers "Cancel": confirming a destructive step takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 0));
  // The answer comes after this handler has returned, so the script dialog is kept alive by a
  // reference. The response handler sets the result, closes it and drops that reference, in this
  // order.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                     auto* sd = static_cast<WebKitScriptDialog*>(data);
                     // Only 1, "Continue", confirms. Closing the dialog with Escape gives a
                     // negative GTK response and so counts as "Cancel".
                     webkit_script_dialog_confirm_set_confirmed(sd, response == 1);
                     webkit_script_dialog_close(sd);
                     webkit_script_dialog_unref(sd);
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   dialog);
  gtk_widget_show_all(d);
  return TRUE;
}

// Denies at once, or asks the user and returns with the request still open. The dashboard is not
// among the sessions, so roomOf finds no room for it, sessionURL stays empty and
// mayAskForMicrophone refuses.
gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  Shell* s = g_shell;
  if (s == nullptr || !WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  std::optional<std::string> sessionURL;
  if (auto room = roomOf(*s, view)) sessionURL = s->sessionURLs[*room];
  const char* uri = webkit_web_view_get_uri(view);
  // Permission requests come from the view's page; WebKitGTK sends none for subframes of
  // another origin, so the page's own URI stands for the asking frame.
  bool ask = mayAskForMicrophone(sessionURL, uri == nullptr ? "" : uri, true,
                                 webkit_user_media_permission_is_for_audio_device(media) != 0,
                                 webkit_user_media_permission_is_for_video_device(media) != 0 ||
                                     webkit_user_media_permission_is_for_display_device(media) != 0);
  // A request that includes a camera or a display is refused as a whole, even when it also asks
  // for audio.
  if (!ask) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(s->window), kModal,
                                        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                        "Allow the session to use your microphone?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d),
                                           "Admitted guests will hear you while the microphone is on.");
  gtk_dialog_add_button(GTK_DIALOG(d), "Don\u2019t Allow", 0);
  gtk_dialog_add_button(GTK_DIALOG(d), "Allow", 1);
  gtk_dialog_set_default_response(GTK_DIALOG(d), 1);
  // Keeps the request alive until the user answers. The response handler drops the reference after
  // allowing on 1 or denying on anything else, which includes closing the dialog.
  g_object_ref(request);
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                     auto* r = static_cast<WebKitPermissionRequest*>(data);
                     if (response == 1) webkit_permission_request_allow(r);
                     else webkit_permission_request_deny(r);
                     g_object_unref(r);
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   request);
  gtk_widget_show_all(d);
  return TRUE;
}

// Downloads: every one passes the same origin rule (a blob, or the view's own origin), then the
// user picks where it goes; a cancelled dialog cancels the download.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  Shell* s = g_shell;
  if (s == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Save File", GTK_WINDOW(s->window),
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  // It opens in the user's Downloads folder (or the home folder), never in whatever folder the
  // process happened to start in.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  gtk_file_chooser_set_current_folder(
      GTK_FILE_CHOOSER(chooser),
      downloads != nullptr && g_file_test(downloads, G_FILE_TEST_IS_DIR) ? downloads : g_get_home_dir());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested != nullptr ? suggested : "download");
  // The download has to outlive this handler while the chooser is open; the response handler drops
  // the reference on both of its paths.
  g_object_ref(download);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, int response, gpointer data) {
                     auto* dl = static_cast<WebKitDownload*>(data);
                     char* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(self))
                                                                 : nullptr;
                     if (uri != nullptr) {
                       webkit_download_set_allow_overwrite(dl, TRUE);  // the dialog asked already
                       webkit_download_set_destination(dl, uri);
                       g_free(uri);
                     } else {
                       webkit_download_cancel(dl);
                     }
                     g_object_unref(dl);
                     g_object_unref(self);
                   }),
                   download);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

// Session views share the dashboard's web context, so this one handler sees their downloads as
// well. The rule is applied again because a download can start without passing through
// onDecidePolicy, for instance from the context menu. One that belongs to no view is cancelled.
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  Shell* s = g_shell;
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  bool ok = s != nullptr && view != nullptr && uri != nullptr &&
            decideNavigation({uri, homeOf(*s, view), view == s->dashboard, true, false}).policy ==
                Navigation::download;
  if (!ok) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
}

// WAYLOFT_SNAPSHOT: a PNG of each view 3 seconds after every finished load, for automation.
void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The variable names a single path, so a later snapshot of any view replaces the earlier one.
  const char* path = std::getenv("WAYLOFT_SNAPSHOT");
  if (path == nullptr || *path == '\0') return;
  // The reference carries the view across the timer and the asynchronous snapshot, even if its
  // session closes meanwhile; the completion callback drops it.
  g_object_ref(view);
  g_timeout_add_seconds(3, +[](gpointer data) -> gboolean {
    auto* v = static_cast<WebKitWebView*>(data);
    webkit_web_view_get_snapshot(v, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 +[](GObject* src, GAsyncResult* res, gpointer) {
                                   cairo_surface_t* img = webkit_web_view_get_snapshot_finish(
                                       WEBKIT_WEB_VIEW(src), res, nullptr);
                                   const char* target = std::getenv("WAYLOFT_SNAPSHOT");
                                   if (img != nullptr && target != nullptr) {
                                     // Written beside the target and then renamed, so a program
                                     // waiting for the file never reads a half-written PNG.
                                     std::string tmp = std::string(target) + ".tmp";
                                     if (cairo_surface_write_to_png(img, tmp.c_str()) == CAIRO_STATUS_SUCCESS)
                                       std::rename(tmp.c_str(), target);
                                     else std::remove(tmp.c_str());
                                   }
                                   if (img != nullptr) cairo_surface_destroy(img);
                                   g_object_unref(src);
                                 },
                                 nullptr);
    return G_SOURCE_REMOVE;
  }, view);
}

// The handlers get no user data and find the Shell through g_shell. Call this before a view's
// first load, so that its first navigation is already judged by onDecidePolicy.
void wireView(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  // A page's window.open() never creates a view: the policy above already sent https links out.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
}

// --- Sessions --------------------------------------------------------------------------------

void openSession(Shell& s, const std::string& room, const std::string& url) {
  // A room that is already open keeps its view, its page and its first URL, and is only brought to
  // the front; `url` matters for a new room alone.
  if (s.sessions.count(room) == 0) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* flag = webkit_user_script_new(kNativeFlagScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, flag);
    webkit_user_script_unref(flag);
    captureAttach(room, url, content, GTK_WINDOW(s.window));
    // The content manager and the web context can be set only at construction, hence g_object_new.
    // Sharing the dashboard's context is what brings session downloads to onDownloadStarted. The
    // view takes its own reference to `content`, so ours is dropped next.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                              webkit_web_view_get_context(s.dashboard), nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    wireView(view);
    gtk_box_pack_start(GTK_BOX(s.views), GTK_WIDGET(view), TRUE, TRUE, 0);
    // The maps are filled before the load starts: onDecidePolicy looks up the view's home there,
    // and a view without an entry would have its own page cancelled.
    s.sessions[room] = view;
    s.sessionURLs[room] = url;
    webkit_web_view_load_uri(view, url.c_str());
  }
  s.currentSession = room;
  layout(s);
  present(s);
}

// A room that is unknown or already closed is ignored, so closing twice does nothing the second
// time.
void closeSession(Shell& s, const std::string& room) {
  auto it = s.sessions.find(room);
  if (it == s.sessions.end()) return;
  captureRemove(room);
  WebKitWebView* view = it->second;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_unregister_script_message_handler(content, "loftCapture");
  webkit_user_content_manager_remove_all_scripts(content);
  // The entries go before the widget is destroyed, because layout walks s.sessions and would touch
  // a dead view. It also means that when the join alert is answered at the end, showNextJoin skips
  // the requests still queued for this room.
  s.sessions.erase(it);
  s.sessionURLs.erase(room);
  s.handRooms.erase(room);
  gtk_widget_destroy(GTK_WIDGET(view));
  // showDashboard also raises the window. Closing a session that was not on screen only refreshes
  // the layout, as its raised hands may have been in the bar.
  if (s.currentSession == room) showDashboard(s);
  else layout(s);
  // The host's view of this guest is gone: the open request counts as declined.
  if (s.joins.alertRoom() == room && s.joinAlert != nullptr) gtk_dialog_response(GTK_DIALOG(s.joinAlert), 1);
}

void showNextJoin(Shell& s);

// Shown while JoinQueue is in its full state, after an admission was refused. Any response,
// including closing the dialog, dismisses the notice and moves on to the next request.
void showFullNotice(Shell& s) {
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(s.window), kModal,
                                        GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "Session is full");
  gtk_window_set_title(GTK_WINDOW(d), "Session is full");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(d), "Remove a participant before admitting another guest. The request remains in People.");
  s.joinAlert = d;
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* self, int, gpointer) {
                     gtk_widget_destroy(GTK_WIDGET(self));
                     if (Shell* sh = g_shell) {
                       sh->joinAlert = nullptr;
                       // Must come before showNextJoin: while the queue still counts the notice as
                       // showing, next() returns nothing.
                       sh->joins.dismissed();
                       showNextJoin(*sh);
                     }
                   }),
                   nullptr);
  gtk_widget_show_all(d);
}

// May be called at any time, since JoinQueue returns nothing while an alert is up or no request
// waits. The end of each alert leads back here, which works through the queue one dialog at a
// time.
void showNextJoin(Shell& s) {
  auto r = s.joins.next([&](const std::string& room) { return s.sessions.count(room) != 0; });
  if (!r) return;
  present(s);
  gtk_window_set_urgency_hint(GTK_WINDOW(s.window), TRUE);
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(s.window), kModal,
                                        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Request to join");
  gtk_window_set_title(GTK_WINDOW(d), "Request to join");  // what a window list or a screen reader names
  // The name comes from the guest, so the message is an argument and never the format string.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", joinMessage(r->name, r->title).c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), "Decline", 1);
  gtk_dialog_add_button(GTK_DIALOG(d), "Admit", 0);
  gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
  // Return admits: the keyboard focus starts on "Admit", not on the first button in the row.
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 0));
  s.joinAlert = d;
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer) {
                     Shell* sh = g_shell;
                     gtk_widget_destroy(GTK_WIDGET(self));
                     if (sh == nullptr) return;
                     JoinRequest req = sh->joins.current();
                     sh->joinAlert = nullptr;
                     gtk_window_set_urgency_hint(GTK_WINDOW(sh->window), FALSE);
                     // Only response 0, "Admit", admits. "Decline", Escape and the 1 sent by
                     // closeSession all decline.
                     int result = loft_native_decide(req.room.c_str(), req.member.c_str(), response == 0 ? 1 : 0);
                     // Records the outcome before the next step: with the request still marked as
                     // showing, showNextJoin would find nothing and the queue would stall. For -1
                     // the queue enters its full state, and the notice takes over the screen.
                     sh->joins.answered(result);
                     if (result == -1) showFullNotice(*sh);
                     else showNextJoin(*sh);
                   }),
                   nullptr);
  gtk_widget_show_all(d);
}

void reviewHands(Shell& s) {
  if (!s.handRoom) return;
  // Copied because openSession calls layout, which assigns s.handRoom anew. The room has a view:
  // loft_hands_update accepts labels for open sessions only, and closeSession erases them. So
  // openSession merely brings it to the front here.
  std::string room = *s.handRoom;
  openSession(s, room, s.sessionURLs[room]);
  webkit_web_view_evaluate_javascript(s.sessions[room], kReviewHandsScript, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// --- Window and menu -------------------------------------------------------------------------

void editCommand(const char* command) {
  Shell* s = g_shell;
  if (s == nullptr) return;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(s->window));
  if (focus != nullptr && WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
    return;
  }
  // Outside a web view the command goes to a focused text field. Whatever is neither copy nor
  // paste selects all, where the end position -1 means the end of the text.
  if (focus != nullptr && GTK_IS_EDITABLE(focus)) {
    if (std::string(command) == WEBKIT_EDITING_COMMAND_COPY) gtk_editable_copy_clipboard(GTK_EDITABLE(focus));
    else if (std::string(command) == WEBKIT_EDITING_COMMAND_PASTE) gtk_editable_paste_clipboard(GTK_EDITABLE(focus));
    else gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
  }
}

// The action must be a plain function or a lambda without captures, because its address travels as
// the signal's user data. A key of 0 gives no shortcut; any other is combined with Ctrl.
GtkWidget* menuItem(GtkWidget* menu, GtkAccelGroup* accel, const char* label, guint key, void (*action)()) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) { reinterpret_cast<void (*)()>(fn)(); }),
                   reinterpret_cast<gpointer>(action));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* submenu(GtkWidget* bar, const char* title) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void buildMenu(Shell& s, GtkAccelGroup* accel) {
  s.menuBar = gtk_menu_bar_new();
  GtkWidget* app = submenu(s.menuBar, "_Wayloft");
  menuItem(app, accel, "Quit Wayloft", GDK_KEY_q, [] { requestQuit(); });
  GtkWidget* edit = submenu(s.menuBar, "_Edit");
  menuItem(edit, accel, "Copy", GDK_KEY_c, [] { editCommand(WEBKIT_EDITING_COMMAND_COPY); });
  menuItem(edit, accel, "Paste", GDK_KEY_v, [] { editCommand(WEBKIT_EDITING_COMMAND_PASTE); });
  menuItem(edit, accel, "Select All", GDK_KEY_a, [] { editCommand(WEBKIT_EDITING_COMMAND_SELECT_ALL); });
  GtkWidget* win = submenu(s.menuBar, "W_indow");
  menuItem(win, accel, "Show Dashboard", GDK_KEY_0, [] {
    if (g_shell != nullptr) showDashboard(*g_shell);
  });
  menuItem(win, accel, "Close Window", GDK_KEY_w, [] {
    if (g_shell != nullptr) hideDashboard(*g_shell);
  });
}

// Places the parts at fixed coordinates; the hand button starts at x 0 and is moved by layout. The
// label covers x 132 to 392, while at the minimum width of 680 the button starts at 350, so the
// two cannot be shown together.
void buildBar(Shell& s) {
  s.bar = gtk_fixed_new();
  gtk_widget_set_size_request(s.bar, -1, kBarHeight);
  gtk_style_context_add_class(gtk_widget_get_style_context(s.bar), "loft-bar");
  GtkWidget* back = s.backButton = gtk_button_new_with_label("Dashboard");
  gtk_widget_set_size_request(back, 105, 32);
  g_signal_connect(back, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                     if (g_shell != nullptr) showDashboard(*g_shell);
                   }),
                   nullptr);
  gtk_fixed_put(GTK_FIXED(s.bar), back, 12, 5);
  s.sessionLabel = gtk_label_new("Screen & audio session");
  gtk_widget_set_size_request(s.sessionLabel, 260, 20);
  gtk_label_set_xalign(GTK_LABEL(s.sessionLabel), 0);
  gtk_fixed_put(GTK_FIXED(s.bar), s.sessionLabel, 132, 11);
  s.handButton = gtk_button_new_with_label("");
  gtk_style_context_add_class(gtk_widget_get_style_context(s.handButton), "loft-hands");
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(s.handButton)); GTK_IS_LABEL(child))
    gtk_label_set_ellipsize(GTK_LABEL(child), PANGO_ELLIPSIZE_END);
  atk_object_set_name(gtk_widget_get_accessible(s.handButton), "Raised hands");
  g_signal_connect(s.handButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                     if (g_shell != nullptr) reviewHands(*g_shell);
                   }),
                   nullptr);
  gtk_fixed_put(GTK_FIXED(s.bar), s.handButton, 0, 5);
  // build calls gtk_widget_show_all, which would reveal these three parts. With the flag set they
  // appear only when layout makes them visible.
  gtk_widget_set_no_show_all(s.handButton, TRUE);
  gtk_widget_set_no_show_all(s.sessionLabel, TRUE);
  gtk_widget_set_no_show_all(back, TRUE);
}

void build(Shell& s, const std::string& url) {
  // Set before the dashboard loads, because homeOf returns it as the URL that the dashboard's
  // navigations are judged by.
  s.localURL = url;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCSS, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), "Wayloft");
  gtk_window_set_default_size(GTK_WINDOW(s.window), kDefaultWidth, kDefaultHeight);
  GdkGeometry min{};
  min.min_width = kMinWidth;
  min.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(GTK_WINDOW(s.window), "network-workgroup");
  g_signal_connect(s.window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);  // the tunnels keep running; the tray brings the window back
                     // TRUE stops GTK's default handling, which would destroy the window and the
                     // web views in it.
                     return TRUE;
                   }),
                   nullptr);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(s.window), accel);
  // The window holds its own reference to the group, so `accel` stays valid for buildMenu below.
  g_object_unref(accel);

  GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  buildMenu(s, accel);
  gtk_box_pack_start(GTK_BOX(root), s.menuBar, FALSE, FALSE, 0);
  buildBar(s);
  gtk_box_pack_start(GTK_BOX(root), s.bar, FALSE, FALSE, 0);
  s.views = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(root), s.views, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(s.window), root);

  // The dashboard runs as in a browser: no user script and no message handler.
  s.dashboard = WEBKIT_WEB_VIEW(webkit_web_view_new());
  wireView(s.dashboard);
  g_signal_connect(webkit_web_view_get_context(s.dashboard), "download-started", G_CALLBACK(onDownloadStarted),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(s.views), GTK_WIDGET(s.dashboard), TRUE, TRUE, 0);
  g_signal_connect(s.views, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer) {
                     Shell* sh = g_shell;
                     if (sh == nullptr) return;
                     int w = gtk_widget_get_allocated_width(sh->views);
                     int h = gtk_widget_get_allocated_height(sh->views) +
                             (gtk_widget_get_visible(sh->bar) ? kBarHeight : 0);
                     // Moving the button inside an allocation would re-enter it: do it next.
                     if (w != sh->laidOutWidth || h != sh->laidOutHeight)
                       g_idle_add(+[](gpointer) -> gboolean {
                         if (g_shell != nullptr) layout(*g_shell);
                         return G_SOURCE_REMOVE;
                       }, nullptr);
                   }),
                   nullptr);
  gtk_widget_show_all(root);
  // Has to follow gtk_widget_show_all, which also shows the bar; layout hides it again while no
  // session or raised hand needs it.
  layout(s);
  if (GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {  // an unparsable URL leaves it empty
    g_uri_unref(u);
    webkit_web_view_load_uri(s.dashboard, url.c_str());
  }
  present(s);
}

struct Posted {
  std::function<void(Shell&)> work;
};

}  // namespace

Shell* activeShell() { return g_shell; }

// Sources of equal priority run in the order they were added, so posted calls keep their order.
// The default priority puts them ahead of GTK's redraws, which run at idle priority. The
// unique_ptr frees the work even when no shell is left to run it.
void post(std::function<void(Shell&)> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
    std::unique_ptr<Posted> p(static_cast<Posted*>(data));
    if (g_shell != nullptr) p->work(*g_shell);
    return G_SOURCE_REMOVE;
  }, new Posted{std::move(work)}, nullptr);
}

// The session views are only hidden and stay loaded, so opening a room again finds its page as it
// was. This also brings back a window that was closed to the tray.
void showDashboard(Shell& s) {
  s.currentSession.reset();
  layout(s);
  present(s);
}

void hideDashboard(Shell& s) { gtk_widget_hide(s.window); }

// Every way of quitting ends here: the loop stops, `window` cleans up and returns, and the logic
// then stops the tunnels. GTK never ends the process itself.
void requestQuit() {
  // gtk_main_quit is an error without a running loop, so a request that comes outside of one does
  // nothing.
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool loopRunning() { return g_running.load(); }

// GTK is initialised on the first call and the answer is kept, so a failure is not tried again.
// Make that first call on the thread that will run the loop.
bool displayAvailable() {
  static int ok = -1;
  if (ok < 0) ok = gtk_init_check(nullptr, nullptr) ? 1 : 0;
  return ok == 1;
}

void setExternalOpener(std::function<void(const std::string&)> open) {
  std::lock_guard lock(g_openerMutex);
  g_opener = std::move(open);
}

// Runs `work` on the main loop and waits up to 30 seconds for it. Call it from another thread: on
// the main thread the wait would block the very loop that has to run the work. False means that
// the loop was not running, ended first or took too long.
bool onMain(const std::function<void()>& work) {
  if (!g_running.load()) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  post([&work, done](Shell&) {
    work();
    done->set_value(true);
  });
  // A loop that ends first drops the work: the promise then breaks instead of hanging.
  try {
    return result.wait_for(std::chrono::seconds(30)) == std::future_status::ready && result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// Reads widgets directly, so it belongs on the main thread, for example inside onMain. Without a
// shell it returns a default state, and null strings from WebKit become empty ones.
ShellState shellState() {
  ShellState st;
  Shell* s = g_shell;
  if (s == nullptr) return st;
  st.running = true;
  st.visible = gtk_widget_get_visible(s->window);
  st.currentSession = s->currentSession;
  for (auto& [room, view] : s->sessions) {
    st.sessions.push_back(room);
    const char* uri = webkit_web_view_get_uri(view);
    const char* title = webkit_web_view_get_title(view);
    st.sessionURIs[room] = uri == nullptr ? "" : uri;
    st.sessionTitles[room] = title == nullptr ? "" : title;
  }
  st.bar = layoutBar(s->laidOutWidth, s->laidOutHeight, s->currentSession, s->handRooms);
  st.barShown = gtk_widget_get_visible(s->bar);
  gtk_window_get_size(GTK_WINDOW(s->window), &st.windowWidth, &st.windowHeight);
  if (s->joinAlert != nullptr) {
    char *text = nullptr, *detail = nullptr;
    // g_object_get hands out copies of both strings, which is why they are freed below.
    g_object_get(s->joinAlert, "text", &text, "secondary-text", &detail, nullptr);
    st.alertText = text == nullptr ? "" : text;
    st.alertDetail = detail == nullptr ? "" : detail;
    g_free(text);
    g_free(detail);
  }
  st.joinsWaiting = s->joins.waiting();
  const char* uri = webkit_web_view_get_uri(s->dashboard);
  st.dashboardURI = uri == nullptr ? "" : uri;
  const char* title = webkit_web_view_get_title(s->dashboard);
  st.dashboardTitle = title == nullptr ? "" : title;
  return st;
}

void answerAlert(int button) {
  Shell* s = g_shell;
  if (s == nullptr || s->joinAlert == nullptr) return;
  // The notice has a single button, so `button` is ignored for it. gtk_dialog_response runs the
  // handler before it returns, so the next alert may already be up afterwards.
  bool full = s->joins.showing() == JoinQueue::Showing::full;
  // Buttons in the order they read: "Admit" then "Decline"; the notice has one.
  gtk_dialog_response(GTK_DIALOG(s->joinAlert), full ? GTK_RESPONSE_OK : (button == 0 ? 0 : 1));
}

// Sends the event that a title bar's close button causes, so the window's "delete-event" handler
// hides it in the same way.
void closeWindow() {
  Shell* s = g_shell;
  if (s == nullptr) return;
  GdkEvent* e = gdk_event_new(GDK_DELETE);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(s->window)));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

void pressHands() {
  if (Shell* s = g_shell) gtk_button_clicked(GTK_BUTTON(s->handButton));
}

// An empty room means the dashboard, and a room that is not open is ignored. The script's result
// is not collected.
void runScript(const std::string& room, const std::string& script) {
  Shell* s = g_shell;
  if (s == nullptr || (!room.empty() && s->sessions.count(room) == 0)) return;
  webkit_web_view_evaluate_javascript(room.empty() ? s->dashboard : s->sessions[room], script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace wl::desktop

using wl::desktop::Shell;

extern "C" {

// Blocks on the calling thread until the loop is ended, and returns at once when there is no
// display. The Shell lives on this stack frame, so g_shell must be cleared before the function
// returns.
void window(const char* url) {
  using namespace wl::desktop;
  if (!displayAvailable()) return;
  Shell shell;
  g_shell = &shell;
  build(shell, url == nullptr ? "" : url);
  shell.tray = trayCreate();
  // Set only once the window and the tray exist, and cleared as soon as the loop ends: in between,
  // and at no other time, onMain and loft_presenter_open accept work.
  g_running = true;
  gtk_main();
  g_running = false;
  // Capture objects go first, so that no capture outlives its session view.
  std::vector<std::string> rooms;
  for (auto& [room, view] : shell.sessions) rooms.push_back(room);
  for (auto& room : rooms) captureRemove(room);
  // Cleared before the widgets are destroyed, so that signal handlers and posted work running
  // during the teardown, also in the event loop below, find no shell and leave the dying widgets
  // alone.
  g_shell = nullptr;
  trayDestroy(shell.tray);
  if (shell.joinAlert != nullptr) gtk_widget_destroy(shell.joinAlert);
  gtk_widget_destroy(shell.window);
  // Let the toolkit finish what the destruction queued (the web processes' shutdown).
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void request_window_quit(void) {
  // Posted instead of called directly, because GTK may only be touched on the main thread and the
  // caller can be on another.
  wl::desktop::post([](Shell&) { wl::desktop::requestQuit(); });
}

// 1 means that the request was queued, not that the view is already open; 0 means no running loop
// or a null argument. The strings are copied, so the caller may free them after the return.
int32_t loft_presenter_open(const char* room, const char* url) {
  if (!wl::desktop::g_running.load() || room == nullptr || url == nullptr) return 0;
  wl::desktop::post([room = std::string(room), url = std::string(url)](Shell& s) {
    wl::desktop::openSession(s, room, url);
  });
  return 1;
}

void loft_presenter_close(const char* room) {
  if (room == nullptr) return;
  // Posted calls keep their order, so a close sent after an open of the same room finds the
  // session.
  wl::desktop::post([room = std::string(room)](Shell& s) { wl::desktop::closeSession(s, room); });
}

void loft_join_alert(const char* room, const char* member, const char* name, const char* title) {
  if (room == nullptr || member == nullptr || name == nullptr || title == nullptr) return;
  wl::desktop::post([r = wl::desktop::JoinRequest{room, member, name, title}](Shell& s) mutable {
    // With 40 requests already waiting, push refuses and no alert will come for this one.
    // Otherwise showNextJoin shows it now, or leaves it queued behind the alert on screen.
    if (s.joins.push(std::move(r))) wl::desktop::showNextJoin(s);
  });
}

void loft_hands_update(const char* room, const char* label) {
  if (room == nullptr || label == nullptr) return;
  wl::desktop::post([room = std::string(room), label = std::string(label)](Shell& s) {
    // A label for a room without a view is ignored, as the hand button would otherwise offer a
    // session that is not open. An empty label removes the room's entry, and layout then picks
    // another room or hides the button.
    if (s.sessions.count(room) == 0) return;
    if (label.empty()) s.handRooms.erase(room);
    else s.handRooms[room] = label;
    wl::desktop::layout(s);
  });
}

}  // extern "C"
