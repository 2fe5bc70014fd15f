#pragma once

// The process's standard streams: whether each one leads anywhere, and keeping their descriptors
// taken so that no file opened later lands on them.

namespace platform {

enum class StandardStream { input = 0, output = 1, error = 2 };

// True when the stream's descriptor is open (a console, a pipe, a file or the null device).
bool standardStreamUsable(StandardStream stream);

// Opens the null device on every standard descriptor that is closed, so that a file opened later
// never takes one of them and receives text meant for the console. Call once, early, after the
// streams' usability has been read.
void reserveClosedStandardStreams();

// A write that cannot be done (to a pipe whose reader is gone, or beyond the largest file size the
// process may write) fails with its error code instead of ending the process. Call once, early;
// programs the process starts get the default behaviour back.
void makeFailedWritesErrors();

}  // namespace platform
