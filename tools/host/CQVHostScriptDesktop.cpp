// The call script's lines for input into windows and for the headless
// desktop (CQVHostScript.h): what a test does as the user at the screen.
#include "CQVHostScript.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvOsGui.h"

namespace {

// A number of `digits` hex digits at most filling the whole word.
bool ParseHex(const std::string& word, size_t digits, unsigned long long* value)
{
    // The length limit keeps the value in range: 16 digits fill 64 bits.
    if (word.empty() || word.size() > digits)
        return false;
    // strtoull by itself would also take leading blanks, a sign or a second 0x, so each character
    // is checked first. The cast is needed because isxdigit is undefined for a negative char.
    for (char c : word)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    *value = strtoull(word.c_str(), nullptr, 16);
    return true;
}

// A coordinate word: a signed 16-bit number, as lParam carries it.
bool ParsePoint(const std::string& word, int32_t* value)
{
    long long v = 0;
    if (!qvHostParseNumber(word, &v) || v < -32768 || v > 32767)
        return false;
    *value = int32_t(v);
    return true;
}

std::string Hex(uintptr_t value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

} // namespace

// Checks the form of the word, not that the window exists. *native is written for the 0x form
// alone, so a caller that set it to 0 can tell a native id from a table handle.
bool qvHostWindowWord(const std::string& word, QVOsWnd* native)
{
    if (word.rfind("0x", 0) == 0) {
        unsigned long long v = 0;
        if (!ParseHex(word.substr(2), 16, &v))
            return false;
        if (native)
            *native = QVOsWnd(v);
        return true;
    }
    long long n = 0;
    return qvHostParseNumber(word, &n) && n >= 0;
}

QVOsWnd CQVHostScript::WindowOf(const std::string& word) const
{
    QVOsWnd native = 0;
    if (!qvHostWindowWord(word, &native))
        return 0;
    // A native id may outlive its window, so it is checked with the window layer before use.
    if (native)
        return qvOsGuiIsWindow(native) ? native : 0;
    long long handle = 0;
    if (!qvHostParseNumber(word, &handle))
        return 0;
    if (handle == 0)
        return window;
    // Table handles are matched against the script's own views, so after CloseViews they give 0.
    for (const auto& view : m_views)
        if (view->Handle() == uint32_t(handle))
            return view->Native();
    return 0;
}

int CQVHostScript::RunDesktopCall(Line& l)
{
    const std::vector<std::string>& w = l.w;
    if (l.call == "WindowAt") {
        int32_t x = 0, y = 0;
        if (!Words(l, 2, true) || !l.rest.empty() || !ParsePoint(w[1], &x) || !ParsePoint(w[2], &y))
            return Fail(l.text, "WindowAt X Y");
        const QVOsWnd wnd = qvOsGuiWindowFromPoint(x, y);
        return Print(l, wnd ? Hex(wnd) : "0");
    }
    if (l.call == "WindowMouse") {
        struct Action {
            const char* name;
            uint32_t message;
            uintptr_t flags;
        };
        // The flags carry the button state after the event: move and drag post the same message
        // and differ in the left button flag, and up carries none.
        static constexpr Action kActions[] = {
            {"down", QV_WM_LBUTTONDOWN, QV_MK_LBUTTON},
            {"up", QV_WM_LBUTTONUP, 0},
            {"move", QV_WM_MOUSEMOVE, 0},
            {"drag", QV_WM_MOUSEMOVE, QV_MK_LBUTTON},
        };
        int32_t x = 0, y = 0;
        const Action* action = nullptr;
        if (Words(l, 4, true) && l.rest.empty())
            for (const Action& a : kActions)
                if (w[2] == a.name)
                    action = &a;
        // action stays null both for a short or overlong line and for an unknown word, so testing
        // it first keeps the later w indexes in range.
        if (!action || !qvHostWindowWord(w[1]) || !ParsePoint(w[3], &x) || !ParsePoint(w[4], &y))
            return Fail(l.text, "WindowMouse WND down|up|move|drag X Y");
        // A window that cannot be found prints 0, and the line still counts as done.
        const QVOsWnd wnd = WindowOf(w[1]);
        const int posted =
            wnd && qvOsGuiPost(wnd, action->message, action->flags, qvOsGuiMakeLParam(x, y));
        return Print(l, posted ? "1" : "0");
    }
    if (l.call == "WindowKey") {
        long long key = 0;
        if (!Words(l, 3, true) || !l.rest.empty() || !qvHostWindowWord(w[1]) ||
            !qvHostParseNumber(w[2], &key) || key < 1 || key > 254 ||
            (w[3] != "down" && w[3] != "up"))
            return Fail(l.text, "WindowKey WND VK down|up");
        const bool down = w[3] == "down";
        const QVOsWnd wnd = WindowOf(w[1]);
        // lParam as the window layer packs it: repeat count 1, and the
        // previous-state and transition bits on the way up.
        const int posted = wnd &&
            qvOsGuiPost(wnd, down ? QV_WM_KEYDOWN : QV_WM_KEYUP, uintptr_t(key),
                        intptr_t(down ? 1 : 0xC0000001u));
        return Print(l, posted ? "1" : "0");
    }
    if (l.call == "ScreenPaint") {
        int32_t r[4] = {};
        unsigned long long rgb = 0;
        bool ok = Words(l, 5, true) && l.rest.empty() && ParseHex(w[5], 6, &rgb);
        // X and Y may be negative; W and H must be above 0.
        for (size_t k = 0; ok && k < 4; ++k)
            ok = ParsePoint(w[k + 1], &r[k]) && (k < 2 || r[k] > 0);
        if (!ok)
            return Fail(l.text, "ScreenPaint X Y W H RRGGBB");
        // The rectangle is given by its edges: 10 20 30 40 becomes 10, 20, 40, 60.
        const QVOsRect rect{r[0], r[1], r[0] + r[2], r[1] + r[3]};
        return Print(l, std::to_string(qvOsGuiHeadlessPaintScreen(rect, uint32_t(rgb))));
    }
    if (l.call == "InputLog") {
        long long from = 0;
        if (!Words(l, 1, true) || !l.rest.empty() || !qvHostParseNumber(w[1], &from) || from < 0)
            return Fail(l.text, "InputLog FROM");
        // Refused as a failed line, since a count of 0 would look like an empty log.
        if (qvOsGuiCurrent() != QVOsGuiBackend::Headless)
            return Fail(l.text, "no headless desktop: no input log");
        const std::vector<std::string> log = qvOsGuiHeadlessInputLog();
        std::string text = std::to_string(log.size());
        // The count is that of the whole log, not of the entries shown, so it can serve as the
        // next FROM. With entries a, b, c, FROM 1 prints "3 b|c" and FROM 3 prints "3".
        for (size_t i = size_t(from); i < log.size(); ++i)
            text += (i == size_t(from) ? " " : "|") + log[i];
        return Print(l, text);
    }
    return -1;
}
