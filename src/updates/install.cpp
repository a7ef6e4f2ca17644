// Installing a verified package over the AppImage that runs this program,
// and starting the new program.
//
// `APPIMAGE` is inherited by every child of an AppImage, so it is believed
// only while this program itself runs from inside a mounted image
// (/proc/self/exe below `APPDIR`). The running image is never written to:
// the package goes to a new file beside it that takes its place by rename,
// so the old image stays whole for the program still running from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/heaps.h"
#include "common/text.h"
#include "updates/updates.h"

namespace kavri::updates {

namespace {

namespace fs = std::filesystem;

std::string os_error(int code) { return std::generic_category().message(code); }

// True when `inner` lies below `outer`, both made canonical first.
bool below(const fs::path& outer, const fs::path& inner) {
    std::error_code e1, e2;
    const fs::path a = fs::canonical(outer, e1), b = fs::canonical(inner, e2);
    if (e1 || e2) return false;
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
        if (bi == b.end() || *ai != *bi) return false;
    }
    return bi != b.end();
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

}  // namespace

Result<std::string> install(std::string_view bytes) {
    const char* named = std::getenv("APPIMAGE");
    const std::string image = named ? named : "";
    if (image.empty() || image.front() != '/') return fail("APPIMAGE is not an absolute path: " + image);
    struct stat old {};
    if (::lstat(image.c_str(), &old) != 0) return fail(image + ": " + os_error(errno));
    if (!S_ISREG(old.st_mode)) return fail(image + " is not a regular file");
    const char* appdir = std::getenv("APPDIR");
    if (!appdir || appdir[0] != '/' || !below(appdir, "/proc/self/exe")) {
        return fail("this program does not run from the AppImage " + image);
    }

    const fs::path target(image);
    std::string temporary =
        (target.parent_path() / text::concat({".", target.filename().string(), ".update-XXXXXX"})).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(target.parent_path().string() + ": " + os_error(errno));
    Status done = write_all(fd, bytes);
    if (done && ::fchmod(fd, old.st_mode & 0777) != 0) done = fail(os_error(errno));
    if (done && ::fsync(fd) != 0) done = fail(os_error(errno));
    if (::close(fd) != 0 && done) done = fail(os_error(errno));
    if (done && ::rename(temporary.c_str(), image.c_str()) != 0) done = fail(os_error(errno));
    if (!done) {
        ::unlink(temporary.c_str());
        return fail(image + ": " + done.error());
    }
    // The rename itself outlives a crash once the folder is synced.
    const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return image;
}

Status launch(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The new program starts with the environment this one was given: the
    // heap setting this one made for itself it makes again.
    g_auto(GStrv) environment = g_get_environ();
    if (const char* setting = heaps_setting_made_here()) environment = g_environ_unsetenv(environment, setting);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        std::string text = program + ": " + (error ? error->message : "cannot be started");
        g_clear_error(&error);
        return fail(std::move(text));
    }
    return ok_status();
}

}  // namespace kavri::updates
