// console.cpp - key reading, screen clearing and terminal restoration of the
// test program (see console.h).
#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

struct termios gSavedTty;             // the terminal as we found it
volatile sig_atomic_t gTtyChanged = 0;  // 1 while gSavedTty must be put back
volatile sig_atomic_t gSignal = 0;      // the signal to act on, 0 none
int gWakePipe[2] = {-1, -1};          // the handler writes here so a key wait ends
bool gInputEnded = false;
bool gOutIsTty = false;
void (*gOnSignal)(void) = nullptr;

// tcsetattr is async-signal-safe, so the handler may call this too.
void putTerminalBack() {
    if (gTtyChanged) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTty);
}

void onSignal(int aSig) {
    int savedErrno = errno;
    putTerminalBack();
    if (gSignal != 0) {
        // The first one is still waiting for a library call, which can take
        // long against a silent printer: the operator insists.
        _exit(128 + aSig);
    }
    gSignal = aSig;
    if (gWakePipe[1] >= 0) {
        char c = 1;
        ssize_t w = write(gWakePipe[1], &c, 1);
        (void)w;
    }
    errno = savedErrno;
}

void setUpTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &gSavedTty) != 0) return;
    struct termios raw = gSavedTty;
    // Only the line editing and the echo go: Ctrl-C still raises SIGINT and
    // the output processing stays, so the screen looks as usual.
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    gTtyChanged = 1;  // before the change: a signal right after it must undo it
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) gTtyChanged = 0;
}

}  // namespace

void ConInit(void (*aOnSignal)(void)) {
    // The library echoes the line traffic on the standard output without line
    // breaks; line buffering keeps it in order with the menus and prompts.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    gOutIsTty = isatty(STDOUT_FILENO) != 0;
    gOnSignal = aOnSignal;

    if (pipe(gWakePipe) == 0) {
        for (int fd : gWakePipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    } else {
        gWakePipe[0] = gWakePipe[1] = -1;
    }

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    // Restarted calls keep the library's own waits undisturbed; the key wait
    // is woken through the pipe.
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals) sigaction(s, &sa, nullptr);

    setUpTerminal();
    atexit(ConRestore);
}

void ConRestore(void) {
    putTerminalBack();
    gTtyChanged = 0;
}

void ConCheckSignal(void) {
    int sig = gSignal;
    if (sig == 0) return;
    ConRestore();
    signal(SIGPIPE, SIG_IGN);  // a closed output must not cut the cleanup short
    if (gOnSignal) gOnSignal();
    fflush(stdout);
    exit(128 + sig);
}

int ConGetKey(void) {
    for (;;) {
        ConCheckSignal();
        if (gInputEnded) return '0';
        fflush(stdout);  // the prompt must be on the screen before we wait

        struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
        int n = poll(p, gWakePipe[0] >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            gInputEnded = true;
            continue;
        }
        if (gWakePipe[0] >= 0 && p[1].revents) continue;  // a signal: acted on above
        if (p[0].revents == 0) continue;

        unsigned char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r == 1) {
            ConCheckSignal();
            return c;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file, or a terminal or pipe that is gone.
        gInputEnded = true;
    }
}

void ConClearScreen(void) {
    if (gOutIsTty) fputs("\033[H\033[2J", stdout);
}
