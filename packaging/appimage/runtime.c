// The program at the front of Kavri Chat's AppImage (the type 2 image
// format): an ELF executable whose end, as its section header table ends,
// is followed by a squashfs file system holding the AppDir. Run, it mounts
// that file system read-only with FUSE at a folder of its own and runs the
// AppDir's AppRun there, with APPIMAGE (this file's absolute path), APPDIR
// (the mount point), ARGV0 and OWD in its environment; once AppRun has
// ended it unmounts and ends with AppRun's status.
//
// Where FUSE cannot be had (no /dev/fuse, no fusermount3, a container), it
// copies the AppDir into a temporary folder instead and runs it from there,
// then removes the copy: asked with --appimage-extract-and-run or
// APPIMAGE_EXTRACT_AND_RUN=1, and on its own when mounting fails.
//
// Other first arguments: --appimage-extract (the AppDir into
// ./squashfs-root), --appimage-offset (where the file system starts),
// --appimage-help.
#define _GNU_SOURCE
#define FUSE_USE_VERSION 32

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <squashfuse/ll.h>

static char self[PATH_MAX];

static void say(const char* what, const char* detail) {
    fprintf(stderr, "AppImage: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
}

// Where the file system starts: the end of the ELF's section header table,
// which the linker places last.
static int image_offset(const char* path, off_t* offset) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    Elf64_Ehdr header;
    const ssize_t n = pread(fd, &header, sizeof header, 0);
    close(fd);
    if (n != (ssize_t)sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
        errno = ENOEXEC;
        return -1;
    }
    *offset = (off_t)header.e_shoff + (off_t)header.e_shentsize * header.e_shnum;
    return 0;
}

// ------------------------------------------------------------ copying the AppDir out

static int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

static int extract_file(sqfs* fs, sqfs_inode* inode, const char* path, mode_t mode) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd < 0) return -1;
    static char buffer[1 << 17];
    const sqfs_off_t total = (sqfs_off_t)inode->xtra.reg.file_size;
    int failed = 0;
    for (sqfs_off_t at = 0; at < total && !failed;) {
        sqfs_off_t size = sizeof buffer;
        if (sqfs_read_range(fs, inode, at, &size, buffer) != SQFS_OK || size <= 0) {
            errno = EIO;
            failed = 1;
        } else if (write_all(fd, buffer, (size_t)size) != 0) {
            failed = 1;
        }
        at += size;
    }
    if (close(fd) != 0) failed = 1;
    return failed ? -1 : 0;
}

// Copies the whole file system below `dest`, which exists.
static int extract(const char* image, off_t offset, const char* dest) {
    sqfs fs;
    if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) {
        say("cannot read the file system inside", image);
        return -1;
    }
    sqfs_traverse walk;
    int failed = sqfs_traverse_open(&walk, &fs, sqfs_inode_root(&fs)) != SQFS_OK;
    sqfs_err error = SQFS_OK;
    char path[PATH_MAX];
    while (!failed && sqfs_traverse_next(&walk, &error)) {
        if (walk.dir_end) continue;
        sqfs_inode inode;
        if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&walk.entry)) != SQFS_OK) {
            failed = 1;
            break;
        }
        if (snprintf(path, sizeof path, "%s/%s", dest, walk.path) >= (int)sizeof path) {
            errno = ENAMETOOLONG;
            failed = 1;
            break;
        }
        const mode_t mode = inode.base.mode | sqfs_mode(inode.base.inode_type);
        if (S_ISDIR(mode)) {
            failed = mkdir(path, (mode & 07777) | 0700) != 0 && errno != EEXIST;
        } else if (S_ISREG(mode)) {
            failed = extract_file(&fs, &inode, path, mode) != 0;
        } else if (S_ISLNK(mode)) {
            char target[PATH_MAX];
            size_t size = sizeof target;
            failed = sqfs_readlink(&fs, &inode, target, &size) != SQFS_OK || symlink(target, path) != 0;
        }
        if (failed) say("cannot write", path);
    }
    if (error != SQFS_OK) failed = 1;
    sqfs_traverse_close(&walk);
    sqfs_destroy(&fs);
    return failed ? -1 : 0;
}

