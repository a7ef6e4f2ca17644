// Native message dialogs, and ending the program so that it can start again.
#include "shell/shell.h"

namespace kavri::shell {

namespace {

// Carries the caller's callback from show_message to the dialog's "response" handler. The signal
// connection owns it and frees it through free_answer.
struct Answer {
    std::function<void(bool)> answered;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    // The callback is taken out and the field emptied before the dialog is destroyed, so it runs
    // at most once and with the dialog already gone. Only the confirm button yields true: Cancel,
    // OK and closing the window all yield false.
    auto answered = std::move(answer->answered);
    answer->answered = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (answered) answered(response == GTK_RESPONSE_ACCEPT);
}

void free_answer(gpointer data, GClosure*) { delete static_cast<Answer*>(data); }

}  // namespace

void Shell::show_message(MessageDialog dialog) {
    // A message posted after close() is dropped, and then `answered` is never called.
    post([dialog = std::move(dialog)]() mutable {
        const GtkMessageType type =
            dialog.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
        // The text goes in as an argument to "%s", so a percent sign in it is shown as it stands.
        GtkWidget* widget = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), type, GTK_BUTTONS_NONE,
                                                   "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.empty() ? app_config::product : dialog.title.c_str());
        if (dialog.confirm.empty()) {
            gtk_dialog_add_button(GTK_DIALOG(widget), "OK", GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
        } else {
            gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel.c_str(), GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(widget), dialog.confirm.c_str(), GTK_RESPONSE_ACCEPT);
            gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
        }
        g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new Answer{std::move(dialog.answered)},
                              free_answer, static_cast<GConnectFlags>(0));
        gtk_widget_show(widget);
    });
}

void Shell::restart_after_exit(std::function<void()> then) {
    post([this, then = std::move(then)]() mutable {
        // Quitting only ends the main loop; main() calls this afterwards, so it must be stored
        // first.
        after_exit = std::move(then);
        g_application_quit(G_APPLICATION(application));
    });
}

}  // namespace kavri::shell
