#pragma once

// Reaps children that nobody waits for any more (a command killed at its time limit), on one
// long-lived thread ("k3-reaper") for all of them, so that no zombie is left behind and no
// thread is spent per child.

#include <sys/types.h>

namespace k3::host {

// Thread-safe.
// Hands `pid` (a child of this process, already sent SIGKILL or about to end) over to be
// reaped. `pidfd` is a process descriptor for it (pidfd_open), or -1 when the system gave none;
// the reaper owns it from now on. The reaper sleeps until one of its children ends; children
// without a descriptor are looked at every 100 ms. When the reaper cannot run, the child is
// waited for here.
void ReapLater(pid_t pid, int pidfd);

// A process descriptor for the child `pid` (close-on-exec), or -1 when the kernel has none.
int OpenPidFd(pid_t pid);

}  // namespace k3::host
