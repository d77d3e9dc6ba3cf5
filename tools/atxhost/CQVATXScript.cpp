/*
 * Drives a control module from a text script, one line at a time, and prints what each step gave.
 * RunLine offers a line first to the module lines, then to the control lines, and handles
 * function, expectation and waiting lines itself. Load has to come before Create, and Create
 * before Site, Activate and the member calls, which the null and Loaded checks enforce. Print
 * keeps the last result for a later Expect, while the functions in m_functions report their calls
 * through OnFunctionCall. Finish closes the control before it drops the site and functions the
 * control may still use.
 */
#include "CQVATXScript.h"

#include <cstdlib>

#include "CQVATXValue.h"
#include "CQVRegistry.h"
#include "QVHostLines.h"

namespace {

// The control's class (the module's control class).
constexpr GUID kControlClass = {
    0xFFC9369F, 0xA8D9, 0x4598, {0x8E, 0x22, 0xED, 0x07, 0xC7, 0x62, 0x8B, 0xFC}};

// A value's text without its type prefix (the labelled call lines).
std::string Plain(const std::string& value)
{
    // A prefix is one character and a colon: s:abc gives abc, while null or object has no colon in
    // second place and stays whole.
    return value.size() >= 2 && value[1] == ':' ? value.substr(2) : value;
}

} // namespace

CQVATXScript::CQVATXScript(CQVATXContainer& container, CQVATXLoader& loader, std::ostream& out)
    : m_container(container), m_loader(loader), m_out(out)
{
}

CQVATXScript::~CQVATXScript()
{
    // After an explicit Finish this does nothing more, because the first run left the pointers
    // null and the map empty.
    Finish();
}

CQVATXFunction* CQVATXScript::Function(const std::string& name)
{
    // Looked up with find, since operator[] would add a null entry for an unknown name and Finish
    // would then call through it.
    auto it = m_functions.find(name);
    return it == m_functions.end() ? nullptr : it->second;
}

bool CQVATXScript::Fail(const std::string& line, const std::string& why)
{
    // Leaves m_last as it was, so an Expect after a failed line still compares with the last
    // printed result.
    m_out << "error: " << why << ": " << line << std::endl;
    return false;
}

void CQVATXScript::Print(const std::string& word, const std::string& result)
{
    // Only the result is kept, without the word, so Expect takes 0x00000000 and not "Create =
    // 0x00000000".
    m_last = result;
    m_out << word << " = " << result << std::endl;
}

void CQVATXScript::OnFunctionCall(const CQVATXFunction& f, const QVATXCall& call)
{
    static const char* const kExtRequest[] = {"object", "method", "data", "handle", "peer"};
    static const char* const kReply[] = {"object", "error", "data", "param"};
    m_out << f.Name();
    // The number of arguments alone picks the labels. Labelled values lose their type prefix; with
    // any other count the table is null and the values print with it.
    const char* const* labels = call.args.size() == 5 ? kExtRequest
        : call.args.size() == 4                       ? kReply
                                                      : nullptr;
    for (size_t i = 0; i < call.args.size(); ++i) {
        if (labels)
            m_out << " " << labels[i] << "=" << Plain(call.args[i]);
        else
            m_out << " " << call.args[i];
    }
    m_out << " answer=" << f.AnswerText() << " thread=" << (call.hostThread ? "host" : "other")
          << std::endl;
}

void CQVATXScript::ReleaseControl()
{
    // m_dispatch and m_object each own a reference, one from QueryInterface and one from
    // CreateInstance, so both are released.
    if (m_dispatch) {
        m_dispatch->Release();
        m_dispatch = nullptr;
    }
    if (m_object) {
        m_object->Release();
        m_object = nullptr;
    }
}

void CQVATXScript::Finish()
{
    // Close runs while the site and the functions still exist, as the control may call them while
    // it shuts down.
    if (m_object)
        m_object->Close(OLECLOSE_NOSAVE);
    ReleaseControl();
    if (m_site) {
        m_site->Release();
        m_site = nullptr;
    }
    for (auto& [name, f] : m_functions) {
        // The callback captures this script, and the control may hold its own reference to the
        // function for longer. Cutting it first keeps a late call from reaching a destroyed
        // script.
        f->onCall = nullptr;
        f->Release();
    }
    m_functions.clear();
}

