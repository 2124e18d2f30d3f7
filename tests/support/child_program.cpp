// child_program.cpp - a program started as a child process of a test.
#include "child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace dftest {

pid_t spawnProgram(const std::vector<std::string> &argv, const std::string &dir, const std::string &out,
                   const std::string &err) {
    // The array borrows the characters of argv's strings, so argv must not be empty and must stay
    // unchanged until the fork; execv needs the closing null pointer.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Close-on-exec drops these descriptors when the program starts, while the copies dup2 makes
    // on 0, 1 and 2 lack the flag and stay open.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // a test that dies (an abort, ctest's timeout) takes its programs with it
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no death signal, but the child then
        // has another parent, so it quits here.
        if (getppid() != parent) _exit(126);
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

int exitStatusOf(int ws) {
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    // SIGKILL is 9, so a killed program gives 137.
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

int reapProgram(pid_t pid, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int ws = 0;
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) return exitStatusOf(ws);
        if (r < 0) return -1;
        // Tested after waitpid, so a bound of zero still polls once.
        if (std::chrono::steady_clock::now() >= until) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace dftest
