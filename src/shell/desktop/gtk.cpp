/*
 * Turns menu trees, window queries and status icons into GTK 3, WebKitGTK and AppIndicator calls.
 * fill_shell and make_item build a menu by calling each other for submenus, and record tracked
 * widgets in shown_ under their node's address. menu_changed only queues; one idle callback later
 * finds the widgets showing each changed node and refills or updates them. Requests about a window
 * look it up by label at each call, since it may have closed meanwhile. Tray icons build their
 * menus the same way and keep their pictures in files, which an exit hook deletes.
 */
#include "shell/desktop/gtk.hpp"

#include "common/atomic_file.hpp"
#include "common/gobject.hpp"
#include "common/text/text.hpp"
#include "shell/desktop/menu_activation.hpp"
#include "shell/loop/app.hpp"
#include "shell/loop/exit_hooks.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <set>

#include <unistd.h>

namespace quorvane::shell {
namespace fs = std::filesystem;

namespace {
std::string window_gone(const Window& w) { return "window not found: " + w.label(); }

// GDK works in logical pixels, the interface in physical ones. Each value is widened to 64 bits
// before the multiplication, so the product cannot overflow an int: a width of 1920 at scale 2
// becomes 3840.
Rect scaled(const GdkRectangle& r, int scale) {
  return Rect{{std::int64_t{r.x} * scale, std::int64_t{r.y} * scale},
              {std::int64_t{r.width} * scale, std::int64_t{r.height} * scale}};
}

MonitorInfo monitor_info(GdkMonitor* m, bool primary) {
  MonitorInfo info;
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  // GDK may know no model for a monitor; the name then stays empty instead of becoming an empty
  // string.
  if (const char* model = gdk_monitor_get_model(m)) info.name = model;
  info.area = scaled(geometry, scale);
  info.work_area = scaled(work, scale);
  info.scale_factor = scale;
  info.primary = primary;
  return info;
}

// Null only when the display has no monitor at all, so callers have to allow for that.
GdkMonitor* primary_of(GdkDisplay* display) {
  if (GdkMonitor* p = gdk_display_get_primary_monitor(display)) return p;
  // Without a primary one (as under a bare X server), the first monitor counts as primary.
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Collected in an int because or-ing two GDK flags in C++ yields an int, which needs the cast
// back. Ctrl+Shift gives 4 | 1 = 5. GDK names the usual Alt key MOD1.
GdkModifierType modifiers(const Accelerator& a) {
  int m = 0;
  if (a.ctrl) m |= GDK_CONTROL_MASK;
  if (a.alt) m |= GDK_MOD1_MASK;
  if (a.shift) m |= GDK_SHIFT_MASK;
  if (a.super) m |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(m);
}

// What one GTK menu item stands for.
struct ItemContext {
  // The context belongs to the signal closure of its item and is deleted along with it.
  GtkDesktop* desktop;
  // Weak, so a widget still on screen does not keep a node alive that the menu model has dropped.
  std::weak_ptr<MenuNode> node;
  std::string label;  // the window the predefined actions act on
  // Set by pop-ups to note the chosen id; empty for menu bars and trays.
  std::function<void(const std::string&)> chosen;
};

// Carries out a predefined item on the window with this label. When no such window is found
// nothing runs, and an action name that matches none of the cases falls through without effect.
void run_predefined(GtkDesktop& desktop, const std::string& action, const std::string& label) {
  auto t = desktop.target(label);
  if (!t) return;
  GtkWindow* win = GTK_WINDOW(t->window);
  struct Edit {
    const char* name;
    const char* command;
  };
  static const Edit edits[] = {{"copy", WEBKIT_EDITING_COMMAND_COPY},       {"cut", WEBKIT_EDITING_COMMAND_CUT},
                               {"paste", WEBKIT_EDITING_COMMAND_PASTE},     {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
                               {"undo", WEBKIT_EDITING_COMMAND_UNDO},       {"redo", WEBKIT_EDITING_COMMAND_REDO}};
  for (const auto& e : edits)
    if (action == e.name) return webkit_web_view_execute_editing_command(t->webview, e.command);
  if (action == "minimize") return gtk_window_iconify(win);
  if (action == "maximize") return gtk_window_is_maximized(win) ? gtk_window_unmaximize(win) : gtk_window_maximize(win);
  if (action == "fullscreen") {
    // GTK 3 has no getter for full screen, so the state is read from the GdkWindow. A window not
    // yet realized has none and counts as not full screen.
    GdkWindow* gw = gtk_widget_get_window(t->window);
    const bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
    return full ? gtk_window_unfullscreen(win) : gtk_window_fullscreen(win);
  }
  if (action == "close_window") return desktop.app().request_close(label);
  if (action == "quit") desktop.app().exit_process(0);
}

// Runs when the user picks an item. The locked pointer keeps the node alive until the end,
// whatever the actions do to the menu. The id is noted first, so a pop-up already knows its answer
// when the predefined action runs; menu_item_activated is then called for predefined and other
// items alike.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* ctx = static_cast<ItemContext*>(data);
  auto node = ctx->node.lock();
  if (!node) return;
  if (ctx->chosen) ctx->chosen(node->id);
  if (node->kind == MenuNode::Kind::Predefined) run_predefined(*ctx->desktop, node->predefined, ctx->label);
  menu_item_activated(ctx->desktop->app(), node);
}

// Picks the widget's shape, on which accel_label_of and image_of rely: a check item or an item
// without an icon has its label as direct child, an icon item has a box holding image and label. A
// check item stays a plain check item even if its node has an icon. The text is taken literally,
// so an underscore marks no mnemonic.
GtkWidget* labelled_item(const MenuNode& node) {
  if (node.kind == MenuNode::Kind::Check) return gtk_check_menu_item_new_with_label(node.text.c_str());
  if (!node.icon) return gtk_menu_item_new_with_label(node.text.c_str());
  // An icon beside the text, as GtkImageMenuItem once drew it.
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GdkPixbuf* full = pixbuf_of(*node.icon);
  GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
  // The scaled pixbuf is a copy and the GtkImage takes its own reference, so both pixbufs can be
  // released as soon as they have been used.
  g_object_unref(full);
  GtkWidget* image = gtk_image_new_from_pixbuf(small);
  g_object_unref(small);
  GtkWidget* label = gtk_accel_label_new(node.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // GTK ties label and item together only in items it builds itself. Without this the label would
  // not find the shortcut added to the item and would show none.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

// Finds the label in either shape labelled_item makes. A separator has no child, so the answer is
// null.
GtkAccelLabel* accel_label_of(GtkWidget* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  if (child && GTK_IS_ACCEL_LABEL(child)) return GTK_ACCEL_LABEL(child);
  if (child && GTK_IS_BOX(child)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
    GtkAccelLabel* found = nullptr;
    for (GList* k = kids; k; k = k->next)
      if (GTK_IS_ACCEL_LABEL(k->data)) found = GTK_ACCEL_LABEL(k->data);
    g_list_free(kids);
    return found;
  }
  return nullptr;
}

// The accelerator an item shows, kept on the item so that a change can take it off again.
void show_accelerator(GtkWidget* item, const std::optional<Accelerator>& accelerator, GtkAccelGroup* accel) {
  // Data never set reads as null, so a fresh item starts with key 0 and no modifiers, where key 0
  // means no shortcut. A fresh item without an accelerator therefore leaves at the comparison
  // below.
  const guint old_key = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "quorvane-accel-key"));
  const auto old_mods = static_cast<GdkModifierType>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "quorvane-accel-mods")));
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  if (accelerator) {
    key = gdk_keyval_from_name(accelerator->keyname.c_str());
    mods = modifiers(*accelerator);
    // GDK answers VoidSymbol for a key name it does not know; the item then gets no shortcut
    // rather than a dead one.
    if (key == GDK_KEY_VoidSymbol) key = 0;
  }
  if (key == old_key && mods == old_mods) return;
  // With an accelerator group the shortcut really works: pressing it emits "activate" on the item.
  // Pop-ups and tray menus have no group, so there the keys are only drawn in the label.
  if (accel) {
    if (old_key) gtk_widget_remove_accelerator(item, accel, old_key, old_mods);
    if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  } else if (auto* al = accel_label_of(item)) {
    gtk_accel_label_set_accel(al, key, mods);
  }
  g_object_set_data(G_OBJECT(item), "quorvane-accel-key", GUINT_TO_POINTER(key));
  g_object_set_data(G_OBJECT(item), "quorvane-accel-mods", GUINT_TO_POINTER(static_cast<guint>(mods)));
}

