// sessions.json: its read cases, its written form and its mode.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "accounts/accounts.h"
#include "common/files.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace kavri {
namespace {

struct Folder : testing::TempFolder {
    Folder() : TempFolder("kavri-sessions") {}
    fs::path file() const { return path / "sessions.json"; }
    void write(const std::string& text) const {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    unsigned mode() const {
        struct stat st;
        if (::stat(file().c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
};

constexpr const char* origin = "https://chat.example";

TEST(Sessions, ReadCases) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
        std::int64_t user;
    };
    const std::string good = R"({"https://chat.example":{"token":"t","device":"d","user":7}})";
    const Case cases[] = {
        {"one entry", good, true, 7},
        {"keys in another order, white space",
         "\n {\"https://chat.example\" : {\"user\": 7, \"device\": \"d\", \"token\": \"t\"}}\n\t ", true, 7},
        {"additional key", R"({"https://chat.example":{"token":"t","device":"d","user":7,"extra":[1]}})", true, 7},
        {"later origin counts",
         R"({"https://chat.example":{"token":"a","device":"d","user":1},"https://chat.example":{"token":"t","device":"d","user":2}})",
         true, 2},
        {"negative user", R"({"https://chat.example":{"token":"t","device":"d","user":-9223372036854775808}})", true,
         INT64_MIN},
        {"largest user", R"({"https://chat.example":{"token":"t","device":"d","user":9223372036854775807}})", true,
         INT64_MAX},
        {"user too large", R"({"https://chat.example":{"token":"t","device":"d","user":9223372036854775808}})", false,
         0},
        {"user huge", R"({"https://chat.example":{"token":"t","device":"d","user":1e400}})", false, 0},
        {"user fraction", R"({"https://chat.example":{"token":"t","device":"d","user":1.5}})", false, 0},
        {"user 1.0", R"({"https://chat.example":{"token":"t","device":"d","user":1.0}})", false, 0},
        {"user as text", R"({"https://chat.example":{"token":"t","device":"d","user":"7"}})", false, 0},
        {"token as number", R"({"https://chat.example":{"token":5,"device":"d","user":7}})", false, 0},
        {"no user", R"({"https://chat.example":{"token":"t","device":"d"}})", false, 0},
        {"duplicate key in a session", R"({"https://chat.example":{"token":"t","token":"u","device":"d","user":7}})",
         false, 0},
        {"another origin malformed",
         R"({"https://chat.example":{"token":"t","device":"d","user":7},"http://x":{"token":"t"}})", false, 0},
        {"session not an object", R"({"https://chat.example":"t"})", false, 0},
        {"trailing text", good + " x", false, 0},
        {"two objects", good + good, false, 0},
        {"empty file", "", false, 0},
        {"null", "null", false, 0},
        {"array", "[]", false, 0},
        {"not UTF-8", "{\"https://chat.example\":{\"token\":\"\xFF\",\"device\":\"d\",\"user\":7}}", false, 0},
        {"byte order mark", "\xEF\xBB\xBF" + good, false, 0},
    };
    for (const auto& c : cases) {
        Folder f;
        f.write(c.text);
        auto s = load_session(f.path, origin);
        EXPECT_EQ(s.has_value(), c.loads) << c.name;
        if (s && c.loads) {
            EXPECT_EQ(s->user, c.user) << c.name;
            EXPECT_EQ(s->device, "d") << c.name;
        }
    }
}

TEST(Sessions, KeysCompareExactly) {
    Folder f;
    f.write(
        R"({"https://chat.example/":{"token":"t","device":"d","user":1},"HTTPS://CHAT.EXAMPLE":{"token":"t","device":"d","user":2}})");
    EXPECT_FALSE(load_session(f.path, origin));
    EXPECT_FALSE(load_session(f.path / "missing", origin));
}

TEST(Sessions, WrittenForm) {
    Folder f;
    ASSERT_TRUE(store_session(f.path, origin, Session{"tok\"en", "dev-1", 7}).ok());
    EXPECT_EQ(f.read(),
              "{\n"
              "  \"https://chat.example\": {\n"
              "    \"token\": \"tok\\\"en\",\n"
              "    \"device\": \"dev-1\",\n"
              "    \"user\": 7\n"
              "  }\n"
              "}");
    EXPECT_EQ(f.mode(), 0600u);
    auto back = load_session(f.path, origin);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (Session{"tok\"en", "dev-1", 7}));
}

TEST(Sessions, StoreKeepsOtherOrigins) {
    Folder f;
    const Session a{"a", "da", 1}, b{"b", "db", 2}, c{"c", "dc", 3};
    ASSERT_TRUE(store_session(f.path, "https://one.example", a).ok());
    ASSERT_TRUE(store_session(f.path, "http://127.0.0.1:8787", b).ok());
    EXPECT_EQ(load_session(f.path, "https://one.example"), a);
    EXPECT_EQ(load_session(f.path, "http://127.0.0.1:8787"), b);
    ASSERT_TRUE(store_session(f.path, "https://one.example", c).ok());  // replaces
    EXPECT_EQ(load_session(f.path, "https://one.example"), c);
    const std::string before = f.read();
    ASSERT_TRUE(remove_session(f.path, "https://absent.example").ok());  // rewrites the same
    EXPECT_EQ(f.read(), before);
    ASSERT_TRUE(remove_session(f.path, "https://one.example").ok());
    EXPECT_FALSE(load_session(f.path, "https://one.example"));
    EXPECT_EQ(load_session(f.path, "http://127.0.0.1:8787"), b);
    ASSERT_TRUE(remove_session(f.path, "http://127.0.0.1:8787").ok());
    EXPECT_EQ(f.read(), "{}");
}

TEST(Sessions, ExtraKeysAndUnreadableFiles) {
    Folder f;
    f.write(
        R"({"https://chat.example":{"token":"t","device":"d","user":7,"extra":1},"https://other.example":{"token":"o","device":"d","user":8}})");
    ASSERT_TRUE(store_session(f.path, "https://third.example", Session{"x", "y", 9}).ok());
    EXPECT_EQ(f.read().find("extra"), std::string::npos);
    EXPECT_TRUE(load_session(f.path, "https://other.example"));

    // An unreadable file loads nothing, and the next store keeps only its own entry.
    f.write(R"({"https://other.example":{"token":"o","device":"d","user":"8"}})");
    EXPECT_FALSE(load_session(f.path, "https://other.example"));
    ASSERT_TRUE(store_session(f.path, origin, Session{"t", "d", 1}).ok());
    EXPECT_FALSE(load_session(f.path, "https://other.example"));
    EXPECT_TRUE(load_session(f.path, origin));
}

TEST(Sessions, ModeNarrowedAndNeverWider) {
    Folder f;
    f.write("{}");
    ::chmod(f.file().c_str(), 0644);
    ASSERT_TRUE(store_session(f.path, origin, Session{"t", "d", 1}).ok());
    EXPECT_EQ(f.mode(), 0600u);
    // No temporary file is left beside it.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(f.path)) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1);
}

TEST(Sessions, StoreFailsWithTheSystemMessage) {
    Folder f;
    auto missing = f.path / "no" / "such";
    auto s = store_session(missing, origin, Session{"t", "d", 1});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No such file or directory");
}

TEST(WritePrivate, ReplacesWholeFileForTheOwnerOnly) {
    Folder f;
    auto path = f.path / "secret";
    ASSERT_TRUE(write_private(path, "first, a longer text").ok());
    ASSERT_TRUE(write_private(path, "second").ok());
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "second");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Runs write_private in a child whose view of `folder` cannot be written.
// Root writes through permission bits, so as root the child takes a mount
// namespace of its own and mounts the folder over itself read-only; nothing
// outside the child sees that mount. Answers 0 when the write failed, 1 when it
// succeeded, and 2 when no read-only view could be had.
int write_in_read_only_folder(const fs::path& folder, const fs::path& path) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                ::_exit(2);
        } else if (::chmod(folder.c_str(), 0500) != 0) {
            ::_exit(2);
        }
        bool ok = write_private(path, "third").ok();
        ::_exit(ok ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    ::chmod(folder.c_str(), 0700);
    return WEXITSTATUS(status);
}

TEST(WritePrivate, FolderThatCannotBeWrittenKeepsTheEarlierFile) {
    Folder f;
    auto path = f.path / "secret";
    ASSERT_TRUE(write_private(path, "first").ok());
    int outcome = write_in_read_only_folder(f.path, path);
    if (outcome == 2) GTEST_SKIP() << "no read-only view of a folder can be had here (no mount namespace)";
    EXPECT_EQ(outcome, 0) << "the write into a read-only folder reported success";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "first");
    // Nothing else was left in the folder.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(f.path)) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace kavri
