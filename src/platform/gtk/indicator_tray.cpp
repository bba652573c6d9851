// The tray icon through the application-indicator library, loaded with
// dlopen so the program starts (without a tray) where it is missing. The few
// entry points used are declared here.

#include <dlfcn.h>

#include <map>

#include "logging/log.h"
#include "platform/gtk/gtk_shell.h"

namespace hostdesk::platform::gtk {

namespace {

constexpr std::string_view kTarget = "platform::gtk";

// From the indicator library's public header.
using AppIndicator = void;
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The library's functions as a table, filled by indicator_api and only read after that. dlsym
// gives bare addresses, so nothing checks these signatures: each must match the C function that is
// bound to it.
struct IndicatorApi {
  void* lib = nullptr;
  AppIndicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(AppIndicator*, int status) = nullptr;
  void (*set_menu)(AppIndicator*, GtkMenu* menu) = nullptr;
  void (*set_title)(AppIndicator*, const char* title) = nullptr;
  void (*set_icon_theme_path)(AppIndicator*, const char* path) = nullptr;
  void (*set_icon_full)(AppIndicator*, const char* name, const char* description) = nullptr;
  void (*set_secondary_activate_target)(AppIndicator*, GtkWidget* item) = nullptr;
};

// Looks up one symbol and casts its address to the type of the field that receives it, so F is
// deduced from that field. False means the symbol is absent, which ends the && chain in
// indicator_api at that name.
template <class F>
bool load(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// The lambda runs on the first call only, and its outcome is kept for the process, a failure
// included: a library installed later is not noticed until the program restarts. The returned
// pointer leads into that static, which is why IndicatorTray can hold a plain reference to it.
Result<const IndicatorApi*> indicator_api() {
  static const Result<IndicatorApi> api = []() -> Result<IndicatorApi> {
    IndicatorApi a;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      // RTLD_NOW makes a library with unresolved symbols fail here, where the next name can still
      // be tried, and not at some later call. RTLD_LOCAL keeps its symbols from resolving those of
      // libraries loaded afterwards.
      a.lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (a.lib != nullptr) break;
    }
    if (a.lib == nullptr)
      return fail("no application-indicator library (libayatana-appindicator3) is installed");
    const bool ok =
        load(a.lib, "app_indicator_new", a.create) && load(a.lib, "app_indicator_set_status", a.set_status) &&
        load(a.lib, "app_indicator_set_menu", a.set_menu) &&
        load(a.lib, "app_indicator_set_title", a.set_title) &&
        load(a.lib, "app_indicator_set_icon_theme_path", a.set_icon_theme_path) &&
        load(a.lib, "app_indicator_set_icon_full", a.set_icon_full) &&
        load(a.lib, "app_indicator_set_secondary_activate_target", a.set_secondary_activate_target);
    if (!ok) return fail("the application-indicator library lacks a needed function");
    return a;
  }();
  if (!api) return fail(api.error());
  return &*api;
}

// Owns the menu and the indicator that shows it. Clicks travel from GTK through on_activate to
// config_.on_menu_click; changes come in through the setters, which queue their work with
// post_to_main so that widgets are touched on the main thread. An id that find does not know is
// ignored.
class IndicatorTray final : public shell::Tray {
 public:
  IndicatorTray(const IndicatorApi& api, shell::TrayConfig config, const std::string& icon_dir,
                const std::string& icon_name)
      : api_(api), config_(std::move(config)) {
    menu_ = GTK_MENU(gtk_menu_new());
    // A new menu carries a floating reference; sinking it turns that into one this object owns and
    // the destructor releases.
    g_object_ref_sink(menu_);
    // Fills items_, which the look-up of icon_click_item below reads. An id that matches no entry
    // leaves the secondary activation unset.
    for (const auto& e : config_.entries) add_entry(e);
    gtk_widget_show(GTK_WIDGET(menu_));
    indicator_ = api_.create(config_.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
    api_.set_icon_theme_path(indicator_, icon_dir.c_str());
    api_.set_icon_full(indicator_, icon_name.c_str(), config_.tooltip.c_str());
    // The indicator protocol has no tooltip; its title is the nearest thing.
    api_.set_title(indicator_, config_.tooltip.c_str());
    api_.set_menu(indicator_, menu_);
    // Nor does it report a left click to the program: the secondary
    // activation (a middle click on most desktops) stands for it.
    if (auto it = items_.find(config_.icon_click_item); it != items_.end()) {
      api_.set_secondary_activate_target(indicator_, it->second.widget);
    }
    // A new indicator starts passive. Activating it last means the icon, title and menu are in
    // place when it appears.
    api_.set_status(indicator_, kStatusActive);
  }

  ~IndicatorTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    for (auto* w : detached_) g_object_unref(w);
    g_object_unref(menu_);
  }

