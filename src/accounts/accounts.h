// This device's accounts: stored sessions, sign-in, sign-out, device secret.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/app.h"
#include "common/chat.h"
#include "common/command.h"
#include "common/result.h"

namespace kavri {

// The session stored under `origin` in sessions.json, or none; every
// failure counts as none.
std::optional<Session> load_session(const std::filesystem::path& data_dir, const std::string& origin);

// Stores `session` under `origin` in sessions.json (replacing that origin's
// entry; none removes it), keeping other origins' entries of a readable
// file. The file is rewritten whole, for its owner only. Fails with the file
// system's message.
Status store_session(const std::filesystem::path& data_dir, const std::string& origin,
                     const std::optional<Session>& session);

// Removes `origin`'s entry from sessions.json (an absent entry is no error).
Status remove_session(const std::filesystem::path& data_dir, const std::string& origin);

// This device's secret from device.key in the data folder: the file's text
// trimmed of white space when any is left, otherwise a new secret (standard
// base64 of 32 random bytes) written to the file for the owner only.
Result<std::string> device_secret(const std::filesystem::path& data_dir);

// ---------------------------------------------------------------- sign-in

inline constexpr const char* link_malformed_text = "That sign-in request is malformed.";
inline constexpr const char* link_unfinished_text = "Sign-in did not finish. Try again.";
inline constexpr const char* link_event = "link";
inline constexpr const char* link_label_prefix = "link-";
inline constexpr const char* link_path = "/account/link/";
inline constexpr const char* link_done_path = "/account/link/done/";

// The name under which this device is linked, the one other devices list:
// the computer's name as people set it (the pretty host name), else its host
// name, tidied; "Linux computer" when it has none.
inline constexpr const char* unnamed_device = "Linux computer";
// At most this many characters of a name are kept.
inline constexpr std::size_t device_name_max = 64;

// Where a name may come from, asked in this order; each answers nothing when
// it has nothing to say.
struct DeviceNameSources {
    // systemd's hostnamed: its PrettyHostname.
    std::function<std::optional<std::string>()> hostnamed;
    // The text of /etc/machine-info, read for its PRETTY_HOSTNAME.
    std::function<std::optional<std::string>()> machine_info;
    // The host name ("localhost" counts as none).
    std::function<std::optional<std::string>()> host_name;
};

// This computer's sources.
DeviceNameSources system_device_name_sources();
std::string device_name(const DeviceNameSources& sources);
std::string device_name();

// PRETTY_HOSTNAME of a machine-info text (shell-style assignments, quoted or
// not; the last one counts), or none.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// A name fit to show: valid UTF-8, control characters and runs of white
// space made one space, trimmed, cut to device_name_max characters.
std::string tidy_device_name(std::string_view raw);

// The checks of link_start's one-time values: a 43-character challenge, a
// state of 16 to 128 characters, an empty or 122-character handoff key, all
// in the base64url alphabet.
bool link_values_ok(std::string_view challenge, std::string_view state, std::string_view vault_pk);

// The sign-in address on `base` ("scheme://host[:port]/"): /account/link/
// with the pairs challenge, state, device (the device's name), vault_pk (when not empty) and
// prompt=login (when `prompt` is exactly "login"), form-urlencoded.
std::string link_address(std::string_view base, std::string_view challenge, std::string_view state,
                         std::string_view vault_pk, std::string_view prompt, std::string_view device);

// Sign-in window n has reached `address`: when it is the completion page on
// the configured origin, the current window's first result goes to the page
// as the `link` event and the window is closed. True when captured.
bool capture_link(App& app, Chat& chat, std::uint64_t n, std::string_view address);

// Window n's navigation filter: only http and https, and never the
// completion page (captured instead). True allows.
bool on_link_navigation(App& app, Chat& chat, std::uint64_t n, std::string_view target);

// Window n has been destroyed: the current window that delivered nothing
// sends the cancellation.
void on_link_window_destroyed(App& app, Chat& chat, std::uint64_t n);

// The sign-in window's document-start script: keeps the security check visible.
extern const char* const link_window_script;

// {challenge, state, vaultPk, prompt}: opens the sign-in window on the main
// loop and answers once it is open.
void link_start_command(Context& ctx, Call call, Responder respond);
// {code, verifier}: trades the code for this device's token, stores the
// session and answers {"user"}. A token that could not be a header value
// is refused with link_unfinished_text.
void link_finish_command(Context& ctx, Call call, Responder respond);
// Ends this device's link on the server, forgets the session here and
// silences the live socket.
void sign_out_command(Context& ctx, Call call, Responder respond);

// The path of sign-out's request for a device id: "devices/" and the id as
// one path segment; none for an id that cannot be one (empty, "." or "..").
std::optional<std::string> device_path(std::string_view device);

}  // namespace kavri
