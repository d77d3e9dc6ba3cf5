// Where the engine's debug lines go inside a browser host. The browser's
// standard error is the user's terminal, not a debugger: the lines go into
// the engine's log (level 3, detail) and reach standard error too only
// while the page's Control option Debug asks for them (Debug=1); Debug=0
// switches the debug output off altogether (qvDebugSet).
//
// Threads: qvHostDebugToLog on the host's thread before the engine runs;
// the sink on any thread that writes a debug line (it takes the log's lock
// under the debug sink's, and the log never writes a debug line).
#pragma once

// Routes the debug output of this copy of the engine into its log, without
// standard error (the echo off). Once per process, at load.
void qvHostDebugToLog();

// With on, every debug line reaches standard error as well.
void qvHostDebugEcho(bool on);

// The text of a debug line as the log takes it: the line's own time stamp
// ("YYYY-MM-DD,hh:mm:ss.mmm: ") and its line end taken off.
const char* qvHostDebugText(const char* line, int* length);
