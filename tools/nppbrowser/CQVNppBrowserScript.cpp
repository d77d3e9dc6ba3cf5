/*
 * Turns a line of text into calls on the test browser and prints what came back. A line is split
 * into words, the first word picks the step, and the words after it become names, numbers or
 * script values. Step results and page function calls go to the same output stream, so their order
 * there is the order in which they happened. Running a line is re-entrant: a page function can be
 * given a step that runs as a line of its own while an outer step is still inside the plug-in.
 */
#include "CQVNppBrowserScript.h"

#include <cstdlib>
#include <sstream>

namespace {

constexpr uint32_t kWaitMs = 10000;

// Takes the text only when it is a decimal integer to its last character: "12" gives 12, while
// "12x" and "2.9" are refused and leave *out as it was.
bool Number(const std::string& text, long long* out)
{
    // strtoll stops at once on an empty text with *end already zero, so without this test it would
    // pass as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (*end)
        return false;
    *out = v;
    return true;
}

// The reverse of Split: quotes and backslashes are put back, so splitting the result gives the
// same words again. The spacing is not kept; words come out one space apart.
std::string Join(const std::vector<CQVNppBrowserScript::Word>& words, size_t from)
{
    std::string line;
    for (size_t i = from; i < words.size(); i++) {
        if (i > from)
            line += ' ';
        if (!words[i].quoted) {
            line += words[i].text;
            continue;
        }
        line += '"';
        for (char c : words[i].text) {
            if (c == '"' || c == '\\')
                line += '\\';
            line += c;
        }
        line += '"';
    }
    return line;
}

} // namespace

CQVNppBrowserScript::CQVNppBrowserScript(CQVNppBrowser& browser, std::ostream& out)
    : m_browser(browser), m_out(out)
{
    // The browser has one onCall slot, so a second script made on the same browser takes over the
    // printing from the first.
    m_browser.onCall = [this](const std::string& fn, const QVPageCall& call,
                              const CQVNppBrowser::Answer& answer) {
        m_out << fn << "(";
        for (size_t i = 0; i < call.args.size(); i++)
            m_out << (i ? ", " : "") << call.args[i].Describe();
        m_out << ") -> ";
        if (answer.kind == CQVNppBrowser::Answer::Kind::Fail)
            m_out << "fail";
        else if (answer.kind == CQVNppBrowser::Answer::Kind::Throw)
            m_out << "throw";
        else
            m_out << answer.value.Describe();
        m_out << (call.onBrowserThread ? " [page thread]" : " [OTHER THREAD]") << "\n";
        // A call can come in the middle of a long step such as Wait, well before RunLine flushes,
        // so a reader at the other end of a pipe gets it now.
        m_out.flush();
    };
}

std::vector<CQVNppBrowserScript::Word> CQVNppBrowserScript::Split(const std::string& line)
{
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        Word w;
        if (line[i] == '"') {
            w.quoted = true;
            // A backslash takes the next character literally, so an escaped quote does not end the
            // word; as the line's last character it stands for itself. A missing closing quote
            // lets the word run to the end of the line.
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
                w.text += line[i];
            }
            ++i; // the closing quote
        } else {
            // Only a blank ends a bare word; a quote inside it is an ordinary character.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                w.text += line[i++];
        }
        words.push_back(w);
    }
    return words;
}

bool CQVNppBrowserScript::ParseValue(const Word& word, QVPageValue* out)
{
    const std::string& t = word.text;
    // Quoting decides the type before the text is looked at: "7" in quotes is a String, a bare 7
    // an Int32, and a quoted "null" is text.
    if (word.quoted) {
        *out = QVPageValue::String(t);
        return true;
    }
    if (t == "undefined") {
        *out = QVPageValue::Void();
    } else if (t == "null") {
        *out = QVPageValue::Null();
    } else if (t == "true" || t == "false") {
        *out = QVPageValue{};
        out->type = NPVariantType_Bool;
        out->boolean = t == "true";
    } else if (!t.empty() && t[0] == '@') {
        *out = QVPageValue::Function(t.substr(1));
    } else {
        long long n = 0;
        if (Number(t, &n)) {
            *out = QVPageValue::Int(int32_t(n));
            return true;
        }
        // Reached only by what is not a whole integer. The prefix d forces a Double: d7 fails as
        // an integer, loses its d and becomes Double 7, while 2.9 is read as it stands. A lone d
        // leaves nothing and is refused.
        const std::string d = !t.empty() && t[0] == 'd' ? t.substr(1) : t;
        char* end = nullptr;
        const double v = strtod(d.c_str(), &end);
        if (d.empty() || *end)
            return false;
        *out = QVPageValue::Double(v);
    }
    return true;
}

