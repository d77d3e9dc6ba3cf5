// What the Linux test hosts' call scripts share (qvhost and qvatxhost):
// splitting a line into words, reading numbers, and running lines as they
// come through a pipe while the host's queue is served.
// Threads: qvHostRunLive's reader thread only reads lines and hands them
// over under a lock; everything else runs on the calling thread.
#pragma once
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <string>
#include <vector>

// Splits off `count` words (blank separated; "-" stands for an empty word)
// and, when text is given, the rest of the line after one run of blanks.
// False when fewer words are there.
bool qvHostSplit(const std::string& line, size_t count, std::vector<std::string>* words,
                 std::string* text);
// A script line: its carriage return dropped (in place), its first word
// (the call) and the rest. False for an empty line or a comment ('#').
bool qvHostScriptLine(std::string& line, std::vector<std::string>* words, std::string* rest);
// The script's input: standard input for "-", else the file opened into
// `file`. The caller checks the stream.
std::istream* qvHostScriptInput(const std::string& name, std::ifstream& file);
// Serves a host's queue until done() answers true or ms have passed:
// serveOnce(timeout) waits at most timeout ms and serves what came; it
// answers false when the queue can serve no more. done()'s last answer.
bool qvHostServeUntil(const std::function<bool()>& done, uint32_t ms,
                      const std::function<bool(int timeoutMs)>& serveOnce);
// A decimal number (optional sign) filling the whole word, within the
// 32-bit signed and unsigned ranges; false otherwise.
bool qvHostParseNumber(const std::string& word, long long* value);

// Serves the host's queue until ready() answers true or ms have passed.
using QVHostServe = std::function<void(const std::function<bool()>& ready, uint32_t ms)>;
// Runs the lines of `in` as they come: a thread of its own reads them,
// while no line waits the host's queue is served (a line is taken within
// 50 ms); run answers false for a failed line. Ends at the end of the
// input; the number of failed lines.
int qvHostRunLive(std::istream& in, const QVHostServe& serve,
                  const std::function<bool(const std::string&)>& run);