void show_checked(GtkWidget* item, bool checked) {
  // update_item calls this for items of every kind; those without a check mark leave here.
  if (!GTK_IS_CHECK_MENU_ITEM(item)) return;
  // GTK flips the mark itself when the user picks a check item, so the widget may already agree
  // with the node.
  if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) == (checked ? TRUE : FALSE)) return;
  // Setting the state emits "activate" too: that is no choice of the user's.
  g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_item_activate),
                                  nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked ? TRUE : FALSE);
  g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_item_activate),
                                    nullptr);
}

// The GtkImage of an icon item, if it has one.
GtkImage* image_of(GtkWidget* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  if (!child || !GTK_IS_BOX(child)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
  GtkImage* found = nullptr;
  for (GList* k = kids; k; k = k->next)
    if (GTK_IS_IMAGE(k->data)) found = GTK_IMAGE(k->data);
  g_list_free(kids);
  return found;
}

// The caller owns the returned reference and has to release it.
GdkPixbuf* small_icon(const Image& icon) {
  GdkPixbuf* full = pixbuf_of(icon);
  GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return small;
}

// Separators are predefined nodes by kind, so code that handles predefined items has to ask this
// first.
bool is_separator(const MenuNode& node) { return node.kind == MenuNode::Kind::Predefined && node.predefined == "separator"; }
}  // namespace

