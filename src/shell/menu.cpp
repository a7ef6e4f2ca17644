// The application menu: the menu bar of window `main`, made from the menu's
// table (bridge.h).
#include "shell/shell.h"

namespace kavri::shell {

namespace {

// Turns the table's "&" marker into GTK's "_" and doubles real underscores so that they stay
// visible: "&Save_as" becomes "_Save__as".
std::string mnemonic(const char* label) {
    std::string out;
    for (const char* p = label; *p; ++p) {
        if (*p == '_') out += "__";
        else if (*p == '&') out += '_';
        else out += *p;
    }
    return out;
}

struct Activation {
    Shell* shell;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    // The updates pointer is read at the click, not kept from when the menu was built.
    on_menu(*a->shell, a->id, a->shell->ctx.updates);
}

// Ends the main loop, whereas closing the window only hides it.
void on_quit(GtkMenuItem*, gpointer data) { g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->application)); }

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* make_item(Shell& shell, GtkAccelGroup* accel, const MenuItem& item) {
    // An entry without a label is a separator, and its other fields are ignored.
    if (!item.label) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(mnemonic(item.label).c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.accel) {
        guint key = 0;
        GdkModifierType mods = static_cast<GdkModifierType>(0);
        gtk_accelerator_parse(item.accel, &key, &mods);
        // Either the menu takes the key combination itself, or the label merely displays it and
        // the key press is left to whatever has the focus.
        if (menu_takes_keys(item)) {
            gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        } else {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
            if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
        }
    }
    // `quits` wins over an id, and an item with neither does nothing when chosen. on_quit gets the
    // shell itself, which the menu doesn't own, so only the Activation below needs freeing.
    if (item.quits) {
        g_signal_connect(widget, "activate", G_CALLBACK(on_quit), &shell);
    } else if (item.id) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Activation{&shell, item.id},
                              free_activation, static_cast<GConnectFlags>(0));
    }
    return widget;
}

GtkWidget* make_submenu(Shell& shell, GtkAccelGroup* accel, const Submenu& submenu) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const auto& item : submenu.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(shell, accel, item));
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic(submenu.label).c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    return top;
}

}  // namespace

// The table is read once, here, so ctx.updates must be set before the window is created, as
// on_startup does; a later change would not alter the items.
GtkWidget* build_menu(Shell& shell, GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu_table(updates::enabled(shell.ctx.updates.get())))
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_submenu(shell, accel, submenu));
    return bar;
}

}  // namespace kavri::shell
