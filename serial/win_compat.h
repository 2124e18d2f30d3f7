// win_compat.h - what the Windows build of the lines and the simulator
// needs from Winsock: its start, a connected pair of sockets (in place of
// socketpair), a socket that wakes a poll (in place of an eventfd), a poll
// that leaves out the entries of -1 as poll(2) does, and Winsock's errors as
// errno values. A SOCKET is kept in an int, as the rest of the code holds a
// descriptor. Windows only; internal to the library.
#ifndef DF_WIN_COMPAT_H
#define DF_WIN_COMPAT_H
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stddef.h>

// Starts Winsock once for the process (every socket is made after it).
void DfWinsockUp(void);
// Two connected TCP sockets on the loopback, non-blocking, no Nagle: 0, or
// -1 with errno set.
int DfWinSocketPair(int aSv[2]);
// A UDP socket on the loopback connected to itself: a byte sent to it makes
// it readable (DfWinWakeSend), a drain (DfWinWakeDrain) takes that back.
int DfWinWakeSocket(void);
void DfWinWakeSend(int aSock);
void DfWinWakeDrain(int aSock);
// poll(2) on sockets: an fd of -1 is left out; aTimeoutMs -1 waits for ever.
int DfWinPoll(struct pollfd *aFds, unsigned long aCount, int aTimeoutMs);
// Winsock's last error as an errno value (EAGAIN, ECONNRESET, ...), also set in errno.
int DfWinSockErrno(void);
// The text of a Winsock or Win32 error number.
const char *DfWinErrorText(unsigned long aError);
// Puts a socket in non-blocking mode; closes one.
void DfWinNonBlocking(int aSock);
void DfWinCloseSocket(int aSock);

#endif
#endif
