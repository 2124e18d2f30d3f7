// replay_win.cpp - Windows: the replay (replay.cpp) plays a traffic log on a
// pty, which Windows does not have; dfsim --replay says so there. This file
// keeps the replay's library (dfsim_core) in the build.
