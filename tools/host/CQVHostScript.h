// The Linux host's call script: one object call per line, run on the host's
// thread against a CQVHostModule, with every OnReply and OnExtRequest
// printed as it arrives and OnExtRequest answered as the script says.
//
// Lines (words separated by blanks; "-" stands for an empty word; TEXT is
// the rest of the line, an OML text, possibly empty):
//   # comment, or an empty line
//   ObjectAdd NAME CLASS [GROUP [FLAG]]
//   ObjectDelete NAME
//   ObjectEnum NAME CLASS
//   ObjectGetClass NAME
//   ObjectSetGroup NAME GROUP
//   ObjectGetGroup NAME
//   ObjectSync NAME PEER ACTION
//   ObjectRequest NAME METHOD PARAM TEXT
//   ObjectExtReply NAME ERROR HANDLE TEXT
//   UtilCmd COMMAND TEXT  a util command of the engine module (its table of
//                         28; an unknown one fails the line)
//   Answer NUMBER|none    how later OnExtRequest calls are answered
//   Wait MS               serve the host queue for MS milliseconds
//   RoomStall MS          the virtual room's next transfer of any stream
//                         waits MS milliseconds first, as a sound device
//                         that stops for a while: 1, 0 without a room
//   ViewWindow X Y W H    a child window of the page window at (X, Y), W x
//                         H, registered with the system object, as a page
//                         gives a video view its own window: its handle
//                         (0 when it was not made)
//   WindowShot WND FILE   write what the window WND shows as a binary PPM
//                         (P6) file: 1 written, 0 not
//   WindowAt X Y          the window a user would reach at the screen point
//                         (X, Y), as a native id "0x..." (0 for none): how
//                         a script finds a window the engine made itself,
//                         such as a screen viewer's own window
//   WindowMouse WND ACTION X Y  post a mouse message at client point (X, Y)
//                         of WND, as the window system does for the user:
//                         ACTION down, up (left button), move, or drag (a
//                         move with the left button held): 1 posted, 0 not
//   WindowKey WND VK down|up  post a key message of the virtual key VK
//   ScreenPaint X Y W H RRGGBB  paint a rectangle of the headless desktop
//                         (what screen capture reads) in a colour given in
//                         hex: 1, 0 on another desktop
//   InputLog FROM         the input the engine injected into the headless
//                         desktop: "<count>" followed by the entries from
//                         index FROM on, joined by "|" ("move 10 20|button
//                         1 down|key 65 up"); refused on another desktop
//   WND: a window table handle (a ViewWindow; 0 the page window) or a
//   native id "0x..." that WindowAt answered.
//   StreamWrite NAME CHANNEL BYTES SEED MS
//                         write BYTES bytes of the seed's pattern on a
//                         channel of a stream-mode Data object, for at most
//                         MS milliseconds (the requests carry memory
//                         addresses, so the host gives its own bytes)
//   StreamRead NAME BYTES MS  read from a stream-mode Data object until
//                         BYTES bytes came or MS milliseconds passed
//   Update [LOCATION [KEY]]  start the update checker and its check; "-"
//                         or nothing takes the configured location or key
//   UpdateNext            the user's yes to an offer: the next update step
//   UpdateStop            end the update checker
// Each call prints "<Call> = <result>" (a stream line: "<bytes> error=<last
// result> sha256=<hex of the bytes>"); callbacks print
//   OnReply object=.. error=.. data=.. param=..
//   OnExtRequest object=.. method=.. data=.. handle=.. peer=.. answer=..|none
//   OnUpdate step=.. flag=.. text=..
// A downloaded installer is reported with its path and never started.
// Threads: the host's thread only (RunLive's reader thread only reads
// lines and hands them over under a lock).
#pragma once
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CQVAudioRoom.h"
#include "CQVHostModule.h"
#include "CQVHostWindow.h"
#include "QVHostLines.h"

class CQVHostScript {
public:
    // Installs the printing callbacks on the host.
    CQVHostScript(CQVHostModule& host, std::ostream& out);
    CQVHostScript(const CQVHostScript&) = delete;
    CQVHostScript& operator=(const CQVHostScript&) = delete;

    // Runs one line: 1 when done (comments included), 0 for an unknown or
    // malformed line (an "error:" line is printed).
    int RunLine(const std::string& line);
    // Runs every line; the number of lines that failed.
    int Run(std::istream& in);
    // As Run, but serves the host queue while no line has come, so that
    // callbacks are printed as they arrive even when the next line is slow
    // to come (a program driving the host through a pipe). A thread of its
    // own reads the lines; it ends at the end of the input.
    int RunLive(std::istream& in);

    // The answer given to OnExtRequest; nullopt: no number (-1).
    std::optional<int32_t> answer;
    // The page window: the parent of view windows, read by WindowShot 0.
    QVOsWnd window = 0;
    // The virtual room of the run (RoomStall), null with other devices.
    CQVAudioRoom* room = nullptr;
    // Closes the view windows (before the page window closes).
    void CloseViews() { m_views.clear(); }

private:
    // One script line being run: its words (the call first) and, for calls
    // that end in free text, the rest of the line.
    struct Line {
        std::string text; // the line as given (for error lines)
        std::string call;
        std::vector<std::string> w;
        std::string rest;
    };
    // Splits the line into the call and `count` words, and with withRest
    // the text after them; false when the line has fewer words.
    static bool Words(Line& l, size_t count, bool withRest);
    int Print(const Line& l, const std::string& result);
    int Fail(const std::string& line, const char* why);
    // The calls on objects and the engine module (ObjectAdd ... UtilCmd),
    // and the host's own (Answer, Update..., Stream..., Wait); -1 when the
    // line is not one of theirs.
    int RunObjectCall(Line& l);
    int RunHostCall(Line& l);
    // Input into windows and the headless desktop (WindowAt ... InputLog).
    int RunDesktopCall(Line& l);
    // The window a WND word names; 0 when none.
    QVOsWnd WindowOf(const std::string& word) const;

    CQVHostModule& m_host;
    std::ostream& m_out;
    std::vector<std::unique_ptr<CQVHostWindow>> m_views;
};

// A WND word: a window table handle (decimal) or a native id ("0x" and 1
// to 16 hex digits, into *native when given); false for anything else.
bool qvHostWindowWord(const std::string& word, QVOsWnd* native = nullptr);
