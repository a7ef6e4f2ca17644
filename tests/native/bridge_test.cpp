/*
 * Tests the native end of a bridge that a web page calls by command name, along with the theme
 * file, the data folder and the menu. Most command tests build a Call, send it through a Context
 * that joins a Chat to a FakeApp, then compare the reply and the actions the fake recorded. The
 * argument tests call the readers directly, with no dispatch. The menu tests flatten the table
 * into rows or feed its ids to on_menu. Several tests end by comparing the whole action list, so
 * the order of the earlier calls matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <tuple>

#include "bridge/bridge.h"
#include "bridge/setup.h"
#include "desktop/desktop.h"
#include "fake_app.h"
#include "support/run_call.h"
#include "support/temp_folder.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace kavri {
namespace {

using testing::json_call;

// Fills raw and leaves the JSON side of the Call untouched, which is how a test sends a body that
// has no keys to read.
Call raw_call(std::string name, std::string bytes) {
    Call c;
    c.name = std::move(name);
    c.raw = std::move(bytes);
    return c;
}

using TempDir = testing::TempFolder;

// The Call is moved away, so each run needs a new one, while the Context is shared and actions
// from successive runs pile up in the same app.
Result<Reply> run(Context& ctx, Call call) { return testing::run_call(ctx, std::move(call)); }

TEST(Arguments, Integers) {
    // Each row uses either value or text: value is compared when the read succeeds, text when it
    // fails.
    struct Case {
        const char* args;
        bool ok;
        std::int64_t value;
        const char* text;
    };
    // The accepted range is exactly that of a signed 64-bit integer: 9223372036854775807 passes
    // and one more is refused instead of wrapping to a negative number. A whole number written as
    // 2.0 is still a floating point value and is refused. A null is reported as a wrong type, but
    // an absent key, or one in another case such as Count, is reported as missing.
    const Case cases[] = {
        {R"({"count": 3})", true, 3, ""},
        {R"({"count": -1})", true, -1, ""},
        {R"({"count": 9223372036854775807})", true, INT64_MAX, ""},
        {R"({"count": -9223372036854775808})", true, INT64_MIN, ""},
        {R"({"count": 3, "extra": "ignored"})", true, 3, ""},
        {R"({"count": 9223372036854775808})", false, 0,
         "invalid args `count` for command `set_badge`: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"count": 1.5})", false, 0,
         "invalid args `count` for command `set_badge`: invalid type: floating point `1.5`, expected i64"},
        {R"({"count": 2.0})", false, 0,
         "invalid args `count` for command `set_badge`: invalid type: floating point `2.0`, expected i64"},
        {R"({"count": "3"})", false, 0,
         "invalid args `count` for command `set_badge`: invalid type: string \"3\", expected i64"},
        {R"({"count": null})", false, 0,
         "invalid args `count` for command `set_badge`: invalid type: null, expected i64"},
        {R"({})", false, 0,
         "invalid args `count` for command `set_badge`: command set_badge missing required key count"},
        {R"({"Count": 3})", false, 0,
         "invalid args `count` for command `set_badge`: command set_badge missing required key count"},
    };
    for (const auto& c : cases) {
        // The arguments are parsed from text so that the JSON parser decides the number kind, as
        // with 2.0 or a value too big for a signed integer.
        auto r = arg_i64(json_call("set_badge", json::parse(c.args)), "count");
        EXPECT_EQ(r.ok(), c.ok) << c.args;
        // A row whose outcome is wrong has already failed above, so the guard avoids reading a
        // value or error that is not there and lets the other rows run.
        if (r.ok() && c.ok) {
            EXPECT_EQ(*r, c.value) << c.args;
        }
        if (!r.ok() && !c.ok) {
            EXPECT_EQ(r.error(), c.text) << c.args;
        }
    }
}

TEST(Arguments, TextsOptionalsAndRawBodies) {
    // The nested braces make a JSON object with one key, because the inner pair starts with a
    // string.
    auto text = arg_text(json_call("open_external", {{"url", 5}}), "url");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(),
              "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(*arg_text(json_call("open_external", {{"url", ""}}), "url"), "");

    // Optional keys: absent and null both mean none.
    EXPECT_FALSE(arg_opt_bool(json_call("notify", json::object()), "sound")->has_value());
    EXPECT_FALSE(arg_opt_bool(json_call("notify", {{"sound", nullptr}}), "sound")->has_value());
    // The outer star opens the Result and the inner one the optional. An explicit false has to
    // stay distinct from none, so both layers are needed.
    EXPECT_EQ(**arg_opt_bool(json_call("notify", {{"sound", false}}), "sound"), false);
    // Optional covers absence only: a value of the wrong type is still an error, not none.
    EXPECT_FALSE(arg_opt_bool(json_call("notify", {{"sound", "yes"}}), "sound").ok());
    EXPECT_FALSE(arg_opt_json(json_call("api", {{"body", nullptr}}), "body")->has_value());
    EXPECT_EQ(**arg_opt_json(json_call("api", {{"body", {{"a", 1}}}}), "body"), json({{"a", 1}}));

    // A raw body sent to a command that reads JSON keys is refused, naming both.
    auto raw = arg_text(raw_call("open_external", "bytes"), "url");
    ASSERT_FALSE(raw.ok());
    // Only the two names are looked for, so the rest of the message can be reworded without
    // breaking this test.
    EXPECT_NE(raw.error().find("`url`"), std::string::npos);
    EXPECT_NE(raw.error().find("`open_external`"), std::string::npos);
}

TEST(Dispatch, NamesAreMatchedExactly) {
    testing::FakeApp app;
    TempDir dir;
    // The Context keeps a pointer to app, so app is declared first and is destroyed after it.
    Context ctx{std::make_shared<Chat>("http://127.0.0.1:1/", dir.path, std::nullopt), &app};

    // Names are neither trimmed nor case-folded before the lookup. The error repeats the name as
    // sent, so "set_badge " yields two spaces before "not allowed".
    for (const char* name : {"Set_badge", "set_badge ", "SET_BADGE", "keep_vault", "", "set_badge\n"}) {
        auto r = run(ctx, json_call(name, {{"count", 1}}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), std::string("Command ") + name + " not allowed by ACL");
    }
    // The refusals happened before any handler could touch the app.
    EXPECT_TRUE(app.actions.empty());

    // The fixed size makes adding or removing a command a deliberate change here as well as in the
    // table.
    EXPECT_EQ(commands().size(), 34u);
    for (const auto& c : commands()) EXPECT_TRUE(permitted(c.name)) << c.name;
    // A permitted command whose body is not built yet is not found.
    for (const auto& c : commands()) {
        // A row with either handler is skipped, since calling it would run real work. For the
        // rest, the text "not found" shows that the permission check was passed first.
        if (c.now || c.later) continue;
        auto r = run(ctx, json_call(c.name, json::object()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), std::string("Command ") + c.name + " not found");
    }
}

TEST(Dispatch, TableAgreesWithThePageWrapper) {
    // Each command runs where the table says, with a body of that kind.
    std::set<std::string> at_once, named;
    for (const auto& c : commands()) {
        named.insert(c.name);
        if (c.runs == Runs::main_thread) at_once.insert(c.name);
        // A main thread row must not carry a later handler, and any other row must not carry a now
        // handler. A row with neither passes, as it is a command without a body.
        EXPECT_FALSE(c.runs == Runs::main_thread ? c.later != nullptr : c.now != nullptr) << c.name;
    }
    // Moving a command on or off the main thread changes this set, so the choice has to be made in
    // both places.
    EXPECT_EQ(at_once,
              (std::set<std::string>{"device_secret", "socket_send", "notify", "notification_settings", "set_badge",
                                     "attention", "set_theme", "open_external", "show_window", "call_media",
                                     "call_enable", "call_peer_open", "call_peer_candidate", "call_peer_key_frame",
                                     "call_peer_figures", "call_peer_close", "call_end"}));

    // The page's wrapper calls exactly the commands of the table.
    std::ifstream in(fs::path(__FILE__).parent_path() / ".." / ".." / "ui" / "bridge.js");
    // The path starts from this source file, so the test needs the source tree at run time.
    // Stopping here avoids a misleading comparison with an empty set.
    ASSERT_TRUE(in) << "ui/bridge.js";
    const std::string source((std::istreambuf_iterator<char>(in)), {});
    // Captures the name from calls such as invoke('set_badge'. Only single quotes, letters and
    // underscores match, so a call written another way would look like a missing command.
    const std::regex call(R"(invoke\('([A-Za-z_]+)')");
    std::set<std::string> wrapped;
    // The iterator refers to source and call without copying them, so both are named variables
    // that outlive the loop. Repeated calls to one command collapse in the set.
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it) {
        wrapped.insert((*it)[1]);
    }
    // Comparing the sets catches both directions: a command the page never calls and a call the
    // table does not know.
    EXPECT_EQ(wrapped, named);
}

TEST(Dispatch, DesktopCommands) {
    testing::FakeApp app;
    TempDir dir;
    Context ctx{std::make_shared<Chat>("http://127.0.0.1:1/", dir.path, std::nullopt), &app};

    // Zero and negative counts are passed on unchanged, and the reply carries no value.
    for (auto count : {3, 0, -1}) {
        auto r = run(ctx, json_call("set_badge", {{"count", count}}));
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(std::holds_alternative<NullReply>(*r));
    }
    auto bad = run(ctx, json_call("set_badge", {{"count", "3"}}));
    // The text "3" fails as an argument before reaching the app, which is why the list below has
    // no fourth badge entry.
    EXPECT_FALSE(bad.ok());
    ASSERT_TRUE(run(ctx, json_call("attention", json::object())).ok());
    ASSERT_TRUE(run(ctx, json_call("show_window", json::object())).ok());
    EXPECT_EQ(app.actions, (std::vector<std::string>{"badge 3", "badge 0", "badge -1", "attention", "show"}));
}

TEST(Theme, StartUpRead) {
    struct Case {
        // No value stands for a file that is absent or unreadable, which is a different case from
        // text that is not recognised.
        std::optional<std::string> text;
        Theme theme;
    };
    // No file gives light, but unrecognised text such as "Dark" gives system. Outer white space is
    // trimmed, including Unicode kinds such as U+00A0, U+2003 and U+0085. Inner text is not
    // touched, so "dark dark" does not match.
    const Case cases[] = {
        {std::nullopt, Theme::light},      {"dark", Theme::dark},         {"  dark \n", Theme::dark},
        {"\u00a0dark\u2003", Theme::dark}, {"\vdark\u0085", Theme::dark}, {"Dark", Theme::system},
        {"light", Theme::light},           {"system", Theme::system},     {"", Theme::system},
        {"dark dark", Theme::system},
    };
    for (const auto& c : cases) EXPECT_EQ(theme_from_file_text(c.text), c.theme) << c.text.value_or("<none>");

    TempDir dir;
    EXPECT_FALSE(read_theme_file(dir.path).has_value());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // read. Opening it again below replaces them rather than appending.
    std::ofstream(dir.path / "theme") << "\xff\xfe";
    EXPECT_FALSE(read_theme_file(dir.path).has_value());  // not UTF-8 counts as unreadable
    std::ofstream(dir.path / "theme") << " dark\n";
    EXPECT_EQ(theme_from_file_text(read_theme_file(dir.path)), Theme::dark);
}

TEST(Theme, SetThemeWritesOnlyExactChoices) {
    testing::FakeApp app;
    TempDir dir;
    Context ctx{std::make_shared<Chat>("http://127.0.0.1:1/", dir.path, std::nullopt), &app};
    // Binary mode returns the exact bytes, so an added newline would show up in the comparison.
    auto file = [&] {
        std::ifstream in(dir.path / "theme", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Unlike the start-up read, the command does not trim: " dark" is ignored. An unknown choice
    // still gets a successful reply, so the page cannot tell from it that nothing was saved.
    for (const char* ignored : {"Dark", " dark", "dark\n", "blue", ""}) {
        ASSERT_TRUE(run(ctx, json_call("set_theme", {{"choice", ignored}})).ok());
    }
    EXPECT_FALSE(fs::exists(dir.path / "theme"));
    EXPECT_TRUE(app.actions.empty());

    ASSERT_TRUE(run(ctx, json_call("set_theme", {{"choice", "dark"}})).ok());
    EXPECT_EQ(file(), "dark");
    ASSERT_TRUE(run(ctx, json_call("set_theme", {{"choice", "system"}})).ok());
    EXPECT_EQ(file(), "system");
    // Each accepted choice is both written to the file and applied to the app, once.
    EXPECT_EQ(app.actions, (std::vector<std::string>{"theme dark", "theme system"}));
    // A missing key is an argument error, unlike an unknown choice, which is quietly ignored.
    EXPECT_FALSE(run(ctx, json_call("set_theme", json::object())).ok());
}

TEST(DataFolder, CreatedOrRefused) {
    TempDir dir;
    // Neither a nor b exists yet, so missing parents have to be created too.
    auto made = make_data_folder(dir.path / "a" / "b");
    ASSERT_TRUE(made.ok()) << made.error();
    // The returned path is checked rather than the argument, because the folder made is one inside
    // the given base, as the blocked case below shows.
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_TRUE(make_data_folder(dir.path / "a" / "b").ok());  // existing is fine

    // A file standing where the folder should be.
    fs::create_directories(dir.path / "c");
    std::ofstream(dir.path / "c" / "chat.kavri.desktop") << "x";
    auto blocked = make_data_folder(dir.path / "c");
    ASSERT_FALSE(blocked.ok());
    // The error names the path in the way, so a person can find and remove it.
    EXPECT_NE(blocked.error().find("chat.kavri.desktop"), std::string::npos);
    EXPECT_FALSE(make_data_folder("").ok());
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

// The menu bar as a person sees it: one row per item, "-" for a separator;
// the label, the shortcut written on it, and whether it is greyed out.
std::vector<std::string> menu_rows(bool updates) {
    std::vector<std::string> rows;
    for (const auto& submenu : menu_table(updates)) {
        rows.push_back(std::string("[") + submenu.label + "]");
        for (const auto& item : submenu.items) {
            // A null label marks a separator. This test has to come first, since building a string
            // from a null pointer is undefined.
            if (!item.label) {
                rows.push_back("-");
                continue;
            }
            std::string row = item.label;
            // The shortcut goes before the greyed out mark, so Undo becomes "Undo <Control>z
            // (disabled)".
            if (item.accel) row += std::string(" ") + item.accel;
            if (!item.enabled) row += " (disabled)";
            rows.push_back(row);
        }
    }
    return rows;
}

TEST(Menu, ItemsLabelsShortcutsAndGreyedOutItems) {
    // Comparing the whole list pins the order of menus and items as well as their text, with the
    // ampersands left in the labels.
    EXPECT_EQ(menu_rows(false), (std::vector<std::string>{
                                    "[Kavri Chat]",
                                    "About Kavri Chat",
                                    "-",
                                    "Settings\u2026 <Control>comma",
                                    "-",
                                    "&Quit <Control>q",
                                    "[File]",
                                    "New Message <Control>n",
                                    "New Channel <Control><Shift>n",
                                    "-",
                                    "Find a Conversation <Control>k",
                                    "-",
                                    "Close Window <Control>w",
                                    "[Edit]",
                                    "Undo <Control>z (disabled)",
                                    "Redo <Control>y (disabled)",
                                    "-",
                                    "Cu&t <Control>x",
                                    "&Copy <Control>c",
                                    "&Paste <Control>v",
                                    "Select &All <Control>a",
                                    "[View]",
                                    "Toggle Full Screen (disabled)",
                                    "[Window]",
                                    "&Minimize <Control>m (disabled)",
                                    "Zoom (disabled)",
                                    "-",
                                    "Kavri Chat <Control>0",
                                    "[Help]",
                                    "Check for Updates\u2026 (disabled)",
                                }));
    // Update checks possible: only the Help item changes.
    auto with_updates = menu_rows(false);
    // Relies on the update check being the last row of the last menu; an item added after it would
    // be overwritten here.
    with_updates.back() = "Check for Updates\u2026";
    EXPECT_EQ(menu_rows(true), with_updates);
    // Nothing of another desktop's application menu that does nothing here.
    for (const auto& row : menu_rows(true)) {
        for (const char* other : {"Hide", "Show All", "Services", "Bring All to Front"})
            EXPECT_EQ(row.find(other), std::string::npos) << row;
    }
}

TEST(Menu, WhichKeysTheWindowTakesAndWhichStayWithThePage) {
    struct Row {
        std::string label;
        const char* id;
        bool takes, page_keeps, quits;
    };
    std::vector<Row> shortcuts;
    for (const auto& submenu : menu_table(true)) {
        for (const auto& item : submenu.items) {
            // Items without a shortcut, such as About or Zoom, are left out, so the expected list
            // has rows only for items with keys.
            if (item.accel)
                shortcuts.push_back({item.label, item.id, menu_takes_keys(item), item.page_keeps_keys, item.quits});
        }
    }
    const std::vector<std::tuple<std::string, const char*, bool, bool, bool>> expected = {
        // label, id handled by on_menu, the window takes the keys, the page keeps them, quits
        {"Settings\u2026", "settings", true, false, false},
        {"&Quit", nullptr, true, false, true},
        {"New Message", "new-message", true, false, false},
        {"New Channel", "new-channel", true, false, false},
        {"Find a Conversation", "find", true, false, false},
        {"Close Window", "close", true, false, false},
        // Text editing: written on the item only, the keys reach the page.
        {"Undo", nullptr, false, true, false},
        {"Redo", nullptr, false, true, false},
        {"Cu&t", nullptr, false, true, false},
        {"&Copy", nullptr, false, true, false},
        {"&Paste", nullptr, false, true, false},
        {"Select &All", nullptr, false, true, false},
        // Greyed out: written on the item, the keys are nobody's.
        {"&Minimize", nullptr, false, false, false},
        {"Kavri Chat", "show", true, false, false},
    };
    // Stops the test on a length mismatch, because the loop indexes both lists with the same
    // counter.
    ASSERT_EQ(shortcuts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [label, id, takes, page_keeps, quits] = expected[i];
        EXPECT_EQ(shortcuts[i].label, label);
        // Compares the characters and accepts two null pointers as equal, which is needed for
        // items that have no id. Plain equality would compare addresses.
        EXPECT_STREQ(shortcuts[i].id, id) << label;
        EXPECT_EQ(shortcuts[i].takes, takes) << label;
        EXPECT_EQ(shortcuts[i].page_keeps, page_keeps) << label;
        EXPECT_EQ(shortcuts[i].quits, quits) << label;
    }
    // Every item of the program's own reaches on_menu; the window is shown
    // for all but Close Window and the update check.
    testing::FakeApp app;
    std::vector<std::string> ids;
    for (const auto& submenu : menu_table(false)) {
        for (const auto& item : submenu.items) {
            // The null check must precede the string conversion. Items without an id, such as Quit
            // and Copy, are not sent to on_menu.
            if (item.id && std::string(item.id) != "check-for-updates") {
                ids.push_back(item.id);
                on_menu(app, item.id);
            }
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"settings", "new-message", "new-channel", "find", "close", "show"}));
    // One action per id, in the order above: close is fifth and gives the single hide.
    EXPECT_EQ(app.actions, (std::vector<std::string>{"show", "show", "show", "show", "hide", "show"}));
    std::vector<std::string> told;
    for (const auto& e : app.taken_events()) told.push_back(e.name + " " + e.payload.get<std::string>());
    // Only four of the six ids produce an event: show and close act on the window and tell the
    // page nothing.
    EXPECT_EQ(told, (std::vector<std::string>{"menu settings", "menu new-message", "menu new-channel", "menu find"}));
}

TEST(Menu, ItemsShowTheWindowThenTellThePage) {
    testing::FakeApp app;
    for (const char* id : {"settings", "new-message", "new-channel", "find"}) on_menu(app, id);
    on_menu(app, "show");
    on_menu(app, "close");
    // Neither this id nor the capitalised "Settings" is known to on_menu, so eight calls leave six
    // actions and four events.
    on_menu(app, "about");
    on_menu(app, "Settings");
    EXPECT_EQ(app.actions, (std::vector<std::string>{"show", "show", "show", "show", "show", "hide"}));
    auto events = app.taken_events();
    // Must stop on a wrong count, since the events are indexed up to 3 below.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "menu");
    EXPECT_EQ(events[0].payload, "settings");
    EXPECT_EQ(events[2].payload, "new-channel");
    EXPECT_EQ(events[3].payload, "find");
}

}  // namespace
}  // namespace kavri
