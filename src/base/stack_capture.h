#pragma once

// The call stacks of the agent's own threads, taken by signalling each thread in turn: the
// thread's signal handler writes its stack into a single static slot that the collector reads.
// A thread that does not answer in time is reported as silent; a handler that began writing
// but does not finish ends the collection, so nothing ever waits on a thread unbounded.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace k3 {

// One thread of the process and, when it answered, its call stack.
struct ThreadStack {
  pid_t tid = 0;
  bool answered = false;
  // It took the request but did not finish writing in time; the collection stopped there.
  bool stuck = false;
  std::vector<void*> frames;  // innermost first, without the collecting signal handler
};

// Thread-safe: one capture runs at a time (callers wait for each other).
// Asks each thread of `tids` (threads of this process), in order, for its call stack. A thread
// that does not answer within `limit` is returned with answered == false; one that began
// answering but did not finish within another `limit` is returned with stuck == true and ends
// the capture. A thread that ended before it was asked is left out. Fails when the signal used
// for the request has a handler installed by someone else, or while a stuck answer from an
// earlier capture is still being written.
Result<std::vector<ThreadStack>> CaptureThreadStacks(const std::vector<pid_t>& tids,
                                                     std::chrono::milliseconds limit);

// What a signalled thread calls to write its stack (backtrace(3) unless replaced). Tests put in
// one that stalls, to show that a capture never waits on it unbounded. Must be
// async-signal-safe; null restores backtrace().
using StackWriter = int (*)(void** frames, int max_frames);
void SetStackWriterForTest(StackWriter writer);

// The name of the symbol holding `addr`, demangled when it is a C++ name; nothing when no
// loaded object names it. Only dynamic symbol tables are searched.
std::optional<std::string> SymbolName(const void* addr);

// "name+0xoff (object)" for a code address; demangled when it is a C++ name; "?? (object+0xoff)"
// without a symbol and "??" outside every loaded object.
std::string SymbolizeAddress(const void* addr);

}  // namespace k3
