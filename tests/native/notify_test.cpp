// The notification commands: identifiers, refused arguments, the permission
// answers, and settings that cannot be opened here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "bridge/bridge.h"
#include "fake_app.h"
#include "notify/notify.h"
#include "support/run_call.h"
#include "support/temp_folder.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace kavri {
namespace {

Result<Reply> run(Context& ctx, const std::string& name, json args) {
    return testing::run_call(ctx, testing::json_call(name, std::move(args)));
}

std::string answer(const Result<Reply>& r) {
    if (!r) return "fail: " + r.error();
    if (std::holds_alternative<NullReply>(*r)) return "null";
    if (auto* t = std::get_if<TextReply>(&*r)) return "text " + t->text;
    return "other";
}

TEST(Notify, IdentifiersAndThreads) {
    const std::regex form(R"(^kavrichat\.-?\d+\.[0-9a-f]{16}$)");
    std::set<std::string> seen;
    for (std::int64_t channel : {std::int64_t{0}, std::int64_t{42}, std::int64_t{-7}, INT64_MAX, INT64_MIN}) {
        const std::string id = notify::identifier(channel);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_EQ(id.rfind("kavrichat." + std::to_string(channel) + ".", 0), 0u) << id;
        seen.insert(id.substr(id.size() - 16));
        EXPECT_EQ(notify::thread_id(channel), "channel-" + std::to_string(channel));
    }
    EXPECT_EQ(seen.size(), 5u) << "the suffix is drawn afresh each time";
}

TEST(Notify, CommandsAndTheirArguments) {
    testing::FakeApp app;
    Context ctx{nullptr, &app};
    const std::pair<json, std::string> cases[] = {
        {{{"title", "Ada"}, {"body", "hello"}, {"channel", 0}}, "null"},
        {{{"title", "Ada"}, {"body", "hello"}, {"channel", -3}, {"sound", false}, {"kind", "message"}}, "null"},
        {{{"title", "Ada"}, {"body", "hello"}, {"channel", 3}, {"sound", nullptr}}, "null"},
        {{{"title", "Ada"}, {"body", "hello"}},
         "fail: invalid args `channel` for command `notify`: command notify missing required key channel"},
        {{{"title", "Ada"}, {"body", "hello"}, {"channel", "5"}},
         "fail: invalid args `channel` for command `notify`: invalid type: string \"5\", expected i64"},
        {{{"title", "Ada"}, {"body", "hello"}, {"channel", 1.5}},
         "fail: invalid args `channel` for command `notify`: invalid type: floating point `1.5`, expected i64"},
        {{{"title", "Ada"}, {"body", "hello"}, {"channel", 1}, {"sound", "yes"}},
         "fail: invalid args `sound` for command `notify`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(answer(run(ctx, "notify", args)), expected) << args.dump();
    EXPECT_TRUE(app.actions.empty());
    EXPECT_TRUE(app.shown().empty());

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answer(run(ctx, "notification_permission", json::object())), "text unsupported");
        EXPECT_EQ(answer(run(ctx, "notification_request", json::object())), "text unsupported");
    }
}

TEST(Notify, SettingsStartNothing) {
    // An `open` first in PATH that would leave a mark if it ran.
    testing::TempFolder bin("kavri-open");
    const fs::path mark = bin.path / "ran";
    {
        std::ofstream script(bin.path / "open");
        script << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
    }
    ::chmod((bin.path / "open").c_str(), 0755);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path.string() + ":" + old_path).c_str(), 1);
    Context ctx{nullptr, nullptr};
    auto r = run(ctx, "notification_settings", json::object());
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(answer(r), "fail: Kavri Chat cannot open notification settings on this system.");
    // A program started without waiting would have had time to leave its mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(mark));
}

TEST(Notify, SetupKeepsTheFirstHandle) {
    testing::FakeApp first, second;
    notify::setup(&first);
    notify::setup(&second);
    EXPECT_EQ(notify::app(), &first);
}

}  // namespace
}  // namespace kavri