int CQVNppBrowserScript::Run(std::istream& in)
{
    int failed = 0;
    std::string line;
    while (std::getline(in, line))
        failed += RunLine(line) ? 0 : 1;
    return failed;
}

int CQVNppBrowserScript::RunLine(const std::string& line)
{
    const std::vector<Word> words = Split(line);
    // Blank lines and # lines count as done, so they do not raise the count that Run returns.
    if (words.empty() || words[0].text[0] == '#')
        return 1;
    const int ok = Step(words);
    m_out.flush();
    return ok;
}

// The result tells whether the line could be carried out, not whether the plug-in agreed: an
// NPError or a script error is printed and still gives 1. Only a wrong line or a Wait that ran out
// gives 0. A known command with too few words falls through to the last branch and is reported as
// wrong.
int CQVNppBrowserScript::Step(const std::vector<Word>& w)
{
    CQVNppBrowser& b = m_browser;
    const std::string& cmd = w[0].text;
    const size_t n = w.size();
    auto arg = [&](size_t i) { return i < n ? w[i].text : std::string(); };
    // A missing word and one that is not an integer both give the default, so a mistyped number is
    // not reported.
    auto num = [&](size_t i, long long def) {
        long long v = def;
        return i < n && Number(w[i].text, &v) ? v : def;
    };
    auto wrong = [&]() {
        m_out << "error: " << Join(w, 0) << "\n";
        return 0;
    };
    if (cmd == "Init") {
        m_out << "NP_Initialize = " << b.Initialize(uint16_t(num(1, 160))) << "\n";
    } else if (cmd == "Shutdown") {
        m_out << "NP_Shutdown = " << b.Shutdown() << "\n";
    } else if (cmd == "New" && n >= 2) {
        const NPError r = b.New(arg(1), arg(2) == "fail");
        m_out << "New " << arg(1) << " = " << r;
        if (r != NPERR_NO_ERROR)
            m_out << (b.PDataUntouched(arg(1)) ? " (pdata untouched)" : " (pdata changed)");
        m_out << "\n";
    } else if (cmd == "Destroy" && n >= 2) {
        m_out << "Destroy " << arg(1) << " = " << b.Destroy(arg(1), arg(2) == "keep") << "\n";
    } else if (cmd == "Release" && n >= 2) {
        b.ReleaseKept(arg(1));
    } else if ((cmd == "Windowless" || cmd == "XWindow") && n >= 4) {
        const auto width = uint32_t(num(2, 0)), height = uint32_t(num(3, 0));
        const NPError r = cmd == "Windowless" ? b.WindowlessArea(arg(1), width, height)
                                              : b.XWindow(arg(1), width, height);
        m_out << cmd << " " << arg(1) << " = " << r << "\n";
    } else if (cmd == "NoWindow" && n >= 2) {
        m_out << "NoWindow " << arg(1) << " = " << b.NoWindow(arg(1)) << "\n";
    } else if (cmd == "Click" && n >= 4) {
        // The line has X, Y and then the button, but the browser takes the button first; "Click I
        // 5 6" presses button 1 at (5, 6).
        m_out << "Click " << arg(1) << " = "
              << b.Click(arg(1), uint32_t(num(4, 1)), int32_t(num(2, 0)), int32_t(num(3, 0)))
              << "\n";
    } else if (cmd == "Set" && n >= 4) {
        QVPageValue v;
        if (!ParseValue(w[3], &v))
            return wrong();
        m_out << "Set " << arg(2) << " = " << (b.Set(arg(1), arg(2), v) ? "true" : "false") << "\n";
    } else if (cmd == "Get" && n >= 3) {
        const auto v = b.Get(arg(1), arg(2));
        m_out << "Get " << arg(2) << " = " << (v ? v->Describe() : "error") << "\n";
    } else if (cmd == "Has" && n >= 3) {
        // Methods are asked for first, so a name that is both prints "method".
        m_out << "Has " << arg(2) << " = "
              << (b.HasMethod(arg(1), arg(2))         ? "method"
                      : b.HasProperty(arg(1), arg(2)) ? "property"
                                                      : "no")
              << "\n";
    } else if (cmd == "Call" && n >= 3) {
        std::vector<QVPageValue> args;
        // Every argument is parsed before the call, so one bad value stops the step before it
        // reaches the plug-in.
        for (size_t i = 3; i < n; i++) {
            QVPageValue v;
            if (!ParseValue(w[i], &v))
                return wrong();
            args.push_back(v);
        }
        const auto v = b.Call(arg(1), arg(2), args);
        m_out << "Call " << arg(2) << " = " << (v ? v->Describe() : "error") << "\n";
    } else if (cmd == "Func" && n >= 3) {
        CQVNppBrowser::Answer answer;
        if (arg(2) == "fail")
            answer.kind = CQVNppBrowser::Answer::Kind::Fail;
        else if (arg(2) == "throw")
            answer.kind = CQVNppBrowser::Answer::Kind::Throw;
        else if (!ParseValue(w[2], &answer.value))
            return wrong();
        if (n > 4 && arg(3) == "do") {
            // Everything after "do" becomes one line again, quotes included, so a nested Func may
            // carry a "do" of its own. The text is captured by value because the words are gone
            // once this line has run.
            const std::string step = Join(w, 4);
            // The nested step's result is dropped: if it fails, its output shows that, but Run
            // does not count it.
            answer.during = [this, step] { RunLine(step); };
        }
        b.Program(arg(1), answer);
    } else if (cmd == "Wait" && n >= 3) {
        const std::string fn = arg(1);
        const auto want = size_t(num(2, 1));
        // Calls made before this line count too, so the wait can end at once. The line prints the
        // number asked for, not the number reached: "Wait F 2" after three calls prints 2.
        const bool ok = b.Serve(uint32_t(num(3, kWaitMs)), [&] { return b.CallCount(fn) >= want; });
        m_out << "Wait " << fn << " = " << (ok ? std::to_string(want) : "timeout") << "\n";
        return ok ? 1 : 0;
    } else if (cmd == "Serve" && n >= 2) {
        b.Serve(uint32_t(num(1, 0)));
    } else if (cmd == "Refs" && n >= 2) {
        // Both lookups can create what they look for, a page function or the page's reference to
        // the instance's object, so asking for a count may itself change the Objects figure.
        NPObject* object = arg(1)[0] == '@' ? b.Function(arg(1).substr(1)) : b.Object(arg(1));
        m_out << "Refs " << arg(1) << " = " << b.RefCount(object) << "\n";
    } else if (cmd == "Objects") {
        m_out << "Objects = " << b.LiveObjects() << "\n";
    } else if (cmd == "Served" && n >= 2) {
        m_out << "Served " << arg(1) << " = " << b.CallsServed(arg(1)) << "\n";
    } else if (cmd == "Dropped") {
        m_out << "Dropped = " << b.CallsDropped() << "\n";
    } else if (cmd == "Memory") {
        // "Memory fail" without a number means 0: the very next allocation fails, and so do those
        // after it until "Memory off".
        if (arg(1) == "fail")
            b.FailMemoryAfter(int(num(2, 0)));
        else if (arg(1) == "off")
            b.FailMemoryAfter(-1);
        else
            m_out << "Memory = " << b.MemoryOutstanding() << "\n";
    } else if (cmd == "Echo") {
        m_out << Join(w, 1) << "\n";
    } else {
        return wrong();
    }
    return 1;
}
