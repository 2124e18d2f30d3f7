// dfserve.h - the print service as the service rows run it: the built
// dfserve program in a process of its own, with its journal and settings in
// a scratch directory, answering on a free loopback port, stopped by its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dfbench {

// The receipt of the service rows, as a point of sale posts it: n sale lines
// "Towar", 1 x 1.00 at rate A, paid in cash (the HTTP body; the MQTT
// message adds kind and key).
std::string receiptBody(int lines);

// An Idempotency-Key no other of the run's jobs has (a key used twice would
// be the same job), nor another run's (this process's id in it).
std::string nextKey(const char *what);

class DfserveProcess {
public:
    struct Options {
        std::vector<std::string> printers;  // ID=DEVICE[@BAUD], as --printer takes them
        size_t queueLimit = 0;              // 0: the service's default
        size_t threads = 0;                 // 0: the service's default
        std::vector<std::string> more;      // more options, as given (e.g. --mqtt URL --site SITE)
    };

    // Starts dfserve in `dir` (its journal, settings file and output go
    // there) and waits until it says where it listens; ok() says whether it
    // did, why() why not.
    DfserveProcess(const Options &options, const std::string &dir);
    ~DfserveProcess();  // stop()
    DfserveProcess(const DfserveProcess &) = delete;
    DfserveProcess &operator=(const DfserveProcess &) = delete;

    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string journal() const { return dir_ + "/journal.sqlite"; }

    // SIGTERM (the service finishes the receipt in progress), a second one
    // after 3 s (it ends at once), SIGKILL after 2 s more.
    void stop();

    // The program: dfserve next to dfbench (where both are installed), else
    // the one of the build that made dfbench; "" when neither is there.
    static std::string program();

    // What the kernel says of the process: its CPU time so far (utime and
    // stime of /proc/PID/stat, in seconds, at the clock tick's resolution)
    // and its resident memory (VmRSS, VmHWM of /proc/PID/status, in KiB).
    double cpuSeconds() const;
    long statusKiB(const char *field) const;

private:
    std::string dir_, why_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace dfbench
