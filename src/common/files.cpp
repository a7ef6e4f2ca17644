/*
 * Reads whole files and replaces files atomically through POSIX calls. write_private fills a
 * temporary file beside the target, syncs it and renames it into place; a failure after its
 * creation, up to and including the rename, removes the temporary and returns the errno text.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text.h"

namespace kavri {

namespace {

constexpr mode_t private_mode = 0600;

using text::errno_text;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than offered; the rest goes in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_private(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path folder = path.parent_path();
    // A bare name such as token has no parent; its temporary becomes ./.token.XXXXXX, on the same
    // file system, as rename requires.
    if (folder.empty()) folder = ".";
    std::string temp = (folder / text::concat({".", path.filename().string(), ".XXXXXX"})).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return fail(errno_text(errno));
    // Takes the error by value, because close and unlink can overwrite errno.
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(errno_text(error));
    };
    // A strict umask can narrow the mode at creation; fchmod is not subject to it.
    if (::fchmod(fd, private_mode) != 0) return abandon(errno);
    if (!write_all(fd, bytes)) return abandon(errno);
    // The data has to reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) return abandon(errno);
    // Not through abandon, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return fail(errno_text(error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return fail(errno_text(error));
    }
    // Make the rename itself durable; a folder that cannot be synced changes nothing.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok_status();
}

}  // namespace kavri
