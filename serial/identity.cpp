// identity.cpp - whether a terminal device is the printer's to take: what the
// device is (a USB adapter's make, model and serial number), and whether it
// is somebody's terminal (the controlling terminal of a session).
#include "identity.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The first line of a small file, without its line break; "" when unreadable.
std::string firstLine(const std::string &aPath) {
    int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return "";
    std::string s(buf, (size_t)n);
    size_t nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    return s;
}

std::string realPath(const std::string &aPath) {
    char buf[PATH_MAX];
    return realpath(aPath.c_str(), buf) ? std::string(buf) : std::string();
}

// The USB device above a tty in sysfs: the first parent with an idVendor.
std::string usbIdentity(const std::string &aKernelName) {
    std::string dir = realPath("/sys/class/tty/" + aKernelName + "/device");
    for (int up = 0; up < 4 && dir.size() > 1; ++up) {
        std::string vendor = firstLine(dir + "/idVendor");
        if (!vendor.empty()) {
            std::string id = "USB " + vendor + ":" + firstLine(dir + "/idProduct");
            std::string product = firstLine(dir + "/product");
            if (!product.empty()) id += " \"" + product + "\"";
            std::string serial = firstLine(dir + "/serial");
            id += " serial " + (serial.empty() ? std::string("none") : serial);
            return id;
        }
        dir.resize(dir.rfind('/'));
    }
    return "";
}

}  // namespace

std::string DfMachineIdentity(const char *aPath) {
    std::string real = realPath(aPath);
    if (real.empty()) return "";
    std::string kernel = real.substr(real.rfind('/') + 1);
    std::string id = usbIdentity(kernel);
    if (!id.empty()) return id;
    std::string byId = DfByIdName(aPath);
    return byId.empty() ? "" : "by-id " + byId.substr(byId.rfind('/') + 1);
}

namespace {

// A device number as /proc/PID/stat gives a controlling terminal (tty_nr).
unsigned long long procTtyNr(dev_t aDev) {
    unsigned long long maj = major(aDev), min = minor(aDev);
    return (min & 0xffull) | (maj << 8) | ((min & ~0xffull) << 12);
}

}  // namespace

std::string DfByIdName(const char *aPath, const char *aByIdDir) {
    const std::string real = realPath(aPath);
    if (real.empty()) return "";
    DIR *d = opendir(aByIdDir);
    if (!d) return "";
    std::string found;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string name = std::string(aByIdDir) + "/" + e->d_name;
        if (realPath(name) == real) {
            found = name;
            break;
        }
    }
    closedir(d);
    return found;
}

int DfTerminalOwner(int aFd) {
    struct stat st;
    if (fstat(aFd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    const pid_t mine = getsid(0);
    // The kernel tells the session of a terminal only to a process whose
    // own controlling terminal it is ...
    pid_t sid = tcgetsid(aFd);
    if (sid >= 0) return sid == mine ? 1 : 2;
    // ... so for the others: every process names its controlling terminal.
    const unsigned long long want = procTtyNr(st.st_rdev);
    DIR *d = opendir("/proc");
    if (!d) return 0;
    int owner = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string stat = firstLine(std::string("/proc/") + e->d_name + "/stat");
        // pid (comm) state ppid pgrp session tty_nr ...; comm may hold anything but the last ')'
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid, pgrp, session;
        unsigned long long ttyNr;
        if (sscanf(stat.c_str() + close + 1, " %c %d %d %d %llu", &state, &ppid, &pgrp, &session, &ttyNr) != 5)
            continue;
        if (ttyNr != 0 && ttyNr == want) {
            owner = session == mine ? 1 : 2;
            break;
        }
    }
    closedir(d);
    return owner;
}
