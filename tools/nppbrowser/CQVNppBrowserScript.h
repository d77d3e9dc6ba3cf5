// The test browser's line script: one page step a line, each printed with
// its result, and every call of a page function printed as it happens.
//
//   Init [SIZE]                  NP_Initialize (plug-in table of SIZE bytes, 160)
//   Shutdown                     NP_Shutdown
//   New I [fail]                 NPP_New of instance I (object creation failing)
//   Destroy I [keep]             NPP_Destroy; keep: the page's reference stays
//   Release I                    the kept reference released
//   Windowless I W H | XWindow I W H | NoWindow I     NPP_SetWindow
//   Click I X Y [BUTTON]         a click in a windowless area
//   Set I PROP VALUE | Get I PROP | Has I NAME
//   Call I METHOD VALUE...       a method of the scriptable object
//   Func F ANSWER [do STEP...]   what page function F answers: a VALUE,
//                                "fail" or "throw"; after "do" a step the
//                                page takes inside the callback (a line of
//                                this script, e.g. "Destroy I")
//   Wait F N [MS]                serve until F was called N times (10 s)
//   Serve MS                     serve the plug-in's thread calls
//   Refs I | Refs @F             the reference count of an object
//   Objects | Served I | Dropped | Memory fail N | Memory off | Memory
//   Echo TEXT
//
// Values: "text" (a String, \" and \\ escaped), 7 (Int32), 2.9 or d7
// (Double), undefined, null, true, false, @F (page function F).
// Results print as "Call Start = Int32 1"; a script error as "= error".
// A page function's call prints as
//   F(String "chat", Int32 32, ...) -> Int32 7 [page thread]
// Threads: the browser's thread.
#pragma once
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "CQVNppBrowser.h"

class CQVNppBrowserScript {
public:
    CQVNppBrowserScript(CQVNppBrowser& browser, std::ostream& out);

    // One line: 1 done, 0 a failed step ("Wait" that timed out, a wrong
    // line); the line and its result are printed.
    int RunLine(const std::string& line);
    // Every line; the number of failed ones.
    int Run(std::istream& in);

    // Splits a line into words; quoted words keep their quotes' meaning.
    struct Word {
        std::string text;
        bool quoted = false;
    };
    static std::vector<Word> Split(const std::string& line);
    static bool ParseValue(const Word& word, QVPageValue* out);

private:
    int Step(const std::vector<Word>& words);

    CQVNppBrowser& m_browser;
    std::ostream& m_out;
};