// One entry's GTK item, its submenu (if any) with it.
GtkWidget* GtkDesktop::make_item(const std::shared_ptr<MenuNode>& child, const MenuContext& ctx) {
  GtkWidget* item = nullptr;
  if (is_separator(*child)) {
    item = gtk_separator_menu_item_new();
  } else if (child->kind == MenuNode::Kind::Submenu) {
    item = labelled_item(*child);
    GtkWidget* sub = gtk_menu_new();
    // GTK does not hand a menu's accelerator group down to its submenus; each one has to be given
    // it.
    if (ctx.accel) gtk_menu_set_accel_group(GTK_MENU(sub), ctx.accel);
    // Goes one call deeper for each nested submenu. A tracked submenu ends up in shown_ twice
    // under the same node: its GtkMenu from here, for changes of its entries, and its item from
    // the end of this method, for changes of its text, icon or enabled state.
    fill_shell(sub, child, ctx);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  } else {
    // Only these items get an "activate" handler; separators and the headings of submenus report
    // nothing.
    item = labelled_item(*child);
    if (child->kind == MenuNode::Kind::Check)
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), child->checked ? TRUE : FALSE);
    show_accelerator(item, child->accelerator, ctx.accel);
    // Connected after the check state is set: setting it emits "activate" too.
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                          new ItemContext{this, child, ctx.label, ctx.chosen},
                          [](gpointer p, GClosure*) { delete static_cast<ItemContext*>(p); }, GConnectFlags(0));
  }
  gtk_widget_set_sensitive(item, child->enabled ? TRUE : FALSE);
  // Pop-ups are built untracked, so later changes of their nodes do not reach them.
  if (ctx.tracked) track(child, item, ctx, false);
  return item;
}

// Serves menu bars and menus alike, since both are GtkMenuShells. Appending takes over the
// floating reference of each new item, so the shell owns its items and destroys them with itself.
void GtkDesktop::fill_shell(GtkWidget* shell, const std::shared_ptr<MenuNode>& container, const MenuContext& ctx) {
  for (const auto& child : container->children) gtk_menu_shell_append(GTK_MENU_SHELL(shell), make_item(child, ctx));
  if (ctx.tracked) track(container, shell, ctx, true);
}

namespace {
// One menu on show: what the pop-up reports once it closes.
struct PopupState {
  Desktop::PopupDone done;
  // Still empty when the menu closes without a choice, which is how a dismissal is reported.
  std::optional<std::string> chosen;
  // Set to null once the menu has been destroyed.
  GtkWidget* menu = nullptr;
  // Set by whichever path answers first, so that `done` is not called a second time.
  bool finished = false;
};
}  // namespace

// The data of one weak reference on a widget. It is deleted by forget when the widget goes, or by
// the desktop's destructor, whichever comes first.
struct GtkDesktop::Tracker {
  GtkDesktop* desktop;
  // Used only to look up entries in shown_ and never dereferenced, because the node may be gone
  // before the widget.
  const MenuNode* key;
  GtkWidget* widget;
};

GtkDesktop::GtkDesktop(App& app, Lookup lookup) : app_(app), lookup_(std::move(lookup)) {}

GtkDesktop::~GtkDesktop() {
  // The idle callback holds a bare pointer to this desktop, so it must not run any more. Changes
  // still queued are dropped.
  if (change_source_) g_source_remove(change_source_);
  // The widgets may outlive this desktop: they must not call back into it.
  for (auto& [key, shown] : shown_) g_object_weak_unref(G_OBJECT(shown.widget), &GtkDesktop::forget, shown.tracker);
  // Taking off a weak reference does not call forget, so the trackers it would have deleted are
  // deleted here.
  for (auto& [key, shown] : shown_) delete shown.tracker;
}

// Callers end the menu with gtk_widget_destroy. For a tracked menu that also takes its entries out
// of shown_, because GTK runs the weak reference callbacks during the destroy call.
GtkWidget* GtkDesktop::build_menu(const std::shared_ptr<MenuNode>& container, const std::string& label,
                                  GtkAccelGroup* accel, std::function<void(const std::string& id)> chosen, bool tracked) {
  GtkWidget* menu = gtk_menu_new();
  if (accel) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  fill_shell(menu, container, MenuContext{label, accel, std::move(chosen), tracked});
  return menu;
}

// ---- following changes of the menus on show ----

void GtkDesktop::track(const std::shared_ptr<MenuNode>& node, GtkWidget* widget, const MenuContext& ctx, bool shell) {
  // One node can have several entries: in a menu bar and a tray menu at once, or as both item and
  // menu for a submenu. The tracker tells them apart, and the weak reference on the widget removes
  // the entry when that widget is destroyed.
  auto* tracker = new Tracker{this, node.get(), widget};
  g_object_weak_ref(G_OBJECT(widget), &GtkDesktop::forget, tracker);
  shown_.emplace(node.get(), Shown{widget, node, shell, ctx, tracker});
}

// Called by GObject while the widget is being disposed. All widgets showing the node share one
// key, so the entry is picked by its tracker. The loop stops right after erasing because the
// iterator is no longer valid.
void GtkDesktop::forget(gpointer data, GObject*) {
  auto* tracker = static_cast<Tracker*>(data);
  auto& shown = tracker->desktop->shown_;
  auto [from, to] = shown.equal_range(tracker->key);
  for (auto it = from; it != to; ++it) {
    if (it->second.tracker != tracker) continue;
    shown.erase(it);
    break;
  }
  delete tracker;
}

