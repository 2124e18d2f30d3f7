#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support.h"

namespace dftest {

namespace {

// Everything the child needs is made before fork: the test process has threads.
pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &out,
            const std::string &err) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(o);
    close(e);
    close(in);
    return pid;
}

int statusOf(int ws) {
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

// Waits for pid until the bound; -2 while it still runs.
int reap(pid_t pid, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int ws = 0;
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) return statusOf(ws);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= until) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool waitFor(const std::string &path, const std::string &needle, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (readFile(path).find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string> &argv, const std::string &dir,
                         std::chrono::milliseconds bound) {
    TempDir files;
    ProgramResult r;
    pid_t pid = spawn(argv, dir, files.file("out"), files.file("err"));
    if (pid < 0) return r;
    r.status = reap(pid, bound);
    if (r.status == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        r.status = -1;
    }
    r.out = readFile(files.file("out"));
    r.err = readFile(files.file("err"));
    return r;
}

Background::Background(const std::vector<std::string> &argv, const std::string &dir)
    : outPath_(dir + "/" + "background.out"), errPath_(dir + "/" + "background.err") {
    pid_ = spawn(argv, dir, outPath_, errPath_);
}

Background::~Background() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Background::waitOut(const std::string &needle, std::chrono::milliseconds bound) {
    return waitFor(outPath_, needle, bound);
}

bool Background::waitErr(const std::string &needle, std::chrono::milliseconds bound) {
    return waitFor(errPath_, needle, bound);
}

std::string Background::out() const { return readFile(outPath_); }
std::string Background::err() const { return readFile(errPath_); }

int Background::stop(int sig, std::chrono::milliseconds bound) {
    if (pid_ <= 0 || reaped_) return -1;
    kill(pid_, sig);
    int s = reap(pid_, bound);
    if (s == -2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        s = -1;
    }
    reaped_ = true;
    return s;
}

}  // namespace dftest
