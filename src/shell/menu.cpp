// The application menu: the menu bar of window `main`.
#include "shell/shell.h"

namespace kavri::shell {

namespace {

struct Item {
    const char* id;     // the program's own items; null for predefined ones
    const char* label;  // "&" marks the mnemonic letter
    const char* accel;  // GTK accelerator text, or null
    bool enabled = true;
    bool grab_keys = true;  // false: the shortcut is only shown, its keys go to the page
};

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
    on_menu(*a->shell, a->id, a->shell->ctx.updates);
}

void on_quit(GtkMenuItem*, gpointer data) { g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->application)); }

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* make_item(Shell& shell, GtkAccelGroup* accel, const Item& item) {
    if (!item.label) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(mnemonic(item.label).c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.accel) {
        guint key = 0;
        GdkModifierType mods = static_cast<GdkModifierType>(0);
        gtk_accelerator_parse(item.accel, &key, &mods);
        if (item.grab_keys && item.enabled) {
            gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        } else {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
            if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
        }
    }
    if (item.id) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Activation{&shell, item.id},
                              free_activation, static_cast<GConnectFlags>(0));
    }
    return widget;
}

GtkWidget* make_submenu(Shell& shell, GtkAccelGroup* accel, const char* label, std::initializer_list<Item> items,
                        GtkWidget** quit = nullptr) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const auto& item : items) {
        GtkWidget* widget = make_item(shell, accel, item);
        if (quit && item.label && std::string(item.label) == "&Quit") *quit = widget;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic(label).c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    return top;
}

constexpr Item separator{nullptr, nullptr, nullptr};

}  // namespace

GtkWidget* build_menu(Shell& shell, GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* quit = nullptr;
    // Predefined items the desktop cannot carry out are shown disabled; Cut,
    // Copy, Paste and Select All only show their keys, which reach the page.
    // Quit is enabled (Ctrl+Q) so that a person can end the program, since
    // closing the window only hides it.
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_submenu(shell, accel, "Kavri Chat",
                                                            {{nullptr, "About Kavri Chat", nullptr},
                                                             separator,
                                                             {"settings", "Settings\u2026", "<Control>comma"},
                                                             separator,
                                                             {nullptr, "&Hide", "<Control>h", false},
                                                             {nullptr, "Hide Others", "<Control><Alt>h", false},
                                                             {nullptr, "Show All", nullptr, false},
                                                             separator,
                                                             {nullptr, "&Quit", "<Control>q"}},
                                                            &quit));
    g_signal_connect(quit, "activate", G_CALLBACK(on_quit), &shell);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_submenu(shell, accel, "File",
                                                            {{"new-message", "New Message", "<Control>n"},
                                                             {"new-channel", "New Channel", "<Control><Shift>n"},
                                                             separator,
                                                             {"find", "Find a Conversation", "<Control>k"},
                                                             separator,
                                                             {"close", "Close Window", "<Control>w"}}));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_submenu(shell, accel, "Edit",
                                                            {{nullptr, "Undo", "<Control>z", false, false},
                                                             {nullptr, "Redo", "<Control>y", false, false},
                                                             separator,
                                                             {nullptr, "Cu&t", "<Control>x", true, false},
                                                             {nullptr, "&Copy", "<Control>c", true, false},
                                                             {nullptr, "&Paste", "<Control>v", true, false},
                                                             {nullptr, "Select &All", "<Control>a", true, false}}));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar),
                          make_submenu(shell, accel, "View", {{nullptr, "Toggle Full Screen", nullptr, false}}));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_submenu(shell, accel, "Window",
                                                            {{nullptr, "&Minimize", "<Control>m", false},
                                                             {nullptr, "Zoom", nullptr, false},
                                                             separator,
                                                             {"show", "Kavri Chat", "<Control>0"}}));
    const bool updates = updates::enabled(shell.ctx.updates.get());
    gtk_menu_shell_append(
        GTK_MENU_SHELL(bar),
        make_submenu(shell, accel, "Help", {{"check-for-updates", "Check for Updates\u2026", nullptr, updates}}));
    return bar;
}

}  // namespace kavri::shell