static int remove_one(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)st;
    (void)type;
    (void)ftw;
    remove(path);
    return 0;
}

static void remove_tree(const char* path) { nftw(path, remove_one, 16, FTW_DEPTH | FTW_PHYS); }

// ------------------------------------------------------------ running AppRun

static pid_t app = 0;

static void pass_on(int signal) {
    if (app > 0) kill(app, signal);
}

// Runs AppRun below `appdir` with the arguments and waits for it; its
// status as an exit status. The signals that end a program are passed on.
static int run_app(const char* appdir, int argc, char** argv) {
    char apprun[PATH_MAX], cwd[PATH_MAX];
    snprintf(apprun, sizeof apprun, "%s/AppRun", appdir);
    setenv("APPIMAGE", self, 1);
    setenv("APPDIR", appdir, 1);
    setenv("ARGV0", argv[0], 1);
    if (getcwd(cwd, sizeof cwd)) setenv("OWD", cwd, 1);

    struct sigaction forward = {0};
    forward.sa_handler = pass_on;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &forward, NULL);
    sigaction(SIGINT, &forward, NULL);
    sigaction(SIGHUP, &forward, NULL);

    app = fork();
    if (app < 0) {
        say("cannot start", apprun);
        return 127;
    }
    if (app == 0) {
        // Killed outright (as a driver may end it), this runtime cannot pass
        // the signal on: the program is told by the kernel instead.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        char** args = calloc((size_t)argc + 1, sizeof *args);
        if (!args) _exit(127);
        args[0] = apprun;
        for (int i = 1; i < argc; ++i) args[i] = argv[i];
        execv(apprun, args);
        say("cannot start AppRun", strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(app, &status, 0) < 0 && errno == EINTR) {
    }
    app = 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

static int temp_folder(char* out, size_t size, const char* pattern) {
    const char* tmp = getenv("TMPDIR");
    if (!tmp || tmp[0] != '/') tmp = "/tmp";
    if (snprintf(out, size, "%s/%s", tmp, pattern) >= (int)size) return -1;
    return mkdtemp(out) ? 0 : -1;
}

static int extract_and_run(off_t offset, int argc, char** argv) {
    char dir[PATH_MAX];
    if (temp_folder(dir, sizeof dir, "appimage-run-XXXXXX") != 0) {
        say("cannot make a temporary folder", strerror(errno));
        return 1;
    }
    // The copy is removed by a child of its own once this runtime has ended,
    // whether it ended in its own time or was killed: the child waits for the
    // end of a pipe that only this process holds open.
    int held[2];
    if (pipe2(held, O_CLOEXEC) != 0) {
        say("cannot make a pipe", strerror(errno));
        rmdir(dir);
        return 1;
    }
    const pid_t cleaner = fork();
    if (cleaner == 0) {
        close(held[1]);
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        char byte;
        while (read(held[0], &byte, 1) != 0 && errno == EINTR) {
        }
        remove_tree(dir);
        _exit(0);
    }
    close(held[0]);
    const int status = extract(self, offset, dir) == 0 ? run_app(dir, argc, argv) : 1;
    close(held[1]);
    if (cleaner > 0) {
        while (waitpid(cleaner, NULL, 0) < 0 && errno == EINTR) {
        }
    } else {
        remove_tree(dir);
    }
    return status;
}

// ------------------------------------------------------------ the FUSE mount

// The file system's server, in a child of its own: mounts, says so on
// `ready` ('0' mounted, '1' not), and serves until it is told to stop.
static void serve(off_t offset, const char* mountpoint, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sqfs_ll* ll = sqfs_ll_open(self, (size_t)offset);
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.lookup = sqfs_ll_op_lookup;
    ops.forget = sqfs_ll_op_forget;
    ops.getattr = sqfs_ll_op_getattr;
    ops.readlink = sqfs_ll_op_readlink;
    ops.open = sqfs_ll_op_open;
    ops.read = sqfs_ll_op_read;
    ops.release = sqfs_ll_op_release;
    ops.opendir = sqfs_ll_op_opendir;
    ops.readdir = sqfs_ll_op_readdir;
    ops.releasedir = sqfs_ll_op_releasedir;
    ops.statfs = stfs_ll_op_statfs;
    ops.getxattr = sqfs_ll_op_getxattr;
    ops.listxattr = sqfs_ll_op_listxattr;
    ops.create = sqfs_ll_op_create;
    char* fuse_argv[] = {"appimage", "-o", "ro,nodev,nosuid,subtype=appimage", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    sqfs_ll_chan channel;
    // libfuse writes why a mount failed; the caller says what it does next.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int saved = dup(STDERR_FILENO);
    if (devnull >= 0) dup2(devnull, STDERR_FILENO);
    const int mounted = ll && sqfs_ll_mount(&channel, mountpoint, &args, &ops, sizeof ops, ll) == SQFS_OK;
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    if (devnull >= 0) close(devnull);
    if (write(ready, mounted ? "0" : "1", 1) != 1 || !mounted) _exit(1);
    close(ready);
    if (fuse_set_signal_handlers(channel.session) == 0) {
        fuse_session_loop(channel.session);
        fuse_remove_signal_handlers(channel.session);
    }
    sqfs_ll_unmount(&channel, mountpoint);
    rmdir(mountpoint);
    _exit(0);
}

// Mounts and runs; 0 with *status set, or -1 when the mount failed.
static int mount_and_run(off_t offset, int argc, char** argv, int* status) {
    const char* name = strrchr(self, '/') + 1;
    char pattern[96], mountpoint[PATH_MAX];
    snprintf(pattern, sizeof pattern, ".mount_%.24sXXXXXX", name);
    if (temp_folder(mountpoint, sizeof mountpoint, pattern) != 0) return -1;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        rmdir(mountpoint);
        return -1;
    }
    const pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        serve(offset, mountpoint, ready[1]);
    }
    close(ready[1]);
    char answer = '1';
    if (server < 0 || read(ready[0], &answer, 1) != 1) answer = '1';
    close(ready[0]);
    if (answer != '0') {
        if (server > 0) waitpid(server, NULL, 0);
        rmdir(mountpoint);
        return -1;
    }
    *status = run_app(mountpoint, argc, argv);
    kill(server, SIGTERM);
    while (waitpid(server, NULL, 0) < 0 && errno == EINTR) {
    }
    rmdir(mountpoint);
    return 0;
}

