// crash.h - the exactly-once run: receipts posted to the real dfserve over
// loopback (curl), each with its Idempotency-Key and a footer that names it,
// while dfserve is killed with SIGKILL at random moments and started again
// on the same journal, and its printer (the sim: device, on the virtual
// clock, with a state file and a receipts log) loses answers and, when
// asked, its power. At the end the printer's receipts log is held against
// the keys: each printed exactly once.
//
// The CI test (crash_test.cpp) runs it with 200 receipts; bench/soak.sh runs
// the same with more, and power cuts, through the DFCRASH_* variables.
#pragma once

#include <cstdint>
#include <string>

namespace crash {

struct Plan {
    int keys = 200;
    int clients = 4;            // posting at once
    double lose = 0.05;         // the printer's answers lost
    std::string powerCut;       // "" none; else "N:MS", the sim: device's power-cut
    uint64_t seed = 1;          // kills, clients' pauses and the printer's draws
    int killMinMs = 20;         // a kill comes this long after a start, at random between
    int killMaxMs = 500;
    int killMaxReceipts = 15;   // or sooner: once 1 to this many receipts (at random) were
                                // printed since the start, a few ms later at random (so
                                // that a fast service is killed as often as a slow one)
    int requestSeconds = 8;     // curl's --max-time; the POST asks Prefer: wait=5
    int keySeconds = 600;       // a key not ended by then is reported as stuck
    std::string dfserve;        // the program
    // "": the printer is dfserve's own sim: device on the virtual clock (it
    // dies with each kill and comes back from its state file); else the
    // dfsim program, run once for the whole run on a pty, that outlives the
    // kills (on the real clock: every lost answer costs the library's
    // timeouts, so this one is run without)
    std::string dfsim;
    std::string dir;            // journal, state, paper, receipts log, dfserve's output
};

// What the printer's log and the service's journal say at the end. Each
// of the keys is an order; its receipt's footer names the Idempotency-Key of
// the job that printed it. A job the service failed (not printed, it says)
// is posted again under a new key ("ORDER.2"), as a till would.
struct Summary {
    int keys = 0;          // orders
    int once = 0;          // orders printed exactly once
    int twice = 0;         // printed more than once
    int lost = 0;          // jobs said done and not printed; orders accepted and never printed nor failed
    int unknown = 0;       // jobs left unknown by the service, resolved from the receipts log
    int failed = 0;        // jobs failed (not printed, as the service said), posted again
    int wrong = 0;         // jobs whose journal state the paper contradicts otherwise
    int stuck = 0;         // jobs not ended within keySeconds
    int strays = 0;        // printed receipts whose footer names no key
    int keysUsed = 0;      // Idempotency-Keys posted: the orders' and the new ones after a failure
    int jobs = 0;          // jobs in the journal at the end
    int settled = 0;       // jobs that went through the recovery rule (their steps say so)
    int kills = 0;
    int starts = 0;
    int patient = 0;       // starts let run until they printed, after three in a row that printed nothing
    long retries = 0;      // posts again after no answer, a refusal while stopping, or a job not ended
    int stopStatus = -1;   // dfserve's exit status on SIGTERM at the end
    double seconds = 0;
    std::string problem;   // "" when the run itself went as it should; else what went wrong
    std::string line() const;  // the summary line
};

// Plan from the environment over the defaults: DFCRASH_KEYS, DFCRASH_CLIENTS,
// DFCRASH_LOSE, DFCRASH_POWER_CUT, DFCRASH_SEED, DFCRASH_KILL_MS ("MIN:MAX"),
// DFSERVE (the program).
Plan planFromEnvironment(Plan p);

Summary run(const Plan &plan);

}  // namespace crash
