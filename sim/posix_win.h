// posix_win.h - Windows: the few POSIX file calls the printer's state file
// and receipts log use, by MinGW's names. Files are opened in binary mode
// (a line ends in "\n" on every system) and not inherited. Windows only.
#pragma once
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <sys/types.h>

#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#define O_NOFOLLOW 0  // no symbolic links in the way there

static inline ssize_t pread(int fd, void *buf, size_t n, off_t at) {
    if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
    return _read(fd, buf, static_cast<unsigned>(n));
}
static inline int fsync(int fd) { return _commit(fd); }
// the file's permissions are the folder's there
static inline int fchmod(int, mode_t) { return 0; }

#endif
