// Application updates: the background schedule, checks against the update
// server, the signed download, and installing into the running AppImage.
//
// The whole feature is on only while the environment names an AppImage
// (`APPIMAGE`, read anew at each use, an empty value counts) and the build
// has an update key. A check asks the update server for a release; one whose
// version differs from the running one is downloaded, verified against the
// key and kept in memory until the person chooses to restart into it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.h"
#include "common/app.h"
#include "common/command.h"
#include "common/result.h"
#include "common/url.h"

namespace kavri::updates {

// Bounds of the update exchanges. A server that stops answering ends the
// check as a failure instead of keeping every later check out.
struct Limits {
    long connect_ms = 10'000;
    long stall_seconds = 30;  // fewer than stall_bytes a second for this long fails
    long stall_bytes = 1024;
    long release_total_ms = 60'000;     // the update request, redirects included
    long package_total_ms = 1'800'000;  // the package download, redirects included
    std::size_t release_max = std::size_t(1) << 20;
    std::size_t package_max = std::size_t(512) << 20;
    int max_redirects = 5;
};

// What the program gives the update module at start-up; tests give their own.
struct Settings {
    // The base64 text (152 characters) of a minisign public-key file; empty
    // when the build has no key, which turns the feature off.
    std::string public_key;
    // The update server used when KAVRI_UPDATES_URL is unset.
    std::string default_server = app_config::update_server;
    // Trust roots for the update server and the package, as PEM; empty: the system's.
    std::string trust_roots;
    Limits limits;
    // The program's arguments, given again to the new program after a restart.
    std::vector<std::string> arguments;
    // The schedule's pauses.
    std::function<void(std::chrono::seconds)> sleep;
    // Receives each report line ("[updates] ..."); null writes it to standard error.
    std::function<void(const std::string&)> log;
};

// A downloaded update: the offered release and its verified package.
struct Pending {
    std::string version;  // the offered version, a semantic version
    std::string bytes;    // the whole package, verified
};

// The update state, one per process: nothing pending and no check running at start.
struct Updates {
    explicit Updates(Settings s) : settings(std::move(s)) {}

    const Settings settings;
    std::mutex pending_mutex;
    std::optional<Pending> pending;  // held only to copy, store or take
    std::atomic<bool> checking{false};
};

// ------------------------------------------------------------ schedule and checks

// Schedule: a background check 30 s after start, then 14400 s after each
// check has finished, on a detached thread of its own. Does nothing unless
// the feature is on; a build without a key says so in one line.
void start(App& app, std::shared_ptr<Updates> updates);

// True when update checks are possible now: an AppImage and a key.
bool enabled(const Updates* updates);

// One check: offers a pending update again (interactive only) or asks the
// server, then reports the outcome (a line for a failure; dialogs for a
// check the person started, and "Update ready" for any new download).
// Returns once the outcome is reported; a check that finds another running
// returns at once and reports nothing.
void check(App& app, const std::shared_ptr<Updates>& updates, bool interactive);

// Starts an interactive check on the blocking pool and returns (the Help item).
void check_soon(App& app, std::shared_ptr<Updates> updates);

// The update address: the server's base (KAVRI_UPDATES_URL without its
// trailing "/", or the default server), the update path with its three
// placeholders, and the build query.
Result<url::Url> endpoint(std::string_view default_server);

// Asks the update server for a release; when one with another version is
// offered, downloads and verifies it and keeps it pending. Gives its
// version, none when nothing else is offered, or the failure's text.
Result<std::optional<std::string>> download(Updates& updates);

// Puts up "Update ready" for a pending update and returns at once.
void ask_to_restart(App& app, const std::shared_ptr<Updates>& updates, const std::string& version);

// Takes the pending update, writes it over the AppImage and restarts into
// it once the program has ended; reports a failure. Nothing stays pending.
void install_and_restart(App& app, Updates& updates);

// ------------------------------------------------------------ the pieces

// A semantic version: major.minor.patch[-pre-release][+build].
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre, build;
    bool operator==(const Version&) const = default;
    std::string text() const;
};
std::optional<Version> parse_version(std::string_view text);

// What the update server offers for this program.
struct Release {
    Version version;
    std::string url;        // the package address
    std::string signature;  // base64 of a minisign signature file
};

// Platform keys tried in order: the package kind's first.
inline const std::vector<std::string> platform_keys = {"linux-x86_64-appimage", "linux-x86_64"};

// Reads a release description (the body of a success answer) and picks the
// package for this platform. None when its version is the running one.
Result<std::optional<Release>> read_release(std::string_view body, const Version& running);

// True for an RFC 3339 date-time ("2024-05-01T12:00:00Z", "...+02:00").
bool rfc3339(std::string_view text);

// The update address with its placeholders filled, both as written and
// percent-encoded.
std::string fill_placeholders(std::string address);

// Verifies a package against its signature (base64 of a minisign signature
// file) under the public key (base64 of a minisign public-key file), and
// that the signature's trusted comment names the offered version.
Status verify(std::string_view package, std::string_view signature, std::string_view public_key,
              const Version& offered);

// Writes a downloaded package over the AppImage that runs this program
// (`APPIMAGE`, which must be an absolute path to a regular file, while the
// program runs from below `APPDIR`): a temporary file beside it with the old
// mode, synced and renamed into place. Gives the path written.
Result<std::string> install(std::string_view bytes);

// Starts `program` with `arguments` and returns; the failure's text when it cannot.
Status launch(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace kavri::updates

namespace kavri {
// The page's `check_for_updates`: an interactive check; answers null, always,
// once the check has reported its outcome.
void check_for_updates_command(Context& ctx, Call call, Responder respond);
}  // namespace kavri