// Needs a live m_dispatch, which both callers check first.
bool CQVATXScript::MemberId(const std::string& member, DISPID* id, HRESULT* hr)
{
    long long n = 0;
    // #5 becomes DISPID 5 without asking the control, so a script can also try ids that have no
    // name. A # without a valid number after it is looked up as a name.
    if (member.size() > 1 && member[0] == '#' && qvHostParseNumber(member.substr(1), &n)) {
        *id = DISPID(n);
        *hr = S_OK;
        return true;
    }
    // Kept in a local because GetIDsOfNames takes a pointer to writable text, which has to last
    // through the call.
    std::u16string name = qvUtf8ToUtf16Lenient(member.data(), member.size());
    OLECHAR* names[1] = {name.data()};
    *hr = m_dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, id);
    return SUCCEEDED(*hr);
}

bool CQVATXScript::RunDispatch(const std::string& call, const std::string& member,
                               const std::string& values, const std::string& line)
{
    if (!m_dispatch)
        return Fail(line, "no control (Create first)");
    std::vector<VARIANT> args;
    std::string why;
    // A failed parse can leave values already built in args, holding strings and references. That
    // is why each way out below runs clear, also when parsed is false.
    const bool parsed = qvATXParseValues(
        values, [&](const std::string& name) -> IDispatch* { return Function(name); }, args, &why);
    auto clear = [&] {
        for (VARIANT& v : args)
            VariantClear(&v);
    };
    // Get takes no value, Put and PutRef exactly one, and Call any number.
    if (!parsed || (call == "Get" && !args.empty()) ||
        ((call == "Put" || call == "PutRef") && args.size() != 1)) {
        clear();
        return Fail(line, parsed ? "wrong number of values" : why);
    }
    DISPID id = 0;
    HRESULT hr = S_OK;
    if (!MemberId(member, &id, &hr)) {
        clear();
        // A name the control does not know is a result, not a failed step: it prints as "Foo =
        // error 0x80020006", which Expect can test.
        Print(member, "error " + qvATXHresultText(hr));
        return true;
    }
    // The model's order: the last argument first.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID named = DISPID_PROPERTYPUT;
    // The reversed VARIANTs share the strings and references of args, so only args is cleared
    // after the call; clearing both would free them twice.
    DISPPARAMS params{reversed.data(), nullptr, uint32_t(reversed.size()), 0};
    uint16_t flags = DISPATCH_METHOD;
    if (call == "Get") {
        flags = DISPATCH_PROPERTYGET;
    } else if (call == "Put" || call == "PutRef") {
        flags = call == "Put" ? DISPATCH_PROPERTYPUT : DISPATCH_PROPERTYPUTREF;
        // A property put must pass its new value as the named argument DISPID_PROPERTYPUT. Get and
        // Call leave the named count at 0.
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    VARIANT result;
    VariantInit(&result);
    // A start value that no argument index reaches shows afterwards whether Invoke set it. The
    // index counts in the reversed order: for Call M i:1 i:2, argerr=0 points at i:2.
    uint32_t argError = 0xFFFFFFFF;
    hr = m_dispatch->Invoke(id, IID_NULL, 0, flags, &params, &result, nullptr, &argError);
    clear();
    if (FAILED(hr)) {
        std::string text = "error " + qvATXHresultText(hr);
        if (argError != 0xFFFFFFFF)
            text += " argerr=" + std::to_string(argError);
        Print(member, text);
    } else {
        // A put has no value to show. A method that returns nothing leaves result as VariantInit
        // set it and prints "empty".
        Print(member,
              flags & DISPATCH_PROPERTYPUT || flags & DISPATCH_PROPERTYPUTREF
                  ? "ok"
                  : qvATXValueText(result, &CQVATXFunction::NameOf));
    }
    // Comes after the text was made, because this frees the returned string or drops the returned
    // object.
    VariantClear(&result);
    return true;
}

bool CQVATXScript::RunModuleLine(const std::string& call, const std::string& rest,
                                 const std::string& line, bool* handled)
{
    *handled = true;
    // The HRESULT is printed and not judged, so a refused registration still counts as a step that
    // was done; Expect has to test it.
    if (call == "Register" || call == "Unregister") {
        if (!m_loader.Loaded())
            return Fail(line, "no module (Load first)");
        const QVATXEntries& e = m_loader.Entries();
        Print(call,
              qvATXHresultText(call == "Register" ? e.registerServer() : e.unregisterServer()));
        return true;
    }
    if (call == "RegDump") {
        CQVRegTree tree;
        if (!CQVRegistry(CQVRegistry::UserPath()).Read(tree))
            return Fail(line, "the registry store does not read");
        const std::string dump = tree.Dump(rest);
        size_t lines = 0;
        // Counts on each line of the dump ending in a newline, the last included, since at moves
        // on to end + 1. A dump of two such lines prints two "reg " lines and the result 2; an
        // empty dump gives 0.
        for (size_t at = 0; at < dump.size();) {
            const size_t end = dump.find('\n', at);
            m_out << "reg " << dump.substr(at, end - at) << "\n";
            at = end + 1;
            ++lines;
        }
        Print(call, std::to_string(lines));
        return true;
    }
    if (call == "Load") {
        std::string path = rest.empty() ? module : rest;
        std::string why;
        if (path.empty() && !CQVATXLoader::RegisteredPath(kControlClass, &path, &why)) {
            // The 0 is printed before the error so that m_last tells of this load and not of an
            // earlier step.
            Print(call, "0");
            return Fail(line, why);
        }
        if (!m_loader.Load(path, &why)) {
            Print(call, "0");
            return Fail(line, why);
        }
        Print(call, "1");
        return true;
    }
    if (call == "Unload") {
        // The step counts as done whatever the HRESULT says, so a module that stayed loaded shows
        // only in the printed text.
        Print(call, qvATXHresultText(m_loader.Unload()));
        return true;
    }
    *handled = false;
    return true;
}

bool CQVATXScript::RunControlLine(const std::string& call, const std::string& rest,
                                  const std::string& line, bool* handled)
{
    *handled = true;
    if (call == "Create") {
        if (!m_loader.Loaded())
            return Fail(line, "no module (Load first)");
        // One control at a time: overwriting m_object would lose the reference to the old one.
        if (m_object)
            return Fail(line, "a control exists (Release first)");
        void* p = nullptr;
        HRESULT hr = m_loader.Entries().getClassObject(kControlClass, IID_IClassFactory, &p);
        if (SUCCEEDED(hr)) {
            auto* factory = static_cast<IClassFactory*>(p);
            p = nullptr;
            hr = factory->CreateInstance(nullptr, IID_IOleObject, &p);
            // The factory serves this one instance, so its reference goes whether or not
            // CreateInstance worked.
            factory->Release();
        }
        if (SUCCEEDED(hr)) {
            m_object = static_cast<IOleObject*>(p);
            p = nullptr;
            // If the control refuses IDispatch, m_object is kept and m_dispatch is null. The error
            // is printed, member calls are then refused, and a Release line can still free the
            // control.
            hr = m_object->QueryInterface(IID_IDispatch, &p);
            m_dispatch = static_cast<IDispatch*>(p);
        }
        Print(call, qvATXHresultText(hr));
        return true;
    }
    if (call == "Site") {
        if (!m_object)
            return Fail(line, "no control (Create first)");
        std::vector<std::string> kind;
        std::string hostText;
        qvHostSplit(rest, 1, &kind, &hostText);
        CQVATXSite::Config config;
        const std::string k = kind.empty() ? "" : kind[0];
        config.kind = k == "page" ? CQVATXSite::Kind::Page
            : k == "bare"         ? CQVATXSite::Kind::Bare
            : k == "none"         ? CQVATXSite::Kind::None
                                  : CQVATXSite::Kind::Fail;
        // The chain above maps any unknown word to Fail, so without this test a mistyped kind
        // would pass as a site that refuses everything.
        if (k != "page" && k != "bare" && k != "none" && k != "fail")
            return Fail(line, "Site page|bare|none|fail [HOST]");
        std::vector<VARIANT> host;
        std::string why;
        // No finder is passed, so an f: value is refused here too. No HOST at all is allowed and
        // leaves the host name empty.
        if (!qvATXParseValues(hostText, nullptr, host, &why) || host.size() > 1 ||
            (host.size() == 1 && host[0].vt != VT_BSTR)) {
            for (VARIANT& v : host)
                VariantClear(&v);
            return Fail(line, "HOST is one text value");
        }
        if (host.size() == 1) {
            // The length comes from the BSTR and not from a terminator, so a name with a zero unit
            // inside reaches the site whole.
            config.host.assign(host[0].bstrVal, SysStringLen(host[0].bstrVal));
            VariantClear(&host[0]);
        }
        config.pageWindow = m_container.Page();
        config.loop = &m_container;
        CQVATXSite* site = CQVATXSite::New(config);
        if (!site)
            return Fail(line, "out of memory");
        const HRESULT hr = m_object->SetClientSite(site);
        // The old site loses the container's reference only after the control was handed the new
        // one. m_site takes over the reference from New even when SetClientSite failed.
        if (m_site)
            m_site->Release();
        m_site = site;
        Print(call, qvATXHresultText(hr));
        return true;
    }
    if (call == "Activate") {
        long long r[4] = {};
        std::vector<std::string> words;
        bool ok = qvHostSplit(rest, 4, &words, nullptr);
        // Stops at the first failure, so words is not indexed when the split did not give four
        // words.
        for (int i = 0; ok && i < 4; ++i)
            ok = qvHostParseNumber(words[size_t(i)], &r[i]);
        if (!ok || !m_object)
            return Fail(line, "Activate X Y W H (after Create)");
        // Width and height become the right and bottom edges: Activate 10 20 300 200 gives 10, 20,
        // 310, 220.
        const RECT rect{int32_t(r[0]), int32_t(r[1]), int32_t(r[0] + r[2]), int32_t(r[1] + r[3])};
        // Without an earlier Site line m_site is null, and the control is activated with no site.
        Print(call,
              qvATXHresultText(m_object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, m_site, 0,
                                                m_container.Page(), &rect)));
        return true;
    }
    if (call == "Close") {
        if (!m_object)
            return Fail(line, "no control");
        // Both references stay, so a script can go on calling a closed control until Release.
        Print(call, qvATXHresultText(m_object->Close(OLECLOSE_NOSAVE)));
        return true;
    }
    if (call == "Release") {
        if (!m_object)
            return Fail(line, "no control");
        // Dropped first so that the count printed below holds no reference of this script: 0 means
        // nobody else kept the control.
        if (m_dispatch)
            m_dispatch->Release();
        m_dispatch = nullptr;
        const uint32_t left = m_object->Release();
        m_object = nullptr;
        Print(call, std::to_string(left));
        return true;
    }
    if (call == "Put" || call == "PutRef" || call == "Get" || call == "Call") {
        std::vector<std::string> member;
        std::string values;
        if (!qvHostSplit(rest, 1, &member, &values))
            return Fail(line, call + " MEMBER [VALUE...]");
        return RunDispatch(call, member[0], values, line);
    }
    if (call == "Names") {
        if (!m_dispatch || rest.empty())
            return Fail(line, "Names NAME (after Create)");
        DISPID id = 0;
        HRESULT hr = S_OK;
        // Goes through MemberId, so Names #7 prints i:7 without asking the control.
        Print(call,
              MemberId(rest, &id, &hr) ? "i:" + std::to_string(id)
                                       : "error " + qvATXHresultText(hr));
        return true;
    }
    *handled = false;
    return true;
}