int main(int argc, char** argv) {
    if (!realpath("/proc/self/exe", self)) {
        say("cannot find this program's file", strerror(errno));
        return 1;
    }
    off_t offset = 0;
    if (image_offset(self, &offset) != 0) {
        say("this file is not an AppImage", self);
        return 1;
    }
    const char* first = argc > 1 ? argv[1] : "";
    if (strcmp(first, "--appimage-help") == 0) {
        printf(
            "Runs the program inside this AppImage.\n"
            "  --appimage-extract-and-run  run it from a temporary copy, without FUSE\n"
            "                              (so does APPIMAGE_EXTRACT_AND_RUN=1)\n"
            "  --appimage-extract          copy its files into ./squashfs-root\n"
            "  --appimage-offset           print where its file system starts\n");
        return 0;
    }
    if (strcmp(first, "--appimage-offset") == 0) {
        printf("%lld\n", (long long)offset);
        return 0;
    }
    if (strcmp(first, "--appimage-extract") == 0) {
        if (mkdir("squashfs-root", 0755) != 0 && errno != EEXIST) {
            say("cannot make squashfs-root", strerror(errno));
            return 1;
        }
        return extract(self, offset, "squashfs-root") == 0 ? 0 : 1;
    }
    const char* asked = getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (strcmp(first, "--appimage-extract-and-run") == 0) {
        argv[1] = argv[0];
        return extract_and_run(offset, argc - 1, argv + 1);
    }
    if (asked && strcmp(asked, "1") == 0) return extract_and_run(offset, argc, argv);
    int status = 0;
    if (mount_and_run(offset, argc, argv, &status) == 0) return status;
    say("FUSE is not available here, so the program runs from a temporary copy", NULL);
    return extract_and_run(offset, argc, argv);
}
