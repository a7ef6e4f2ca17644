// The sign-in window: link_start opens the service's sign-in pages in a
// window of their own; the completion address it reaches hands the code, the
// state and the wrapped vault key to the page as the `link` event.
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "common/text.h"
#include "common/url.h"
#include "server/server.h"

namespace kavri {

namespace {

constexpr std::size_t challenge_length = 43;
constexpr std::size_t state_min = 16;
constexpr std::size_t state_max = 128;
constexpr std::size_t vault_pk_length = 122;
constexpr const char* window_title = "Sign in to Kavri Chat";
constexpr int window_width = 480;
constexpr int window_height = 720;
constexpr int window_min_width = 380;
constexpr int window_min_height = 520;
constexpr const char* prompt_login = "login";
constexpr const char* vault_fragment = "vault=";
constexpr const char* cancelled_text = "cancelled";

// Empty text passes, which lets link_values_ok accept a missing vault key; '=' padding does not.
// The test against 0x80 keeps the answer to ASCII whatever the locale says of higher bytes.
bool base64url(std::string_view s) {
    for (unsigned char c : s) {
        if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return false;
    }
    return true;
}

// application/x-www-form-urlencoded: "*-._" and ASCII alphanumerics stay,
// a space becomes "+", every other byte "%XX".
void append_form(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        // Bytes are taken as unsigned, since isalnum is undefined for negative values and the
        // shifts below index hex. A two-byte letter such as C3 A9 comes out as "%C3%A9".
        if ((c < 0x80 && std::isalnum(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string scheme_of(std::string_view address) {
    auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(address[i]);
        bool ok = (c < 0x80 && std::isalpha(c)) ||
                  (i > 0 && ((c < 0x80 && std::isdigit(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
    }
    return lower_ascii(address.substr(0, colon));
}

// Form-urlencoded pairs, decoded ("+" is a space, good percent escapes are
// resolved, others stay as they are); a later key replaces an earlier one.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view s) {
        std::string spaced(s);
        // Plus signs must turn into spaces before the escapes are resolved, or an escaped plus
        // would be lost too: "a+b%2Bc" becomes "a b+c".
        for (char& c : spaced) {
            if (c == '+') c = ' ';
        }
        return text::utf8_lossy(url::percent_decode(spaced));
    };
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pieces, as in "a=1&&b=2", make no pair. A piece without '=' is a key with an empty
        // value.
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        std::string key = decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

// Pairs keep their order and repeats, so the later-key-wins rule is applied here: for
// "code=a&code=b" the code is b.
std::optional<std::string> last_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view key) {
    std::optional<std::string> found;
    for (const auto& [k, v] : pairs) {
        if (k == key) found = v;
    }
    return found;
}

std::string label_of(std::uint64_t n) { return link_label_prefix + std::to_string(n); }

// Closes a sign-in window from the main loop, after the hook that asked for
// it has returned, and gives window `main` the focus.
void close_link_window(App& app, std::string label) {
    // The label is moved into the closure because the caller's copy is gone when it runs. The App
    // is held by reference and must outlive the posted work.
    app.post([&app, label = std::move(label)]() {
        app.close_window(label);
        app.focus_main();
    });
}

}  // namespace

// Marks the page's check elements to be shown at all times, both as nodes are added and once when
// the document is parsed. The observer watches child nodes and not attributes, so the attribute it
// sets does not wake it again.
const char* const link_window_script = R"JS((() => {
  const showSecurityCheck = () => {
    for (const element of document.getElementsByClassName('cf-turnstile')) {
      element.setAttribute('data-appearance', 'always');
    }
  };
  new MutationObserver(showSecurityCheck).observe(document.documentElement, { childList: true, subtree: true });
  document.addEventListener('DOMContentLoaded', showSecurityCheck);
})();)JS";

// Sizes are in bytes, which equal characters once base64url has passed. The vault key may be left
// out as empty text, but otherwise must have its exact length.
bool link_values_ok(std::string_view challenge, std::string_view state, std::string_view vault_pk) {
    if (challenge.size() != challenge_length) return false;
    if (state.size() < state_min || state.size() > state_max) return false;
    if (!vault_pk.empty() && vault_pk.size() != vault_pk_length) return false;
    return base64url(challenge) && base64url(state) && base64url(vault_pk);
}

std::string link_address(std::string_view base, std::string_view challenge, std::string_view state,
                         std::string_view vault_pk, std::string_view prompt, std::string_view device) {
    std::string out(base);
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += link_path;
    auto pair = [&out](const char* key, std::string_view value) {
        // The first pair gets '?' only if link_path ends in '/'. No later pair can see a '/' at
        // the end, because append_form escapes it to "%2F" and an empty value leaves '=' last.
        out += out.back() == '/' ? '?' : '&';
        append_form(out, key);
        out += '=';
        append_form(out, value);
    };
    pair("challenge", challenge);
    pair("state", state);
    pair("device", device);
    if (!vault_pk.empty()) pair("vault_pk", vault_pk);
    // Any prompt other than "login" is dropped without an error.
    if (prompt == prompt_login) pair("prompt", prompt_login);
    return out;
}

// True means the address was the completion address and the window is being closed, even if no
// event was sent. Both the navigate and load_started hooks come here, so the same address can
// arrive twice; link_done lets only the first send the event.
bool capture_link(App& app, Chat& chat, std::uint64_t n, std::string_view address) {
    // Read as a browser reads it: scheme and host compare without case, the
    // user information is no part of the origin, and the scheme's default
    // port is the same as none.
    auto parts = url::parse(address);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
    if (parts->origin() != chat.origin() || parts->pathname() != link_done_path) return false;
    const auto pairs = form_pairs(parts->query.value_or(""));
    auto code = last_value(pairs, "code");
    auto state = last_value(pairs, "state");
    if (code && state) {
        auto held = lock(chat.link_done_mutex);
        // A window that is no longer the newest sends nothing. The check and the setting of
        // link_done share one lock, so two calls cannot both pass.
        if (!chat.link_done && n == chat.link_counter.load()) {
            // Set before the emit, so an emit that throws is not tried again and the closing
            // window is not reported as cancelled.
            chat.link_done = true;
            std::string vault;
            // The fragment is taken as written, without form decoding. With no such fragment the
            // page gets an empty vault.
            if (parts->fragment && parts->fragment->starts_with(vault_fragment)) {
                vault = parts->fragment->substr(std::string_view(vault_fragment).size());
            }
            nlohmann::json payload = nlohmann::json::object();
            payload["code"] = std::move(*code);
            payload["state"] = std::move(*state);
            payload["vault"] = std::move(vault);
            try {
                app.emit(link_event, payload);
            } catch (...) {
                // The main window may be gone; nobody is left to tell.
            }
        }
    }
    // Reached also when code or state is missing. link_done then stays false, so the destroyed
    // hook of a still current window reports the attempt as cancelled.
    close_link_window(app, label_of(n));
    return true;
}

// Answers whether the window may go on to the target. Schemes other than http and https are
// refused, and so is the completion address, whose contents have by then been handled.
bool on_link_navigation(App& app, Chat& chat, std::uint64_t n, std::string_view target) {
    const std::string scheme = scheme_of(target);
    if (scheme != "http" && scheme != "https") return false;
    return !capture_link(app, chat, n, target);
}

// Reports a cancelled sign-in only for the newest window, and only if it delivered nothing. A
// window replaced by a newer link_start stays silent, because the counter has already moved past
// its number.
void on_link_window_destroyed(App& app, Chat& chat, std::uint64_t n) {
    if (n != chat.link_counter.load()) return;
    {
        auto held = lock(chat.link_done_mutex);
        if (chat.link_done) return;
    }
    try {
        app.emit(link_event, nlohmann::json{{"error", cancelled_text}});
    } catch (...) {
    }
}

void link_start_command(Context& ctx, Call call, Responder respond) {
    auto challenge = arg_text(call, "challenge");
    if (!challenge) return respond(challenge.failure());
    auto state = arg_text(call, "state");
    if (!state) return respond(state.failure());
    auto vault_pk = arg_text(call, "vaultPk");
    if (!vault_pk) return respond(vault_pk.failure());
    auto prompt = arg_text(call, "prompt");
    if (!prompt) return respond(prompt.failure());
    // Checked before any shared state changes, so a malformed call leaves a sign-in already under
    // way as it was.
    if (!link_values_ok(*challenge, *state, *vault_pk)) return respond(fail(link_malformed_text));

    std::shared_ptr<Chat> chat = ctx.chat;
    App* app = ctx.app;
    // device_name may wait on the system bus, which this command can afford because the bridge
    // runs it as a task.
    const std::string address = link_address(chat->base, *challenge, *state, *vault_pk, *prompt, device_name());

    // The number goes up before link_done is cleared. In the other order the previous window would
    // still count as current and could finish or cancel the attempt that is just starting.
    const std::uint64_t n = ++chat->link_counter;
    {
        auto held = lock(chat->link_done_mutex);
        chat->link_done = false;
    }
    if (!app) return respond(fail("Windows cannot be opened here."));

    LinkWindow window;
    window.label = label_of(n);
    window.url = address;
    window.title = window_title;
    window.width = window_width;
    window.height = window_height;
    window.min_width = window_min_width;
    window.min_height = window_min_height;
    window.user_agent = server_user_agent;
    window.start_script = link_window_script;
    // The hooks share ownership of the Chat but hold the App as a plain pointer, so the App must
    // outlive the window. Each keeps its own n, by which a late call from an old window is
    // recognised.
    window.navigate = [app, chat, n](const std::string& target) { return on_link_navigation(*app, *chat, n, target); };
    // The result is dropped: a load already begun cannot be refused here, but its code is still
    // delivered and the window closed.
    window.load_started = [app, chat, n](const std::string& at) { capture_link(*app, *chat, n, at); };
    window.destroyed = [app, chat, n]() { on_link_window_destroyed(*app, *chat, n); };

    // The previous window (no longer current, so it sends nothing) closes
    // and the new one opens on the main loop, in that order; the answer
    // follows from there.
    app->post([app, n, respond, window = std::move(window)]() mutable {
        // The first window has no predecessor. For n = 3, window 2 is closed, and its destroyed
        // hook finds the counter at 3 or more and sends nothing.
        if (n > 1) app->close_window(label_of(n - 1));
        Status opened = app->open_link_window(std::move(window));
        respond(opened ? Result<Reply>(Reply(NullReply{})) : Result<Reply>(opened.failure()));
    });
}

}  // namespace kavri
