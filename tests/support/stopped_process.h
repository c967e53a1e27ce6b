// Stops a process with SIGSTOP and waits until the stop has taken hold.
//
// kill() returns before a many-threaded process has stopped: the kernel
// wakes one thread to take the stop, and only when that thread runs does it
// stop the others. On a busy machine that thread may wait for a core for
// milliseconds while the others go on, long enough for a daemon to answer a
// request sent just after the kill. A test that needs the process silent
// waits here until every one of its threads is stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quillor::testing {

/// The state letter of the process or thread whose /proc stat file is
/// `stat` ('R', 'S', 'T', 'Z', ...): '\0' when it cannot be read (gone),
/// '?' when it cannot be parsed.
char procState(const std::string& stat);

/// Sends SIGSTOP to `pid` and waits, up to `limit`, until every thread of
/// it is stopped: empty, or why not.
std::string stopProcess(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quillor::testing