void GtkDesktop::menu_changed(const MenuChange& change) {
  if (!change.node) return;
  // The queued copy shares ownership of its nodes, so they stay alive until the change is applied.
  pending_.push_back(change);
  // Later, in one go: a change may come from inside a menu's own signal handler, and an
  // item must not be destroyed there.
  if (change_source_) return;
  // A source id other than 0 means a callback is already waiting. Three changes made in one signal
  // handler thus start one callback, which applies all three in order.
  change_source_ = g_idle_add(
      [](gpointer p) -> gboolean {
        auto* self = static_cast<GtkDesktop*>(p);
        // Cleared before the work starts: a change made while applying then schedules a new
        // callback, and the destructor does not try to remove a source that has already ended.
        self->change_source_ = 0;
        self->apply_changes();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkDesktop::apply_changes() {
  // The queue is emptied before the loop. Changes that arrive meanwhile go into the new queue and
  // wait for the next callback, without touching the list being walked.
  for (const MenuChange& change : std::exchange(pending_, {})) {
    // What shows the node now; the list may change under the loop below.
    std::vector<Shown> showing;
    auto [from, to] = shown_.equal_range(change.node.get());
    // Comparing the locked pointer rejects an entry whose node has died and whose address now
    // belongs to another node. The shell flag then picks the right widget: for a submenu with both
    // entries, a change of `entries` finds the GtkMenu, any other change finds the item in the
    // parent menu.
    for (auto it = from; it != to; ++it)
      if (it->second.node.lock() == change.node && it->second.shell == change.entries) showing.push_back(it->second);
    for (const Shown& s : showing) {
      if (change.entries) refill(s, change.node);
      else update_item(s, change.node);
    }
  }
}

// The entries of a menu on show, made again: those of this one menu, not of the whole tree.
void GtkDesktop::refill(const Shown& s, const std::shared_ptr<MenuNode>& container) {
  if (!tracked_widget(s)) return;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(s.widget));
  // GTK returned a list of its own, so destroying the items does not disturb the walk; only the
  // list itself has to be freed. Nested submenus go with their items.
  for (GList* k = kids; k; k = k->next) gtk_widget_destroy(GTK_WIDGET(k->data));
  g_list_free(kids);
  // make_item is called directly, not through fill_shell, because the shell is still tracked and
  // would otherwise get a second entry in shown_.
  for (const auto& child : container->children) gtk_menu_shell_append(GTK_MENU_SHELL(s.widget), make_item(child, s.ctx));
  // New GTK widgets start hidden. On a GtkMenu this call shows the entries without popping up the
  // menu itself.
  gtk_widget_show_all(s.widget);
}

// One item on show brought to its node's fields, in place; an icon item that gains or
// loses its picture is made again in its place.
void GtkDesktop::update_item(const Shown& s, const std::shared_ptr<MenuNode>& node) {
  if (!tracked_widget(s) || is_separator(*node)) return;
  GtkWidget* item = s.widget;
  const bool pictured = image_of(item) != nullptr;
  const bool wants_picture = node->icon && (node->kind == MenuNode::Kind::Icon || node->kind == MenuNode::Kind::Submenu);
  // A picture needs a box as the item's child instead of a bare label, so gaining or losing one
  // means making a new item.
  if (pictured != wants_picture) {
    GtkWidget* parent = gtk_widget_get_parent(item);
    if (!parent || !GTK_IS_MENU_SHELL(parent)) return;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(parent));
    // The new item goes in at the old one's index before the old one is destroyed, which keeps the
    // place. With entries A, B, C and B changing, B has index 1: inserting gives A, new B, B, C,
    // and destroying the old one leaves A, new B, C.
    const int position = g_list_index(kids, item);
    g_list_free(kids);
    // This tracks the new item, and its whole submenu if it has one; destroying the old item below
    // ends the tracking of the old widgets.
    GtkWidget* again = make_item(node, s.ctx);
    gtk_menu_shell_insert(GTK_MENU_SHELL(parent), again, position);
    gtk_widget_show_all(again);
    gtk_widget_destroy(item);
    return;
  }
  if (auto* al = accel_label_of(item)) gtk_label_set_text(GTK_LABEL(al), node->text.c_str());
  gtk_widget_set_sensitive(item, node->enabled ? TRUE : FALSE);
  show_checked(item, node->checked);
  // make_item gives submenu headings no accelerator, so an update does not add one either.
  if (node->kind != MenuNode::Kind::Submenu) show_accelerator(item, node->accelerator, s.ctx.accel);
  if (GtkImage* image = image_of(item); image && node->icon) {
    GdkPixbuf* small = small_icon(*node->icon);
    gtk_image_set_from_pixbuf(image, small);
    g_object_unref(small);
  }
}

bool GtkDesktop::tracked_widget(const Shown& s) const {
  auto [from, to] = shown_.equal_range(s.tracker->key);
  for (auto it = from; it != to; ++it)
    if (it->second.tracker == s.tracker) return true;
  return false;
}

std::vector<MonitorInfo> GtkDesktop::monitors() {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  // Having no display is not an error here: the list is simply empty.
  if (!display) return out;
  GdkMonitor* primary = primary_of(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    out.push_back(monitor_info(m, m == primary));
  }
  return out;
}

// Empty when the window is gone, or when there is no display or no monitor. A window not yet
// realized has no GdkWindow to locate and is reported on the primary monitor.
std::optional<MonitorInfo> GtkDesktop::current_monitor(const Window& window) {
  auto t = lookup_(window.label());
  GdkDisplay* display = gdk_display_get_default();
  if (!t || !display) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(t->window);
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : primary_of(display);
  if (!m) return std::nullopt;
  return monitor_info(m, m == primary_of(display));
}

// Answers 0,0 when there is no display, seat or pointer. Otherwise the logical position is scaled
// by the monitor under the pointer: 700,300 on a monitor of scale 2 gives 1400,600.
Point GtkDesktop::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Point{0, 0};
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
  return Point{std::int64_t{x} * scale, std::int64_t{y} * scale};
}

