// child_program.h - a program started as a child process of a test, its standard
// input /dev/null and its output in files; and its end, waited for with a
// bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace dftest {

// argv[0] is the program's path; dir the working directory ("" this one).
// Everything the child needs is made before fork: the test process has threads.
// The child is killed when the thread that started it ends, so that a test that
// dies (an abort, ctest's timeout) leaves no program behind: start it from the
// test's own thread.
pid_t spawnProgram(const std::vector<std::string> &argv, const std::string &dir, const std::string &out,
                   const std::string &err);
// The exit status of a wait status: the code, 128 + the signal, -1 otherwise.
int exitStatusOf(int aWaitStatus);
// The status once pid ended within the bound, -2 while it runs, -1 when it is no child.
int reapProgram(pid_t pid, std::chrono::milliseconds bound);

}  // namespace dftest