bool CQVATXScript::RunLine(const std::string& raw)
{
    std::string line = raw;
    std::vector<std::string> w;
    std::string rest;
    // A blank or comment line has nothing to run and counts as done.
    if (!qvHostScriptLine(line, &w, &rest))
        return true;
    const std::string call = w[0];
    bool handled = false;
    // The returned ok means something only when handled is set; otherwise the next group gets the
    // line.
    bool ok = RunModuleLine(call, rest, line, &handled);
    if (!handled)
        ok = RunControlLine(call, rest, line, &handled);
    if (handled)
        return ok;
    long long n1 = 0, n2 = 0;
    if (call == "Func") {
        std::vector<std::string> fw;
        std::string answer;
        if (!qvHostSplit(rest, 1, &fw, &answer) || answer.empty())
            return Fail(line, "Func NAME VALUE|none|fail [HEX]|error|throw");
        CQVATXFunction* f = Function(fw[0]);
        // A second Func for the same name reprograms the existing object, so a reference the
        // control already holds gives the new answer.
        if (!f) {
            f = CQVATXFunction::New(fw[0], m_thread);
            f->onCall = [this](const CQVATXFunction& fn, const QVATXCall& c) {
                OnFunctionCall(fn, c);
            };
            // Stored before the answer is parsed, so "Func cb f:cb" can name itself. After a bad
            // answer the function stays defined. The map owns the reference that Finish releases.
            m_functions[fw[0]] = f;
        }
        if (answer == "none") {
            f->AnswerNone();
        } else if (answer == "error") {
            f->AnswerError();
        } else if (answer == "throw") {
            f->AnswerThrow();
        } else if (answer == "fail" || answer.rfind("fail ", 0) == 0) {
            // Offset 5 skips "fail " and the rest is read as hex: "fail 80070005" answers
            // 0x80070005.
            f->AnswerFail(
                answer == "fail" ? E_FAIL : HRESULT(std::strtoul(answer.c_str() + 5, nullptr, 16)));
        } else {
            std::vector<VARIANT> value;
            std::string why;
            if (!qvATXParseValues(
                    answer, [&](const std::string& name) -> IDispatch* { return Function(name); },
                    value, &why) ||
                value.size() != 1) {
                for (VARIANT& v : value)
                    VariantClear(&v);
                return Fail(line, "Func NAME VALUE|none|fail [HEX]|error|throw");
            }
            f->AnswerValue(value[0]);
            VariantClear(&value[0]);
        }
        return true;
    }
    if (call == "Refs") {
        CQVATXFunction* f = Function(rest);
        if (!f)
            return Fail(line, "Refs FUNC");
        // The count includes the map's own reference.
        Print(call, std::to_string(f->Refs()));
        return true;
    }
    if (call == "Expect") {
        // Compares the whole text, type prefix included: after a Get that printed i:5, only
        // "Expect i:5" passes.
        if (m_last != rest)
            return Fail(line, "the last result was " + m_last);
        return true;
    }
    if (call == "Await") {
        std::vector<std::string> aw;
        // The function is checked here, so f below is not null. A negative time is refused because
        // it is converted to unsigned.
        if (!qvHostSplit(rest, 3, &aw, nullptr) || !qvHostParseNumber(aw[1], &n1) ||
            !qvHostParseNumber(aw[2], &n2) || !Function(aw[0]) || n2 < 0)
            return Fail(line, "Await FUNC COUNT MS");
        CQVATXFunction* f = Function(aw[0]);
        // No starting count is taken, so calls that came before this line count too, and more
        // calls than COUNT also pass.
        if (!m_container.RunUntil([&] { return f->CallCount() >= size_t(n1); }, uint32_t(n2)))
            return Fail(line, "called " + std::to_string(f->CallCount()) + " times");
        return true;
    }
    if (call == "Wait") {
        if (!qvHostParseNumber(rest, &n1) || n1 < 0)
            return Fail(line, "Wait MS");
        // The condition never holds, so the loop is served for the full time and calls that arrive
        // meanwhile are still printed.
        m_container.RunUntil([] { return false; }, uint32_t(n1));
        return true;
    }
    return Fail(line, "unknown call");
}

int CQVATXScript::Run(std::istream& in)
{
    int failed = 0;
    std::string line;
    // A failed line does not stop the script; the ones after it still run and are counted.
    while (std::getline(in, line)) {
        if (!RunLine(line))
            failed++;
        // Reports that came in during the call are shown before the next.
        m_container.Serve(0);
    }
    return failed;
}

int CQVATXScript::RunLive(std::istream& in)
{
    // The first callback serves the container until ready holds or the time is up, and the second
    // runs a line and then shows pending reports, as Run does.
    return qvHostRunLive(
        in,
        [&](const std::function<bool()>& ready, uint32_t ms) { m_container.RunUntil(ready, ms); },
        [&](const std::string& line) {
            const bool ok = RunLine(line);
            m_container.Serve(0);
            return ok;
        });
}