// A mapped window is measured through its GdkWindow, a hidden one through what GTK remembers of
// it. The fields after that branch come from the widget and its settings and hold in both cases.
std::expected<WindowFacts, std::string> GtkDesktop::window_facts(const Window& window) {
  auto t = lookup_(window.label());
  if (!t) return std::unexpected(window_gone(window));
  GtkWindow* win = GTK_WINDOW(t->window);
  WindowFacts f;
  const char* title = gtk_window_get_title(win);
  f.title = title ? title : "";
  const int scale = gtk_widget_get_scale_factor(t->window);
  f.scale_factor = scale;
  GdkWindow* gw = gtk_widget_get_window(t->window);
  if (gw && gtk_widget_get_mapped(t->window)) {
    int x = 0, y = 0;
    // The origin is where the content begins, in screen coordinates, without the decorations.
    gdk_window_get_origin(gw, &x, &y);
    f.inner_position = Point{std::int64_t{x} * scale, std::int64_t{y} * scale};
    f.inner_size = Size{std::int64_t{gdk_window_get_width(gw)} * scale, std::int64_t{gdk_window_get_height(gw)} * scale};
    GdkRectangle frame{};
    // The frame adds the borders and title bar drawn by the window manager, which is what sets the
    // outer values apart from the inner ones.
    gdk_window_get_frame_extents(gw, &frame);
    const Rect outer = scaled(frame, scale);
    f.outer_position = outer.position;
    f.outer_size = outer.size;
    const GdkWindowState state = gdk_window_get_state(gw);
    f.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    f.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    f.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    f.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
  } else {
    // Not on screen (hidden): where GTK will put it back.
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &w, &h);
    // No frame can be measured for a hidden window, so inner and outer values are the same. Full
    // screen, minimized and always on top keep their default of false.
    f.inner_position = f.outer_position = Point{std::int64_t{x} * scale, std::int64_t{y} * scale};
    f.inner_size = f.outer_size = Size{std::int64_t{w} * scale, std::int64_t{h} * scale};
    f.maximized = gtk_window_is_maximized(win);
  }
  f.focused = gtk_window_is_active(win);
  f.decorated = gtk_window_get_decorated(win);
  f.resizable = gtk_window_get_resizable(win);
  // Derived rather than asked for: maximizable follows resizable, and minimizable is reported as
  // true for every window.
  f.maximizable = f.resizable;
  f.minimizable = true;
  f.closable = gtk_window_get_deletable(win);
  // This is the widget's own flag, so a minimized window still counts as visible.
  f.visible = gtk_widget_get_visible(t->window);
  f.enabled = gtk_widget_get_sensitive(t->window);
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  if (GtkSettings* settings = gtk_widget_get_settings(t->window))
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  const std::string theme = common::ascii_lower(theme_name ? theme_name : "");
  // g_object_get returned an allocated copy of the name. It stays null when there are no settings,
  // which g_free accepts.
  g_free(theme_name);
  // Either sign is enough: a theme named "Adwaita-dark" counts as dark even when the dark
  // preference is off.
  f.theme = prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light";
  return f;
}

// GTK passes this on to the window manager as a request, so window_facts asked straight afterwards
// may still show the old state.
std::expected<void, std::string> GtkDesktop::toggle_maximize(const Window& window) {
  auto t = lookup_(window.label());
  if (!t) return std::unexpected(window_gone(window));
  GtkWindow* win = GTK_WINDOW(t->window);
  if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
  else gtk_window_maximize(win);
  return {};
}

std::expected<WebviewFacts, std::string> GtkDesktop::webview_facts(const Window& window) {
  auto t = lookup_(window.label());
  if (!t) return std::unexpected(window_gone(window));
  const int scale = gtk_widget_get_scale_factor(t->window);
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(t->webview), &a);
  if (!gtk_widget_get_realized(GTK_WIDGET(t->webview))) {
    // Not laid out yet: it will fill the window.
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(t->window), &w, &h);
    a = GtkAllocation{0, 0, w, h};
  }
  // Scaled to physical pixels like the other facts: a view of 800 by 600 at scale 2 is reported as
  // 1600 by 1200.
  return WebviewFacts{Point{std::int64_t{a.x} * scale, std::int64_t{a.y} * scale},
                      Size{std::int64_t{a.width} * scale, std::int64_t{a.height} * scale}};
}

