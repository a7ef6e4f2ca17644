// Update checks: the schedule, one check at a time, and how each outcome is
// reported: a line for a failure, dialogs for a check the person started,
// and "Update ready" whenever a check has just downloaded an update.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/runtime.h"
#include "updates/updates.h"

namespace kavri::updates {

namespace {

// The wait before the first scheduled check, counted from `start`.
constexpr std::chrono::seconds first_delay{30};
// 14400 seconds is four hours. It runs from the end of one check to the start of the next, so a
// slow download pushes the following check back.
constexpr std::chrono::seconds pause{14400};

// Tests only that the variable exists, so an empty value counts too. `install` makes the stricter
// test of the path before it writes anything.
bool appimage() { return std::getenv("APPIMAGE") != nullptr; }

// An empty `std::function` throws when called, so the sink is tested first and stderr takes the
// line instead.
void log(const std::function<void(const std::string&)>& sink, const std::string& line) {
    if (sink) {
        sink(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void sleep(const Settings& settings, std::chrono::seconds how_long) {
    if (settings.sleep) {
        settings.sleep(how_long);
    } else {
        std::this_thread::sleep_for(how_long);
    }
}

MessageDialog message(std::string title, std::string text, MessageDialog::Kind kind) {
    MessageDialog dialog;
    dialog.title = std::move(title);
    dialog.message = std::move(text);
    dialog.kind = kind;
    return dialog;
}

}  // namespace

// The null test comes first, so callers may pass a null pointer.
bool enabled(const Updates* updates) { return updates && !updates->settings.public_key.empty() && appimage(); }

// The detached thread shares ownership of `updates` but holds `app` as a plain pointer, so the App
// must outlive it. A run outside an AppImage returns before the key test and so logs nothing about
// a missing key.
void start(App& app, std::shared_ptr<Updates> updates) {
    if (!appimage() || !updates) return;
    if (updates->settings.public_key.empty()) {
        log(updates->settings.log, "[updates] this build has no update key, so it does not check for updates");
        return;
    }
    std::thread([app = &app, updates = std::move(updates)] {
        sleep(updates->settings, first_delay);
        for (;;) {
            check(*app, updates, false);
            sleep(updates->settings, pause);
        }
    }).detach();
}

// Runs on the caller's thread and blocks through the whole download, so callers hand it to a
// background thread. An offer is shown only after `checking` is cleared.
void check(App& app, const std::shared_ptr<Updates>& updates, bool interactive) {
    if (!enabled(updates.get())) return;
    // `exchange` returns the old value, so of two callers arriving together exactly one gets false
    // and goes on. The other returns at once, without a dialog even when `interactive` is true.
    if (updates->checking.exchange(true)) return;

    std::optional<std::string> pending;
    {
        // The version is copied under the lock because `install_and_restart` may empty `pending`
        // from another thread.
        std::lock_guard<std::mutex> held(updates->pending_mutex);
        if (updates->pending) pending = updates->pending->version;
    }
    enum class Outcome { ready, up_to_date, failed, nothing } outcome;
    std::string detail;
    if (pending) {
        // With a package already waiting nothing is downloaded. A scheduled check stays silent, so
        // a person who chose "Later" is not asked again every four hours; an interactive one
        // repeats the offer.
        outcome = interactive ? Outcome::ready : Outcome::nothing;
        detail = *pending;
    } else {
        Result<std::optional<std::string>> found = fail("the update check failed");
        try {
            found = download(*updates);
        } catch (const std::exception& e) {
            // An exception becomes an ordinary failure here. If it escaped, `checking` would stay
            // true and block later checks, and the scheduling thread would end the process.
            found = fail(e.what());
        }
        if (!found) {
            outcome = Outcome::failed;
            detail = found.error();
        } else if (*found) {
            outcome = Outcome::ready;
            detail = **found;
        } else {
            outcome = Outcome::up_to_date;
        }
    }
    // Cleared after `download` has stored its package, so the next check finds it pending instead
    // of fetching it again.
    updates->checking = false;

    const std::string product = app_config::product;
    switch (outcome) {
        case Outcome::failed:
            log(updates->settings.log, "[updates] " + detail);
            if (interactive) {
                app.show_message(
                    message("Update check failed",
                            product + " couldn't check for updates. Check your connection and try again.\n\n" + detail,
                            MessageDialog::Kind::warning));
            }
            break;
        case Outcome::ready: ask_to_restart(app, updates, detail); break;
        case Outcome::up_to_date:
            if (interactive) {
                app.show_message(message("You're up to date",
                                         product + " " + app_config::version + " is the newest version.",
                                         MessageDialog::Kind::info));
            }
            break;
        case Outcome::nothing: break;
    }
}

void check_soon(App& app, std::shared_ptr<Updates> updates) {
    Runtime::instance().run_blocking([app = &app, updates = std::move(updates)] { check(*app, updates, true); });
}

void ask_to_restart(App& app, const std::shared_ptr<Updates>& updates, const std::string& version) {
    MessageDialog dialog = message("Update ready",
                                   std::string(app_config::product) + " " + version +
                                       " is ready. Restart now to finish updating. Or keep working and restart later.",
                                   MessageDialog::Kind::info);
    dialog.confirm = "Restart Now";
    dialog.cancel = "Later";
    // "Later" leaves the update pending; the next check started by the
    // person offers it again.
    dialog.answered = [app = &app, updates](bool restart) {
        if (!restart) return;
        // Installing writes and syncs a whole package, so it gets its own thread rather than
        // holding up the one that delivers the answer.
        std::thread([app, updates] { install_and_restart(*app, *updates); }).detach();
    };
    app.show_message(std::move(dialog));
}

void install_and_restart(App& app, Updates& updates) {
    std::optional<Pending> taken;
    {
        std::lock_guard<std::mutex> held(updates.pending_mutex);
        // Swapping takes the package out in one step, so a second "Restart Now" finds nothing and
        // returns. After a failed install nothing is pending either, and the next check downloads
        // again.
        taken.swap(updates.pending);
    }
    if (!taken) return;
    auto written = install(taken->bytes);
    // Frees the package bytes as soon as they are written; `written` holds its own path string.
    taken.reset();
    if (!written) {
        log(updates.settings.log, "[updates] install failed: " + written.error());
        app.show_message(message("Update failed", "The update couldn't be installed.\n\n" + written.error(),
                                 MessageDialog::Kind::warning));
        return;
    }
    // The callback owns copies of the path, arguments and log sink, since `updates` is only a
    // reference and may not last until it runs.
    app.restart_after_exit([program = *written, arguments = updates.settings.arguments, sink = updates.settings.log] {
        auto started = launch(program, arguments);
        if (!started) log(sink, "[updates] restart failed: " + started.error());
    });
}

}  // namespace kavri::updates

namespace kavri {

// The page gets the same null reply whether updates are unavailable, the check failed or one was
// found; the outcome itself is shown in dialogs.
void check_for_updates_command(Context& ctx, Call, Responder respond) {
    if (!ctx.app || !ctx.updates) return respond(Reply(NullReply{}));
    off_main([app = ctx.app, updates = ctx.updates] { updates::check(*app, updates, true); },
             [respond](const Status&) { respond(Reply(NullReply{})); });
}

}  // namespace kavri
