// console.h - the test program's console: keys one at a time, screen
// clearing, and a terminal that is always put back the way it was found.
//
// On a terminal a key is taken at once and without echo. From a pipe or a
// file every byte is one key, so a script can drive the program; once the
// input has ended every key read answers '0', which leaves every menu.
//
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE put the terminal back at once
// and are then acted on at the next key read or library result: the cleanup
// given to ConInit runs and the program ends with 128 + the signal number. A
// second signal while the first is still waiting for a library call to come
// back ends the program at once.
#ifndef DFTEST_CONSOLE_H
#define DFTEST_CONSOLE_H

// Call first, before anything is written. aOnSignal runs before the program
// ends on a signal (it closes the printer link); it may be null.
void ConInit(void (*aOnSignal)(void));
// Puts the terminal back as ConInit found it; harmless when nothing changed.
void ConRestore(void);
// The next key, 0..255; '0' once the input has ended.
int ConGetKey(void);
// Clears the screen, only when the standard output is a terminal.
void ConClearScreen(void);
// Ends the program (see above) when a signal has come; otherwise returns.
void ConCheckSignal(void);

#endif