std::expected<void, std::string> GtkDesktop::toggle_devtools(const Window& window) {
  auto t = lookup_(window.label());
  if (!t) return std::unexpected(window_gone(window));
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(t->webview);
  // The inspector has a web view of its own only while it is loaded, so this tells open from
  // closed.
  if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
  else webkit_web_inspector_show(inspector);
  return {};
}

// Calls `done` at most once. It does so before returning, with an error, when the window is gone
// or not mapped or the menu does not appear; otherwise later, from an idle callback after the menu
// has closed.
void GtkDesktop::popup(App&, const Window& window, std::shared_ptr<MenuNode> menu, std::optional<Point> at,
                       PopupDone done) {
  auto t = lookup_(window.label());
  if (!t) return done(std::unexpected(window_gone(window)));
  GdkWindow* gw = gtk_widget_get_window(t->window);
  if (!gw || !gtk_widget_get_mapped(t->window))
    return done(std::unexpected("window " + window.label() + " is not on screen"));
  auto state = std::make_shared<PopupState>();
  state->done = std::move(done);
  // The items hold the state only weakly. The "deactivate" handler connected below holds a share
  // that lasts as long as the menu does.
  std::weak_ptr<PopupState> weak = state;
  // A pop-up on show keeps what it showed: it is not followed.
  GtkWidget* gmenu = build_menu(menu, window.label(), nullptr, [weak](const std::string& id) {
    if (auto s = weak.lock()) s->chosen = id;
  }, false);
  state->menu = gmenu;
  gtk_menu_attach_to_widget(GTK_MENU(gmenu), GTK_WIDGET(t->webview), nullptr);
  gtk_widget_show_all(gmenu);
  // The reply goes once the menu has closed and the chosen item (if any) has run: an item's
  // "activate" comes after the menu's "deactivate", in the same turn of the main loop.
  auto* held = new std::shared_ptr<PopupState>(state);
  g_signal_connect_data(
      gmenu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer p) {
        auto s = *static_cast<std::shared_ptr<PopupState>*>(p);
        // The idle source gets its own share of the state, because the handler's share is freed
        // along with the menu.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer q) -> gboolean {
              auto* sp = static_cast<std::shared_ptr<PopupState>*>(q);
              PopupState& st = **sp;
              if (!st.finished) {
                st.finished = true;
                // This can free the share held by the menu's handler. The one in q keeps st valid
                // until `done` has returned.
                if (st.menu) gtk_widget_destroy(st.menu);
                st.menu = nullptr;
                st.done(st.chosen);
              }
              return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<PopupState>(s), [](gpointer q) { delete static_cast<std::shared_ptr<PopupState>*>(q); });
      }),
      held, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PopupState>*>(p); }, GConnectFlags(0));

  const int scale = gtk_widget_get_scale_factor(t->window);
  // The starting value also serves when no pointer is found: the menu then opens at the top left
  // corner of the window.
  GdkRectangle rect{0, 0, 1, 1};
  if (at) {
    // From physical back to logical pixels, dropping any remainder: 301,120 at scale 2 becomes
    // 150,60.
    rect.x = static_cast<int>(at->x / scale);
    rect.y = static_cast<int>(at->y / scale);
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Already logical and relative to the window, so no scaling is needed.
    if (pointer) gdk_window_get_device_position(gw, pointer, &rect.x, &rect.y, nullptr);
  }
  // The same corner for both anchors puts the menu's top left corner on the point, from where it
  // opens to the right and down.
  gtk_menu_popup_at_rect(GTK_MENU(gmenu), gw, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  if (!gtk_widget_get_visible(gmenu) && !state->finished) {
    // No grab to be had, so no menu: say so rather than never answering.
    state->finished = true;
    gtk_widget_destroy(gmenu);
    state->menu = nullptr;
    state->done(std::unexpected(std::string("the menu could not be shown")));
  }
}

// Takes the menu bar and its shortcuts off a window, leaving bar.menu as it is. When the window is
// gone its widgets go with it, so only the bookkeeping kept here is released.
void GtkDesktop::clear_bar(const std::string& label, MenuBar& bar) {
  auto t = lookup_(label);
  if (bar.bar) {
    // Otherwise GObject would write null through this address when the widget dies, perhaps after
    // the field already holds another menu bar.
    g_object_remove_weak_pointer(G_OBJECT(bar.bar), reinterpret_cast<gpointer*>(&bar.bar));
    if (t) gtk_widget_destroy(bar.bar);
    bar.bar = nullptr;
  }
  if (bar.accel) {
    if (t) gtk_window_remove_accel_group(GTK_WINDOW(t->window), bar.accel);
    // Releases the reference from gtk_accel_group_new; the window held one of its own while the
    // group was added.
    g_object_unref(bar.accel);
    bar.accel = nullptr;
  }
}

