/*
 * Finds the dialog on screen among GTK's own top-level windows, copies what it shows into plain
 * strings, and answers it by emitting the response that belongs to a button. Reading and answering
 * use the same search and the same cleaned button labels, so a label taken from the view can be
 * handed back as the answer. No dialog is remembered between calls: each call looks it up afresh,
 * and a dialog that closed in between is simply not found. The mock capture devices take a
 * separate path, through the active shell to the web view's settings.
 */
#include "native/linux/dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>

#include "native/linux/shell.hpp"

namespace wl::test {
namespace {

// Later matches replace earlier ones, so the last visible dialog in GTK's list wins, and null
// means there is none. The list holds no references to the windows, so only its nodes are freed.
GtkDialog* newestDialog() {
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i != nullptr; i = i->next)
    if (GTK_IS_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data))) found = GTK_DIALOG(i->data);
  g_list_free(all);
  return found;
}

// Gives an empty string for null and for a widget that is not a button, which happens when the
// focus is in a file chooser's name field.
std::string labelOf(GtkWidget* w) {
  if (w == nullptr || !GTK_IS_BUTTON(w)) return "";
  const char* l = gtk_button_get_label(GTK_BUTTON(w));
  std::string s = l == nullptr ? "" : l;
  if (gtk_button_get_use_underline(GTK_BUTTON(w)))
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());  // mnemonics: "_Save" reads "Save"
  return s;
}

std::vector<GtkWidget*> buttonsOf(GtkDialog* d) {
  std::vector<GtkWidget*> out;
  // GTK 3 keeps a dialog's action buttons in its action area, in the order they were added.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_dialog_get_action_area(d);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* i = children; i != nullptr; i = i->next)
    if (GTK_IS_BUTTON(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data))) out.push_back(GTK_WIDGET(i->data));
  g_list_free(children);
  return out;
}

}  // namespace

std::optional<DialogView> dialogOnScreen() {
  GtkDialog* d = newestDialog();
  if (d == nullptr) return std::nullopt;
  DialogView v;
  GtkWindow* w = GTK_WINDOW(d);
  v.modal = gtk_window_get_modal(w);
  GtkWindow* parent = gtk_window_get_transient_for(w);
  // A dialog stacked on another dialog does not count as being on the main window, nor does one
  // without a parent.
  v.onMainWindow = parent != nullptr && !GTK_IS_DIALOG(parent);
  for (GtkWidget* b : buttonsOf(d)) v.buttons.push_back(labelOf(b));
  v.defaultButton = labelOf(gtk_window_get_default_widget(w));
  v.focusedButton = labelOf(gtk_window_get_focus(w));
  if (GTK_IS_MESSAGE_DIALOG(d)) {
    gchar *text = nullptr, *secondary = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    // g_object_get hands out copies of the strings, which have to be freed here; either may be
    // null.
    g_object_get(d, "text", &text, "secondary-text", &secondary, "message-type", &type, nullptr);
    v.text = text == nullptr ? "" : text;
    v.secondary = secondary == nullptr ? "" : secondary;
    g_free(text);
    g_free(secondary);
    v.style = type == GTK_MESSAGE_WARNING ? "warning" : type == GTK_MESSAGE_QUESTION ? "question"
              : type == GTK_MESSAGE_INFO  ? "info"
              : type == GTK_MESSAGE_ERROR ? "error"
                                          : "other";
  }
  if (GTK_IS_FILE_CHOOSER(d)) {
    v.fileChooser = true;
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));
    v.fileName = name == nullptr ? "" : name;
    g_free(name);
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
    v.folder = folder == nullptr ? "" : folder;
    g_free(folder);
  }
  return v;
}

bool answerDialog(const std::string& label, const std::string& folder) {
  GtkDialog* d = newestDialog();
  if (d == nullptr) return false;
  if (label.empty()) {
    // GTK emits this same response when the window manager closes a dialog.
    gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT);
    return true;
  }
  for (GtkWidget* b : buttonsOf(d)) {
    if (labelOf(b) != label) continue;
    if (!folder.empty() && GTK_IS_FILE_CHOOSER(d)) {
      // Keeps the proposed file name and changes only the folder: "a.png" with folder "/tmp/x"
      // becomes "/tmp/x/a.png". This has to come before the response, whose handlers read the
      // chosen file.
      gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));
      std::string path = folder + "/" + (name == nullptr ? "" : name);
      g_free(name);
      GFile* file = g_file_new_for_path(path.c_str());
      gtk_file_chooser_set_file(GTK_FILE_CHOOSER(d), file, nullptr);
      g_object_unref(file);
    }
    // The response id is looked up from the button, so handlers receive what a real click would
    // send. They may destroy the dialog, so d is not touched afterwards.
    gtk_dialog_response(d, gtk_dialog_get_response_for_widget(d, b));
    return true;
  }
  return false;
}

void mockCaptureDevices(const std::string& room) {
  wl::desktop::Shell* s = wl::desktop::activeShell();
  // Does nothing without a shell or a session for the room; the count also keeps at() below from
  // throwing.
  if (s == nullptr || s->sessions.count(room) == 0) return;
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(s->sessions.at(room)), TRUE);
}

}  // namespace wl::test
