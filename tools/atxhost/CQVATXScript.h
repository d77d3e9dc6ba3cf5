// The control container's call script: one line per step, run on the
// container's thread, with every call's result and every call of a script
// function printed as it happens.
//
// Lines (words separated by blanks; VALUE as in CQVATXValue.h; MEMBER a
// name of the control's dispatch interface, looked up with GetIDsOfNames,
// or #DISPID):
//   # comment, or an empty line
//   Register | Unregister     the module's DllRegisterServer / DllUnregisterServer
//   RegDump [KEY]             the registry store at or below KEY ("reg " lines)
//   Load [PATH]               load the control module: PATH, the program's
//                             --module, else the library registered for the
//                             control's class
//   Unload                    DllCanUnloadNow, and the library closed on S_OK
//   Create                    DllGetClassObject and CreateInstance of the control
//   Site page|bare|none|fail [HOST]  give the control a client site
//                             (CQVATXSite.h); HOST a text value
//   Activate X Y W H          DoVerb in place at the rectangle
//   Close                     IOleObject::Close
//   Release                   the container's references to the control
//   Func NAME VALUE|none|fail [HEX]|error|throw   define or program a
//                             script function: its answer from now on (fail
//                             alone: E_FAIL)
//   Put MEMBER VALUE | PutRef MEMBER VALUE | Get MEMBER | Call MEMBER [VALUE...]
//   Names NAME                GetIDsOfNames of one name
//   Refs FUNC                 the function's reference count
//   Expect TEXT               the last printed result must be TEXT
//   Await FUNC COUNT MS       serve until FUNC was called COUNT times
//   Wait MS                   serve the loop for MS milliseconds
// A result prints as "<word> = <result>" (a value, an HRESULT "0x...", or
// "error 0x... argerr=N"); a call of a script function with five arguments
// as "<FUNC> object=.. method=.. data=.. handle=.. peer=.. answer=..
// thread=host|other", with four as "<FUNC> object=.. error=.. data=..
// param=.. answer=.. thread=..", else "<FUNC> <values> answer=.. thread=..";
// a malformed or failed step as "error: <why>: <line>".
// Threads: the container's thread only (RunLive's reader thread only reads
// lines).
#pragma once
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CQVATXContainer.h"
#include "CQVATXFunction.h"
#include "CQVATXLoader.h"
#include "CQVATXSite.h"

class CQVATXScript {
public:
    CQVATXScript(CQVATXContainer& container, CQVATXLoader& loader, std::ostream& out);
    ~CQVATXScript();
    CQVATXScript(const CQVATXScript&) = delete;
    CQVATXScript& operator=(const CQVATXScript&) = delete;

    // Runs one line: true when done, false for a malformed or failed line.
    bool RunLine(const std::string& line);
    // Every line; the number that failed.
    int Run(std::istream& in);
    // As Run, serving the loop while no line has come (a program driving
    // the container through a pipe).
    int RunLive(std::istream& in);
    // Closes and releases the control and the site, frees the functions.
    void Finish();

    // The library Load takes without a path (--module); "" for the
    // registry's.
    std::string module;
    const std::string& LastResult() const { return m_last; }
    IDispatch* Control() const { return m_dispatch; }
    IOleObject* Object() const { return m_object; }
    CQVATXFunction* Function(const std::string& name);

private:
    bool Fail(const std::string& line, const std::string& why);
    void Print(const std::string& word, const std::string& result);
    // The module's and the control's lines; *handled false for another.
    bool RunModuleLine(const std::string& call, const std::string& rest, const std::string& line,
                       bool* handled);
    bool RunControlLine(const std::string& call, const std::string& rest, const std::string& line,
                        bool* handled);
    bool RunDispatch(const std::string& call, const std::string& member, const std::string& values,
                     const std::string& line);
    bool MemberId(const std::string& member, DISPID* id, HRESULT* hr);
    void OnFunctionCall(const CQVATXFunction& f, const QVATXCall& call);
    void ReleaseControl();

    CQVATXContainer& m_container;
    CQVATXLoader& m_loader;
    std::ostream& m_out;
    const std::thread::id m_thread = std::this_thread::get_id();
    std::map<std::string, CQVATXFunction*> m_functions;
    IOleObject* m_object = nullptr;
    IDispatch* m_dispatch = nullptr;
    CQVATXSite* m_site = nullptr;
    std::string m_last;
};
