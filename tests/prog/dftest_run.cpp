/*
 * Starts dftest with its three standard streams on pipes and gathers what it prints while the test
 * goes on. A pump thread is the sole reader of the output pipes: it appends to out_ and err_ under
 * m_ and wakes waitOut(), so a test can send a key, wait for the screen and send the next. wait()
 * reaps the child first and joins the pump after that, so the RunResult holds the output to its
 * end. The text helpers serve the checks on that output.
 */
#include "dftest_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char **environ;

namespace dftest {

const char *const kMainMenu =
    "Wybierz:\n"
    "1 - Logowanie\n"
    "2 - Odczyty informacji\n"
    "3 - Raporty\n"
    "4 - Transakcje\n"
    "0 - Zakonczenie pracy\n";

// "a\n\nb\n" gives three lines, "a", "" and "b": a final line break adds no empty line, and a last
// line without one still counts.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Takes the earliest match of each part and searches on from its end, so a part listed twice must
// occur twice: "ab" fails for {"a", "a"}.
bool inOrder(const std::string &text, const std::vector<std::string> &parts) {
    size_t at = 0;
    for (const auto &p : parts) {
        size_t f = text.find(p, at);
        if (f == std::string::npos) return false;
        at = f + p.size();
    }
    return true;
}

size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

DftestProcess::DftestProcess(const std::string &device, const std::string &dir) {
    signal(SIGPIPE, SIG_IGN);  // keys written after the child has gone
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;

    // Everything the child needs is made before fork: the test process has threads.
    std::string com = "DF_COM1=" + device;
    std::vector<char *> env;
    // Inherited DF_COM entries are dropped, so a port set in the shell that runs the tests cannot
    // reach the child.
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "DF_COM", 6) != 0) env.push_back(*e);
    env.push_back(const_cast<char *>(com.c_str()));
    env.push_back(nullptr);
    const char *bin = DFTEST_BIN;
    char *argv[] = {const_cast<char *>("dftest"), nullptr};

    pid_ = fork();
    if (pid_ == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        // The copies made by dup2() lose the close-on-exec flag and survive execve(), while the
        // original pipe ends close. A child still holding in[1] would never see the end of its
        // input.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(bin, argv, env.data());
        _exit(127);
    }
    // If the parent kept a write end open, pump() would never see the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    pump_ = std::thread([this] { pump(); });
}

DftestProcess::~DftestProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    closeInput();
    // The pump must finish before the descriptors it reads are closed.
    if (pump_.joinable()) pump_.join();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void DftestProcess::pump() {
    struct pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (p[k].fd < 0 || p[k].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(p[k].fd, buf, sizeof buf);
            if (n <= 0) {
                // poll() skips negative descriptors, so a finished stream stays quiet while the
                // other is read.
                p[k].fd = -1;
                --open;
                continue;
            }
            std::lock_guard<std::mutex> lock(m_);
            (k == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            cv_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(m_);
    pumpDone_ = true;
    cv_.notify_all();
}

void DftestProcess::send(const std::string &keys) {
    size_t done = 0;
    while (in_ >= 0 && done < keys.size()) {
        ssize_t n = write(in_, keys.data() + done, keys.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void DftestProcess::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

bool DftestProcess::waitOut(const std::string &needle, std::chrono::milliseconds bound,
                            size_t from) {
    std::unique_lock<std::mutex> lock(m_);
    // pumpDone_ ends the wait early once no more output can come; the second search tells a match
    // from such an end.
    return cv_.wait_for(lock, bound, [&] {
        return out_.find(needle, from) != std::string::npos || pumpDone_;
    }) && out_.find(needle, from) != std::string::npos;
}

std::string DftestProcess::out() {
    std::lock_guard<std::mutex> lock(m_);
    return out_;
}

std::string DftestProcess::err() {
    std::lock_guard<std::mutex> lock(m_);
    return err_;
}

void DftestProcess::kill(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

RunResult DftestProcess::wait(std::chrono::milliseconds bound) {
    RunResult r;
    if (pid_ <= 0) return r;
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid_, &status, WNOHANG);
        if (w == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            r.hung = true;
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    closeInput();
    if (pump_.joinable()) pump_.join();
    // A child killed at the bound has hung set along with signal SIGKILL, and exited stays false.
    if (!r.hung && WIFEXITED(status)) {
        r.exited = true;
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    r.out = out();
    r.err = err();
    return r;
}

RunResult runDftest(const std::string &device, const std::string &dir, const std::string &keys) {
    DftestProcess p(device, dir);
    p.send(keys);
    // Keys already written stay in the pipe until the program reads them, so closing now loses
    // none.
    p.closeInput();
    return p.wait();
}

}  // namespace dftest
