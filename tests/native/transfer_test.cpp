// Saved downloads (names, numbering, links in the way, failed writes) and
// external links.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "desktop/desktop.h"
#include "server/server.h"
#include "support/run_call.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kavri {
namespace {

// Saves bytes under names taken from a header into temporary folders and opens addresses through a
// replaced desktop hook, then checks the resulting name, the contents and how many entries are
// left. The plain tests call save_into directly; the fixture goes through the save_download
// command, so the user-dirs file, the reply text and the show_file hook take part too. The desktop
// hooks and XDG_CONFIG_HOME belong to the whole process, so a test replaces them before its calls
// and puts them back afterwards.
struct Folder : testing::TempFolder {
    Folder() : TempFolder("kavri-saves") {}
    void put(const std::string& name, const std::string& text = "old") const {
        std::ofstream out(path / name, std::ios::binary);
        out << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path / name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts entries of any kind without following links, so a stray temporary file or a symbolic
    // link adds one as well.
    std::size_t count() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(path)) ++n;
        return n;
    }
};

// Folds both outcomes into one string, so a failed save shows its error text in the comparison.
std::string saved_name(const Result<fs::path>& r) { return r.ok() ? r->filename().string() : "failed: " + r.error(); }

// Names are percent-decoded before they are cleaned: "..%2F..%2Fsecret.txt" keeps just its last
// component, as the unencoded form does. In "100%25+a%zz" the plus stays a plus and the malformed
// escape stays as written. An absent name, an empty one and ".." become "file".
TEST(SaveDownload, CleanedNames) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"..%2F..%2Fsecret.txt", "secret.txt"},
        {"../../secret.txt", "secret.txt"},
        {"..%5C..%5Cboot.ini", "boot.ini"},
        {"a%3Ab.txt", "a_b.txt"},
        {"%E2%9C%93.txt", "\xE2\x9C\x93.txt"},
        {"%FF.txt", "\xEF\xBF\xBD.txt"},
        {"100%25+a%zz", "100%+a%zz"},
        {"%2E%2E", "file"},
        {"", "file"},
        {std::nullopt, "file"},
    };
    // Several cases expect "file", so each gets a new folder; in a shared one the later saves
    // would be numbered.
    for (const auto& [header, expected] : cases) {
        Folder f;
        auto r = save_into(f.path, header, "data");
        EXPECT_EQ(saved_name(r), expected) << header.value_or("(none)");
        if (r.ok()) {
            EXPECT_EQ(r->parent_path(), f.path);
            EXPECT_EQ(f.read(expected), "data");
        }
        EXPECT_EQ(f.count(), 1u);
    }
}

