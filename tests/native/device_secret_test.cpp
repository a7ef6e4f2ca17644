// device_secret: made once in device.key, kept, trimmed, private to the owner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

class DeviceSecret : public ::testing::Test {
protected:
    void put(const std::string& text, mode_t mode = 0600) {
        {
            std::ofstream out(key, std::ios::binary | std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    }
    std::string file_text() const {
        std::ifstream in(key, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    mode_t mode() const {
        struct stat st {};
        EXPECT_EQ(::stat(key.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Everything in the folder: no temporary file may stay behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    }
    static bool is_new_secret(const std::string& s) {
        static const std::regex form("^[A-Za-z0-9+/]{43}=$");
        return std::regex_match(s, form);
    }

    kavri::testing::TempFolder folder{"kavri-device-secret"};
    fs::path dir = folder.path;
    fs::path key = dir / "device.key";
};

TEST_F(DeviceSecret, MadeOnceThenKept) {
    auto first = kavri::device_secret(dir);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(is_new_secret(*first)) << *first;
    EXPECT_EQ(file_text(), *first);  // whole content, no line end
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"device.key"});

    auto second = kavri::device_secret(dir);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);

    fs::remove(key);
    auto third = kavri::device_secret(dir);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(is_new_secret(*third));
    EXPECT_NE(*third, *first);
    EXPECT_EQ(file_text(), *third);
}

TEST_F(DeviceSecret, UsableTextIsAnsweredTrimmedAndLeftInPlace) {
    const std::string secret = "q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0xcv=";
    struct Case {
        std::string content;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {secret, secret},
        {secret + "\n", secret},
        {"  \t" + secret + "\r\n\v\f ", secret},
        {"\u00a0\u3000" + secret + "\u2028\u0085\u202f", secret},
        {"not a key at all", "not a key at all"},  // never checked by the native side
        {"x", "x"},
        {"\u200b", "\u200b"},  // zero width space is not white space
    };
    for (const auto& c : cases) {
        put(c.content);
        auto got = kavri::device_secret(dir);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, c.answer);
        EXPECT_EQ(file_text(), c.content) << "the file is not rewritten";
    }
}

TEST_F(DeviceSecret, NoUsableTextIsReplacedByANewSecret) {
    const std::vector<std::string> contents = {
        "",
        "   ",
        "\n\n",
        " \t\r\n\v\f",
        "\u00a0\u2028\u3000\u1680",
        "\xff\xfe secret",      // not UTF-8
        "secret \xc0\xaf",      // overlong form
        "\xed\xa0\x80 secret",  // surrogate
        "secret\xe2\x80",       // cut short
    };
    for (const auto& content : contents) {
        put(content, 0644);
        auto got = kavri::device_secret(dir);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_TRUE(is_new_secret(*got)) << *got;
        EXPECT_EQ(file_text(), *got);
        EXPECT_EQ(mode(), 0600u);
        EXPECT_EQ(entries(), std::vector<std::string>{"device.key"});
    }
}

TEST_F(DeviceSecret, AKeptFileOpenToOthersIsNarrowedToTheOwner) {
    put("kept-secret\n", 0644);
    auto got = kavri::device_secret(dir);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "kept-secret");
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(file_text(), "kept-secret\n");
}

TEST_F(DeviceSecret, FailuresCarryTheFileSystemsMessage) {
    auto missing = kavri::device_secret(dir / "no-such-folder");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");

    // A folder in the file's place cannot be read nor replaced.
    fs::create_directory(key);
    auto blocked = kavri::device_secret(dir);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "Is a directory");
    EXPECT_EQ(entries(), std::vector<std::string>{"device.key"}) << "no temporary file stays behind";

    // The next call tries again and succeeds once the way is clear.
    fs::remove(key);
    auto again = kavri::device_secret(dir);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(is_new_secret(*again));
}

}  // namespace
