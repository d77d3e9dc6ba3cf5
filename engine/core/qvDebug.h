// Process-wide debug output: one line per call, stamped with the local time
// and its milliseconds (one reading of the clock, so lines never run
// backwards), written to the OS debug sink.
// Threads: both calls are safe on any thread (the switch is atomic and each
// line reaches the sink whole).
#pragma once

// Formats one line "YYYY-MM-DD,hh:mm:ss.mmm: text\r\n" when the debug switch
// is on. A line whose text is empty or does not fit 1024 bytes with its line
// end is dropped whole.
void qvDebugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets the process-wide debug switch (on at start).
void qvDebugSet(int on);