// The number goes before the last dot, so "notes." gives "notes (1).", and at the end when there
// is no dot. The first free number is taken: with "report (1).pdf" present, the save lands on 2.
TEST(SaveDownload, Numbering) {
    struct Case {
        std::vector<std::string> present;
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {{"report.pdf"}, "report.pdf", "report (1).pdf"},
        {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {{"README"}, "README", "README (1)"},
        {{"notes."}, "notes.", "notes (1)."},
    };
    for (const auto& c : cases) {
        Folder f;
        for (const auto& p : c.present) f.put(p);
        EXPECT_EQ(saved_name(save_into(f.path, c.name, "new")), c.expected) << c.name;
        for (const auto& p : c.present) EXPECT_EQ(f.read(p), "old");
    }
}

// A link occupies its name whether or not its target exists. Following the dangling "b.txt" would
// create absent.txt in the other folder, and an existence test that follows links would call that
// name free.
TEST(SaveDownload, LinksInTheWayAreNeverFollowed) {
    Folder f, outside;
    outside.put("target.txt", "precious");
    fs::create_symlink(outside.path / "target.txt", f.path / "a.txt");
    fs::create_symlink(outside.path / "absent.txt", f.path / "b.txt");  // dangling
    EXPECT_EQ(saved_name(save_into(f.path, "a.txt", "new")), "a (1).txt");
    EXPECT_EQ(saved_name(save_into(f.path, "b.txt", "new")), "b (1).txt");
    EXPECT_EQ(outside.read("target.txt"), "precious");
    EXPECT_FALSE(fs::exists(outside.path / "absent.txt"));
    EXPECT_TRUE(fs::is_symlink(f.path / "a.txt"));
}

// Sixteen saves want one name at once, so finding a free name and creating the file must be a
// single step; a check followed by a separate create could give two savers the same file.
TEST(SaveDownload, SimultaneousSavesGetDistinctFiles) {
    Folder f;
    constexpr int savers = 16;
    std::vector<std::future<Result<fs::path>>> running;
    for (int i = 0; i < savers; ++i) {
        // launch::async forces a thread for each save; the default policy may defer the calls and
        // run them in turn inside get. The index is captured by value because the loop goes on
        // changing it.
        running.push_back(std::async(std::launch::async, [&f, i] {
            return save_into(f.path, std::string("same.txt"), "copy " + std::to_string(i));
        }));
    }
    std::set<std::string> names;
    for (int i = 0; i < savers; ++i) {
        auto r = running[i].get();
        ASSERT_TRUE(r.ok()) << r.error();
        names.insert(r->filename().string());
        EXPECT_EQ(f.read(r->filename().string()), "copy " + std::to_string(i));
    }
    // Equal names would collapse in the set, so its size shows they were distinct; the folder
    // count then rules out extra files.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(savers));
    EXPECT_EQ(f.count(), static_cast<std::size_t>(savers));
}

// The plain name and the numbers 1 to 999 make 1000 files. The save then gives up with an error,
// although "x (1000).bin" is free.
TEST(SaveDownload, EveryNumberTaken) {
    Folder f;
    f.put("x.bin");
    for (int n = 1; n <= 999; ++n) f.put("x (" + std::to_string(n) + ").bin", std::to_string(n));
    auto r = save_into(f.path, "x.bin", "new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Every name for that file is already taken in Downloads.");
    EXPECT_EQ(f.count(), 1000u);
    EXPECT_EQ(f.read("x.bin"), "old");
    EXPECT_EQ(f.read("x (999).bin"), "999");
    // unique_path says the same.
    EXPECT_FALSE(unique_path(f.path, "x.bin"));
    // With 500 freed, the search must find a gap in the middle and not just look past the highest
    // number.
    fs::remove(f.path / "x (500).bin");
    EXPECT_EQ(unique_path(f.path, "x.bin"), f.path / "x (500).bin");
}

// The name has 180 characters but 540 bytes, over the 255-byte limit usual for one name on Linux.
// The expected text is the system's message for ENAMETOOLONG.
TEST(SaveDownload, NameTooLongForTheFileSystem) {
    Folder f;
    std::string wide;
    for (int i = 0; i < 180; ++i) wide += "\xE2\x9C\x93";  // 540 bytes
    auto r = save_into(f.path, wide, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "File name too long");
    EXPECT_EQ(f.count(), 0u);
}

TEST(SaveDownload, FailedWriteLeavesNoFile) {
    Folder f;
    // A file size limit makes the write fail part way.
    struct sigaction ignore {
    }, saved{};
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with EFBIG instead, the "File too large" expected below.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    // The limit covers the whole process. It is put back before the checks on the result, because
    // a failed ASSERT returns at once and would skip the restoring.
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    // Just the soft limit is lowered, since an unprivileged process can raise that again but not a
    // lowered hard limit.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = save_into(f.path, "big.bin", std::string(100'000, 'b'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &saved, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "File too large");
    EXPECT_EQ(f.count(), 0u);
}

// Makes the downloads folder come from a user-dirs.dirs file that the test writes, and records the
// paths given to show_file instead of showing them.
class SaveCommand : public ::testing::Test {
protected:
    void SetUp() override {
        saved_config_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
        // Kept apart from the value, because an empty variable and an unset one are restored
        // differently.
        had_config_ = std::getenv("XDG_CONFIG_HOME") != nullptr;
        ::setenv("XDG_CONFIG_HOME", config_.path.c_str(), 1);
        saved_show_ = desktop().show_file;
        // The hook captures this fixture, so TearDown must replace it before the fixture is
        // destroyed.
        desktop().show_file = [this](const fs::path& p) { shown_.push_back(p); };
    }
    void TearDown() override {
        if (had_config_) ::setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        desktop().show_file = saved_show_;
    }
    // A comment and an entry for another folder come first, so the reader has to pass over both.
    // An empty argument leaves no downloads entry.
    void user_dirs(const std::string& line) const {
        std::ofstream out(config_.path / "user-dirs.dirs");
        out << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" << line << "\n";
    }
    // Bytes travel in `raw`; without them the call carries an empty JSON object, which the command
    // refuses.
    static Result<Reply> save(std::optional<std::string> bytes, std::map<std::string, std::string> headers) {
        Call c;
        c.name = "save_download";
        if (bytes) c.raw = std::move(*bytes);
        else c.args = json::object();
        c.headers = std::move(headers);
        Context ctx{std::make_shared<Chat>("http://127.0.0.1:1/", "/nonexistent", std::nullopt), nullptr};
        return testing::run_call(ctx, std::move(c));
    }

    Folder config_, downloads_;
    std::vector<fs::path> shown_;
    std::string saved_config_;
    bool had_config_ = false;
    std::function<void(const fs::path&)> saved_show_;
};

TEST_F(SaveCommand, SavesShowsAndAnswers) {
    // The test does not create "Fichiers", so the save has to. The reply says "Downloads/"
    // whatever the folder is called on disk.
    user_dirs("XDG_DOWNLOAD_DIR=\"" + downloads_.path.string() + "/Fichiers\"");
    auto r = save(std::string("hello"), {{"x-name", "%E2%9C%93 report.txt"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<TextReply>(*r).text, "Downloads/\xE2\x9C\x93 report.txt");
    const fs::path file = downloads_.path / "Fichiers" / "\xE2\x9C\x93 report.txt";
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], file);
    std::ifstream in(file);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "hello");
    // The same name again gets a number.
    auto again = save(std::string("again"), {{"x-name", "%E2%9C%93 report.txt"}});
    EXPECT_EQ(std::get<TextReply>(*again).text, "Downloads/\xE2\x9C\x93 report (1).txt");
    // A header with bytes outside visible ASCII counts as no name.
    auto odd = save(std::string("x"), {{"x-name", "caf\xC3\xA9.txt"}});
    EXPECT_EQ(std::get<TextReply>(*odd).text, "Downloads/file");
}