// Expects an empty bar, as clear_bar leaves it. A null menu is no error: the window simply stays
// without a menu bar.
void GtkDesktop::fill_bar(const std::string& label, MenuBar& bar) {
  auto t = lookup_(label);
  if (!t || !bar.menu) return;
  bar.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(t->window), bar.accel);
  bar.bar = gtk_menu_bar_new();
  // Sets bar.bar to null when the widget is destroyed along with its window. GObject keeps the
  // address of the field, so the MenuBar must not move in memory until clear_bar has removed this.
  g_object_add_weak_pointer(G_OBJECT(bar.bar), reinterpret_cast<gpointer*>(&bar.bar));
  fill_shell(bar.bar, bar.menu, MenuContext{label, bar.accel, nullptr, true});
  gtk_box_pack_start(GTK_BOX(t->box), bar.bar, FALSE, FALSE, 0);
  // Packing puts the menu bar after what the box already holds; this moves it to the top.
  gtk_box_reorder_child(GTK_BOX(t->box), bar.bar, 0);
  gtk_widget_show_all(bar.bar);
}

std::expected<void, std::string> GtkDesktop::set_window_menu(const Window& window, std::shared_ptr<MenuNode> menu) {
  if (!lookup_(window.label())) return std::unexpected(window_gone(window));
  MenuBar& bar = bars_[window.label()];
  // The same menu still on show needs no work, since changes inside it arrive through
  // menu_changed. If bar.bar is null, say because the window was closed and opened again under the
  // same label, the menu bar is built anew.
  if (bar.menu == menu && bar.bar) return {};
  // The old menu bar must go first, because fill_bar overwrites both pointers without releasing
  // them.
  clear_bar(window.label(), bar);
  bar.menu = std::move(menu);
  fill_bar(window.label(), bar);
  return {};
}

// ---- status icons ----

namespace {
// The icon files the trays show. The program ends with _exit, past every destructor: an exit
// hook removes them, and their folder once it is empty.
struct IconFiles {
  std::mutex mu;
  std::set<fs::path> files;  // guarded by mu (loop thread and the exit hook)
};
IconFiles& icon_files() {
  static auto* files = new IconFiles;  // still there for the exit hook, whatever ends first
  return *files;
}
void remove_icon_files() {
  auto& f = icon_files();
  std::lock_guard l(f.mu);
  std::set<fs::path> folders;
  for (const auto& file : f.files) {
    ::unlink(file.c_str());
    // A set, since several icons usually share a folder. Folders are tried only after all the
    // files are gone, as rmdir refuses one that still has something in it.
    folders.insert(file.parent_path());
  }
  f.files.clear();
  for (const auto& folder : folders) ::rmdir(folder.c_str());  // only when empty
}
void note_icon_file(const fs::path& file) {
  static std::once_flag hooked;
  // The hook is added once, with the first icon file; a run that writes none adds no hook.
  std::call_once(hooked, [] { add_exit_hook(remove_icon_files); });
  auto& f = icon_files();
  std::lock_guard l(f.mu);
  f.files.insert(file);
}
void drop_icon_file(const fs::path& file) {
  auto& f = icon_files();
  std::lock_guard l(f.mu);
  // Forgotten and deleted under the same lock, so the exit hook sees the file either listed or
  // gone.
  f.files.erase(file);
  ::unlink(file.c_str());
}
}  // namespace

// Holds a reference to the desktop and calls remove_tray when destroyed, so the desktop has to
// outlive it.
struct GtkDesktop::TrayHandle final : TrayIcon {
  GtkDesktop& desktop;
  AppIndicator* indicator = nullptr;
  // The last state applied in full; update and write_icon compare the next one with it to skip
  // work.
  TrayState state;
  // Part of both the indicator's id and the icon file names, which keeps the trays of one program
  // apart.
  std::uint64_t serial;
  // Counts the files written for this tray: with serial 3 they are named tray-3-1.png,
  // tray-3-2.png and so on.
  std::uint64_t icon_version = 0;
  // Empty until the first icon has been written.
  fs::path icon_file;
  GtkWidget* menu_widget = nullptr;

