// The tray item: an Ayatana AppIndicator (StatusNotifierItem over D-Bus, with its menu exported
// through dbusmenu), the Linux desktop's counterpart of a menu-bar status item.
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "native/linux/desktop.hpp"
#include "native/linux/shell.hpp"

namespace wl::desktop {

class Tray {
 public:
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GDBusConnection* bus = nullptr;  // held so the library finds the bus already connected
};

namespace {

Tray* g_tray = nullptr;

void addItem(GtkWidget* menu, const char* label, void (*action)()) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) { reinterpret_cast<void (*)()>(fn)(); }),
                   reinterpret_cast<gpointer>(action));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

}  // namespace

Tray* trayCreate() {
  auto* t = new Tray;
  // The indicator watches for the desktop's StatusNotifierWatcher and, separately, asks for the
  // session bus; when the watcher's name is reported before the bus has been handed over, the
  // library makes its watcher proxy on a null connection and the item never registers. With the
  // bus connection made here first, the library's request for it completes at once, before any
  // answer about the watcher's name can arrive.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    t->bus = bus;
  }
  t->indicator = app_indicator_new("wayloft", "network-workgroup", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(t->indicator, "Wayloft");
  t->menu = gtk_menu_new();
  addItem(t->menu, "Open Dashboard", [] {
    if (Shell* s = activeShell()) showDashboard(*s);
  });
  addItem(t->menu, "Run in Background", [] {
    if (Shell* s = activeShell()) hideDashboard(*s);
  });
  gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), gtk_separator_menu_item_new());
  addItem(t->menu, "Quit and Stop Tunnels", [] { requestQuit(); });
  gtk_widget_show_all(t->menu);
  app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_tray = t;
  return t;
}

void trayDestroy(Tray* t) {
  if (t == nullptr) return;
  if (g_tray == t) g_tray = nullptr;
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(t->indicator);  // unregisters the item from the watcher; its menu goes with it
  if (t->bus != nullptr) g_object_unref(t->bus);
  delete t;
}

void pressTrayItem(const std::string& label) {
  if (g_tray == nullptr) return;
  GList* items = gtk_container_get_children(GTK_CONTAINER(g_tray->menu));
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = GTK_MENU_ITEM(i->data);
    const char* l = gtk_menu_item_get_label(item);
    if (l != nullptr && label == l) {
      gtk_menu_item_activate(item);
      break;
    }
  }
  g_list_free(items);
}

}  // namespace wl::desktop