TEST_F(SaveCommand, HomeRelativeFolder) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"");
    EXPECT_EQ(downloads_folder(), fs::path(home) / "Downloads");
}

// The second call lacks its bytes and the downloads entry too, yet gets the error about the bytes,
// so those are checked first.
TEST_F(SaveCommand, Refusals) {
    user_dirs("");  // no downloads entry
    auto none = save(std::string("x"), {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "unknown path");
    auto wrong = save(std::nullopt, {{"x-name", "a.txt"}});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Expected the decrypted file.");
    EXPECT_TRUE(shown_.empty());
}

// The address is parsed and normalised before the hook sees it: scheme and host become lower case
// and the space becomes %20. Text that is no complete web address and an address with another
// scheme get different errors.
TEST(OpenExternal, OnlyWebAddresses) {
    std::vector<std::string> opened;
    auto saved = desktop().open_uri;
    desktop().open_uri = [&](const std::string& address) -> Status {
        // Plays a desktop without a handler. The address itself is valid, so this error must come
        // back unchanged.
        if (address.find("fail") != std::string::npos) return fail("No application is registered for this address.");
        opened.push_back(address);
        return ok_status();
    };
    struct Case {
        const char* url;
        const char* failure;  // nullptr: opened
        const char* opened;
    };
    const Case cases[] = {
        {"HTTPS://Example.COM/a b?q=1#top", nullptr, "https://example.com/a%20b?q=1#top"},
        {"http://example.com", nullptr, "http://example.com/"},
        {"mailto:ada@example.com", "Only web links open from Kavri Chat.", nullptr},
        {"file:///etc/passwd", "Only web links open from Kavri Chat.", nullptr},
        {"javascript:alert(1)", "Only web links open from Kavri Chat.", nullptr},
        {"example.com", "That link is not a web address.", nullptr},
        {"", "That link is not a web address.", nullptr},
        {"http://", "That link is not a web address.", nullptr},
        {"https://fail.example/", "No application is registered for this address.", nullptr},
    };
    Context ctx{std::make_shared<Chat>("http://127.0.0.1:1/", "/nonexistent", std::nullopt), nullptr};
    for (const auto& c : cases) {
        opened.clear();
        Call call;
        call.name = "open_external";
        call.args = json{{"url", c.url}};
        // Starts as a failure, so a command that does not answer shows up as "not run".
        Result<Reply> r = fail("not run");
        dispatch_command(ctx, call, [&r](Result<Reply> got) { r = std::move(got); });  // main-thread command
        if (c.failure) {
            ASSERT_FALSE(r.ok()) << c.url;
            EXPECT_EQ(r.error(), c.failure) << c.url;
            EXPECT_TRUE(opened.empty()) << c.url;
        } else {
            ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
            EXPECT_TRUE(std::holds_alternative<NullReply>(*r));
            ASSERT_EQ(opened.size(), 1u) << c.url;
            EXPECT_EQ(opened[0], c.opened);
        }
    }
    desktop().open_uri = saved;
}

}  // namespace
}  // namespace kavri