  TrayHandle(GtkDesktop& d, std::uint64_t n) : desktop(d), serial(n) { desktop.add_tray(this); }
  ~TrayHandle() override {
    desktop.remove_tray(this);
    // Null when creating the indicator failed; the half-made tray is then destroyed through here
    // as well.
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu_widget) gtk_widget_destroy(menu_widget);
    if (!icon_file.empty()) drop_icon_file(icon_file);
  }

  std::expected<void, std::string> write_icon(const TrayState& next) {
    // A state without an icon writes nothing and leaves the picture shown before in place.
    if (!next.icon) return {};
    // Compares the Image object and not its pixels: the same picture in a new Image is written
    // again under a new name.
    if (next.icon == state.icon && next.icon_dir == state.icon_dir && !icon_file.empty()) return {};
    auto png = encode_png(*next.icon);
    if (!png) return std::unexpected(png.error());
    std::error_code ec;
    fs::create_directories(next.icon_dir, ec);
    if (ec) return std::unexpected("failed to write the tray icon in " + next.icon_dir.string() + ": " + ec.message());
    fs::permissions(next.icon_dir, fs::perms::owner_all, ec);
    // A new name for every icon: tray hosts cache icons by name.
    const fs::path file =
        next.icon_dir / ("tray-" + std::to_string(serial) + "-" + std::to_string(++icon_version) + ".png");
    // Readable by the tray host, which runs as the same user.
    if (auto w = common::write_file_atomic(file, *png, 0600); !w)
      return std::unexpected("failed to write the tray icon " + file.string() + ": " + std::strerror(w.error()));
    note_icon_file(file);
    if (!icon_file.empty() && icon_file != file) drop_icon_file(icon_file);
    icon_file = file;
    app_indicator_set_icon_theme_path(indicator, next.icon_dir.c_str());
    // The file's full path serves as the icon name. The last argument is the description for
    // accessibility tools, for which the tooltip is used.
    app_indicator_set_icon_full(indicator, file.c_str(), next.tooltip ? next.tooltip->c_str() : "");
    return {};
  }

  // Tray menus have no accelerator group, so shortcuts are only drawn, and their predefined
  // actions act on the window labelled "main". The shared empty menu is not tracked, because
  // nothing ever changes it.
  void set_menu(const TrayState& next) {
    // A StatusNotifier item always has a menu, if only an empty one.
    static const auto empty = [] {
      auto n = std::make_shared<MenuNode>();
      n->kind = MenuNode::Kind::Menu;
      return n;
    }();
    // Followed from now on: a change of one item changes that item alone.
    GtkWidget* menu = desktop.build_menu(next.menu ? next.menu : empty, "main", nullptr, nullptr, next.menu != nullptr);
    gtk_widget_show_all(menu);
    // The new menu is handed over before the old one is destroyed, so the indicator is not left
    // with a destroyed menu.
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The menu shown before goes: it would otherwise stay, and be followed, for nothing.
    if (menu_widget) gtk_widget_destroy(menu_widget);
    menu_widget = menu;
  }

  std::expected<void, std::string> update(const TrayState& next) override {
    // The only step that can fail comes first, so after an error the title, menu and visibility
    // are still those of the previous state.
    if (auto r = write_icon(next); !r) return r;
    // The tooltip is sent as the indicator's title, and the title as its label, the text beside
    // the icon.
    app_indicator_set_title(indicator, next.tooltip ? next.tooltip->c_str() : "");
    app_indicator_set_label(indicator, next.title ? next.title->c_str() : "", "");
    // The menu is built again only when it is another menu.
    if (!menu_widget || next.menu != state.menu) set_menu(next);
    app_indicator_set_status(indicator, next.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    // Last, because the comparisons above need the previous state.
    state = next;
    return {};
  }
};

namespace {
// StatusNotifier items need a watcher on the session bus, run by the desktop's tray.
std::expected<void, std::string> tray_host_running() {
  // Asks three things in turn: is there a session bus, does anyone own the watcher's name, and
  // does that watcher know a tray host. The calls block the loop thread, with each of the two
  // questions on the bus limited to 1000 ms.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("no system tray: no session bus (" + why + ")");
  }
  // Takes over the reference from g_bus_get_sync, so each return below releases it.
  const common::GObjectPtr<GDBusConnection> unref(bus);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  if (!owned) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("no system tray: the session bus did not answer (" + why + ")");
  }
  // Has to be a gboolean, which is as wide as an int: that is what the "b" format writes, and a
  // C++ bool would be too small.
  gboolean has = FALSE;
  g_variant_get(owned, "(b)", &has);
  g_variant_unref(owned);
  if (!has) return std::unexpected(std::string("no system tray: no StatusNotifier host is running on the session bus"));
  GVariant* prop = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (!prop) {
    if (error) g_error_free(error);
    return {};  // a watcher that does not say: take it at its word
  }
  GVariant* inner = nullptr;
  // Unpacking a "v" returns a new reference to the value inside, which is released separately from
  // the reply around it.
  g_variant_get(prop, "(v)", &inner);
  // The type is checked first because a property may hold any type, and reading another one as a
  // boolean is an error in GLib.
  const bool registered = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(prop);
  if (!registered) return std::unexpected(std::string("no system tray: the StatusNotifier watcher has no tray host"));
  return {};
}
}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> GtkDesktop::create_tray(const TrayState& state) {
  // Asked first because an indicator can be created without any tray to show it, and the caller
  // would then see success and no icon.
  if (auto r = tray_host_running(); !r) return std::unexpected(r.error());
  // The number is used up even if a later step fails, so ids and file names are not reused within
  // a run.
  auto tray = std::make_unique<TrayHandle>(*this, ++tray_serial_);
  std::string id = app_.context().identifier + "-" + std::to_string(tray->serial);
  // Created without an icon name; the update below supplies the picture.
  tray->indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return std::unexpected(std::string("failed to create the tray icon"));
  // On failure the unique_ptr destroys the tray, which hides the indicator again and deregisters
  // it from the desktop.
  if (auto r = tray->update(state); !r) return std::unexpected(r.error());
  return tray;
}

}  // namespace quorvane::shell
