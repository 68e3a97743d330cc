/*
 * Puts an icon with a menu into the desktop's tray and routes menu clicks to the callbacks given
 * in the options. Creation writes the icon to disk, builds a GTK item for each menu entry, and
 * connects entries that have an action to a Handler, which the tray keeps for as long as it lives.
 * Check items are also remembered by label so that their marks can be set later; a shared flag
 * keeps such a change from passing for a click.
 */
#include "desktop/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace desktop {

namespace {

constexpr char kIndicatorId[] = "dozerezad-odududa";
constexpr char kIconName[] = "dozerezad-odududa-tray";

struct Handler {
  std::function<void()> fn;
  // Set while SetCheck changes a check item's mark, which GTK reports as an activation.
  const bool* updating = nullptr;
};

void onActivate(GtkMenuItem*, gpointer data) {
  auto* h = static_cast<Handler*>(data);
  if (h->updating && *h->updating) return;
  h->fn();
}

}  // namespace

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // GTK is given the raw address of a Handler, so they live on the heap: when the vector grows,
  // only the pointers move.
  std::vector<std::unique_ptr<Handler>> handlers;
  // The transparent comparison lets SetCheck look up a string_view without building a string.
  std::map<std::string, GtkWidget*, std::less<>> checks;
  bool updating = false;
};

base::Result<std::unique_ptr<Tray>> Tray::Create(const shell::TrayOptions& options,
                                                 const std::string& icon_dir) {
  TRY(platform::MakeDirs(icon_dir, 0700));
  TRY(platform::WriteFileAtomic(icon_dir + "/" + kIconName + ".png", options.icon_png, 0644));
  std::unique_ptr<Tray> tray(new Tray);
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.indicator = app_indicator_new_with_path(
      kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  app_indicator_set_title(impl.indicator, options.tooltip.c_str());
  impl.menu = gtk_menu_new();
  GtkWidget* first_item = nullptr;
  for (const auto& item : options.menu) {
    GtkWidget* widget = nullptr;
    if (item.label.empty()) {
      widget = gtk_separator_menu_item_new();
    } else if (item.checkable) {
      widget = gtk_check_menu_item_new_with_label(item.label.c_str());
      // Greyed out until SetCheck is called with enabled true.
      gtk_widget_set_sensitive(widget, FALSE);
      impl.checks[item.label] = widget;
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
    }
    if (!item.label.empty() && item.on_click) {
      impl.handlers.push_back(std::make_unique<Handler>(
          Handler{item.on_click, item.checkable ? &impl.updating : nullptr}));
      g_signal_connect(widget, "activate", G_CALLBACK(onActivate), impl.handlers.back().get());
      // Separators, check items and entries without an action are passed over: for a check item, a
      // separator, then a plain item with an action, the third is taken.
      if (!first_item && !item.checkable) first_item = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), widget);
  }
  gtk_widget_show_all(impl.menu);
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  // The icon's click: AppIndicator activates only a visible, sensitive item of the menu on its
  // secondary activation, so the click is the first item's action ("Открыть Quillmere" in the
  // application's menu, the same action as `on_click`).
  if (options.on_click && first_item)
    app_indicator_set_secondary_activate_target(impl.indicator, first_item);
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

void Tray::SetCheck(std::string_view label, bool checked, bool enabled) {
  auto it = impl_->checks.find(label);
  if (it == impl_->checks.end()) return;
  GtkCheckMenuItem* item = GTK_CHECK_MENU_ITEM(it->second);
  // GTK emits "activate" from inside the next call when the mark changes. The flag is up only for
  // that call, so onActivate drops this one and still passes on real clicks.
  impl_->updating = true;
  gtk_check_menu_item_set_active(item, checked);
  impl_->updating = false;
  gtk_widget_set_sensitive(it->second, enabled);
}

Tray::~Tray() {
  if (!impl_) return;
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

}  // namespace desktop
