// line_sim.h - "sim:[OPTIONS]": the simulated printer (dfsim::Simulator)
// inside the library, so that a program runs with no device at all. The
// options, comma-separated (a later one of the same name wins):
//
//   paper=FILE        every printed document appended to FILE ("-": standard output)
//   state=FILE        the printer's memory kept in FILE across openings
//   encoding=PAGE     the code page the printer prints in: mazovia (the
//                     default), cp852, cp1250, iso8859-2 or ascii; the paper
//                     and the receipts log are written in UTF-8
//   clock=real        (the default) the printer runs in a thread of its own on
//                     one end of a socket pair; the line is the other end
//   clock=virtual     no thread: the printer runs in the caller's thread, on
//                     the line's virtual clock (below)
//   baud=N            the printer sends at the pace of an N bit/s line (1..1000000)
//   runs              with baud=N and clock=real: the paced characters handed
//                     over in runs, each when its last character is due
//   print-speed=LPS   printing takes time: LPS lines a second (above 0)
//   offline=N         the first N DLE polls are answered 0x70 (off line)
//   silent-after=N    N more command sequences are answered, then nothing at all
//   receipts=FILE     every fiscal receipt closed appended to FILE as a JSON line
//   lose=P            each command's answer lost with chance P (0..1) once carried out
//   power-cut=N[:MS]  the power cut after about N commands (1..2N-1), for MS
//                     milliseconds (2000) on the printer's clock, again and again
//   seed=S            the seed the losses and the cuts are drawn from (1)
//   verbose           the printer logs what it sees to standard error
//
// On the virtual clock the line's now() moves only while the library waits
// (a read until a deadline, sleepUntil): the printer is fed the bytes the
// library writes at once, and a wait lets it run up to the time of the first
// byte it sends (each byte of a paced line at its own time), or to the
// deadline. A 20 s off-line wait takes no real time.
//
// The rest of this header is for the library's own tests. Internal.
#ifndef DF_LINE_SIM_H
#define DF_LINE_SIM_H

#include <memory>
#include <string>

#include "line.h"

namespace dfsim {
class Simulator;
}

// The line for the text after "sim:"; NULL with "unknown sim: option \"x\""
// for an option it does not know or one that is malformed.
std::unique_ptr<DfLine> DfLineSim(const char *aOptions, std::string &aWhy);

// ---- for the tests ----

// The printer of the sim: line opened last of those still open (NULL when
// none is open). Its faults and records work under either clock.
dfsim::Simulator *DfSimPrinter(void);
// A printer made with Options::stepped that every clock=virtual line opened
// from now on serves, instead of one of its own made from its options
// (NULL: each makes its own again). The caller keeps it, for longer than
// the lines that serve it: closing and opening the port again finds the
// same printer, as a printer that stays switched on. Lines already open keep
// theirs until they are opened again.
void DfSimAttach(dfsim::Simulator *aPrinter);
// The device of every sim: line goes away, as an adapter pulled out: an open
// line's next read or write fails with "unplugged" and no sim: line opens
// ("No such device") until DfSimPlugIn(). What the printer sends meanwhile
// is lost.
void DfSimUnplug(void);
void DfSimPlugIn(void);
// The newest open sim: line's clock moves on by aTime with nobody reading, as
// a program busy elsewhere: what the printer sends meanwhile waits on the
// line. On the real clock it is a real sleep.
void DfSimIdle(SerClock::duration aTime);
// Called with true before and false after a clock=virtual line runs its
// printer in the caller's thread, so that a test counting what the library
// itself does can leave the printer out (NULL: none).
void DfSimSetRunHook(void (*aHook)(bool aRunning));

#endif
