/*
 * Parses call-script lines and feeds them to a runner. qvHostRunLive shares a locked queue between
 * its reader thread, which appends lines, and the calling thread, which serves the host until a
 * line or the end shows up and then runs one line at a time. qvHostServeUntil is the timed loop
 * for such waiting, and qvHostScriptLine builds on qvHostSplit.
 */
#include "QVHostLines.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <thread>

#include "qvOsLock.h"
#include "qvOsTime.h"

// With count 2, "a - b c" gives the words "a" and "" and the text "b c". On false, words keeps
// those found so far and text is untouched.
bool qvHostSplit(const std::string& line, size_t count, std::vector<std::string>* words,
                 std::string* text)
{
    size_t pos = 0;
    words->clear();
    auto skipBlanks = [&] {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            pos++;
    };
    for (size_t i = 0; i < count; i++) {
        skipBlanks();
        if (pos >= line.size())
            return false;
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string::npos)
            end = line.size();
        std::string word = line.substr(pos, end - pos);
        words->push_back(word == "-" ? "" : word);
        pos = end;
    }
    skipBlanks();
    if (text)
        *text = pos < line.size() ? line.substr(pos) : "";
    return true;
}

bool qvHostScriptLine(std::string& line, std::vector<std::string>* words, std::string* rest)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // A first word of "-" has become empty, so such a line is refused too, before [0][0] is read.
    return qvHostSplit(line, 1, words, rest) && !(*words)[0].empty() && (*words)[0][0] != '#';
}

std::istream* qvHostScriptInput(const std::string& name, std::ifstream& file)
{
    if (name == "-")
        return &std::cin;
    file.open(name);
    return &file;
}

bool qvHostServeUntil(const std::function<bool()>& done, uint32_t ms,
                      const std::function<bool(int timeoutMs)>& serveOnce)
{
    const uint32_t start = qvOsTickMs();
    for (;;) {
        if (done())
            return true;
        // Unsigned subtraction survives a tick wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        const uint32_t spent = qvOsTickMs() - start;
        if (spent >= ms)
            return done();
        const uint32_t left = ms - spent;
        // Short waits let done() notice changes that do not wake the queue; 120 ms left with
        // nothing arriving is served as 50, 50 and 20.
        if (!serveOnce(static_cast<int>(left < 50 ? left : 50)))
            return done();
    }
}

bool qvHostParseNumber(const std::string& word, long long* value)
{
    // strtoll would stop at the terminator of an empty word and let it pass as 0.
    if (word.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(word.c_str(), &end, 10);
    if (errno != 0 || !end || *end != 0 || v < INT32_MIN || v > UINT32_MAX)
        return false;
    *value = v;
    return true;
}

namespace {

// The lines the reader thread has read and not yet run.
struct LiveLines {
    CQVMutex lock;
    std::deque<std::string> lines QV_GUARDED_BY(lock);
    bool ended QV_GUARDED_BY(lock) = false;
};

} // namespace

int qvHostRunLive(std::istream& in, const QVHostServe& serve,
                  const std::function<bool(const std::string&)>& run)
{
    LiveLines live;
    std::thread reader([&] {
        std::string line;
        while (std::getline(in, line)) {
            CQVMutexGuard g(live.lock);
            live.lines.push_back(line);
        }
        CQVMutexGuard g(live.lock);
        // Set after the last push, so an empty queue with ended set means that no line is left.
        live.ended = true;
    });
    int failed = 0;
    for (;;) {
        serve(
            [&] {
                CQVMutexGuard g(live.lock);
                return live.ended || !live.lines.empty();
            },
            1000);
        std::string line;
        {
            CQVMutexGuard g(live.lock);
            if (live.lines.empty()) {
                if (live.ended)
                    break;
                continue;
            }
            // Taken out under the lock but run after it is released, so the reader can keep adding
            // lines meanwhile.
            line = std::move(live.lines.front());
            live.lines.pop_front();
        }
        if (!run(line))
            failed++;
    }
    reader.join();
    return failed;
}