  void set_label(std::string_view id, std::string text) override {
    // The closure runs later, when the characters behind the caller's string_view may be gone, so
    // it carries its own copy of the id.
    on_main([this, id = std::string(id), text = std::move(text)] {
      if (auto* item = find(id)) gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
    });
  }
  void set_enabled(std::string_view id, bool enabled) override {
    on_main([this, id = std::string(id), enabled] {
      if (auto* item = find(id)) gtk_widget_set_sensitive(item->widget, enabled);
    });
  }
  void set_checked(std::string_view id, bool checked) override {
    on_main([this, id = std::string(id), checked] {
      auto* item = find(id);
      if (item == nullptr || !GTK_IS_CHECK_MENU_ITEM(item->widget)) return;
      // Changing the mark makes GTK emit "activate", the same signal as a click. Without the
      // block, on_activate would undo the change and report a click nobody made.
      g_signal_handler_block(item->widget, item->handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), checked);
      g_signal_handler_unblock(item->widget, item->handler);
    });
  }
  void set_tooltip(std::string text) override {
    on_main([this, text = std::move(text)] { api_.set_title(indicator_, text.c_str()); });
  }

 private:
  struct Item {
    GtkWidget* widget = nullptr;
    gulong handler = 0;
    IndicatorTray* tray = nullptr;
    std::string id;
  };

  // GTK has already flipped a check item when this runs. If a checked item is clicked, it arrives
  // unchecked, is set back to checked, and on_menu_click gets its id; a later set_checked moves
  // the mark. The block keeps the undo from calling this handler again.
  static void on_activate(GtkMenuItem* widget, gpointer data) {
    auto* item = static_cast<Item*>(data);
    // A check item's mark shows what the program holds, not the click: undo
    // the toolkit's own toggle; the program sets the mark when it changes.
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
      g_signal_handler_block(widget, item->handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget),
                                     !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)));
      g_signal_handler_unblock(widget, item->handler);
    }
    if (item->tray->config_.on_menu_click) item->tray->config_.on_menu_click(item->id);
  }

  void add_entry(const shell::MenuEntry& e) {
    using Kind = shell::MenuEntry::Kind;
    GtkWidget* w = nullptr;
    if (e.kind == Kind::separator) {
      w = gtk_separator_menu_item_new();
    } else if (e.kind == Kind::check) {
      w = gtk_check_menu_item_new_with_label(e.label.c_str());
      // Set before the handler is connected below, so the initial mark is not reported as a click.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
    } else {
      w = gtk_menu_item_new_with_label(e.label.c_str());
    }
    gtk_widget_set_sensitive(w, e.enabled);
    if (e.kind != Kind::separator) {
      // The item's address becomes the signal's user data. std::map does not move its nodes when
      // others are inserted, so the address holds while later entries are added; a vector could
      // leave GTK with dangling pointers.
      auto& item = items_[e.id];
      item.widget = w;
      item.tray = this;
      item.id = e.id;
      item.handler = g_signal_connect(w, "activate", G_CALLBACK(on_activate), &item);
    }
    if (e.in_menu) {
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    } else {
      // Kept alive for its handle while it stays out of the menu.
      g_object_ref_sink(w);
      detached_.push_back(w);
    }
  }

  Item* find(const std::string& id) {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : &it->second;
  }

  template <class F>
  void on_main(F fn) {
    post_to_main(std::move(fn));
  }

  const IndicatorApi& api_;
  shell::TrayConfig config_;
  GtkMenu* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, Item, std::less<>> items_;
  std::vector<GtkWidget*> detached_;
};

}  // namespace

Result<std::unique_ptr<shell::Tray>> make_indicator_tray(shell::TrayConfig config,
                                                         const std::string& icon_dir,
                                                         const std::string& icon_name) {
  auto api = indicator_api();
  if (!api) return fail(api.error());
  auto icon = write_app_icon(icon_dir, icon_name);
  // A failed icon write is logged and not returned: the menu is still useful without the picture.
  if (!icon) log::warn(kTarget, "could not write the tray icon", {{"error", icon.error()}});
  return std::unique_ptr<shell::Tray>(new IndicatorTray(**api, std::move(config), icon_dir, icon_name));
}

}  // namespace hostdesk::platform::gtk
