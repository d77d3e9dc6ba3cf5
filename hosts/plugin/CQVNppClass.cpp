// The script interface of an instance: the 22 methods with their argument
// rules, the 8 write-only properties, utilCmd and its capture command.
#include "CQVNppClass.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "CQVNppModule.h"
#include "CQVSandbox.h"
#include "IQVClass.h"
#include "qvHostControl.h"
#include "qvNppBrowser.h"
#include "qvNppLive.h"
#include "qvNppVariant.h"
#include "qvSys.h"

namespace {

// What carries a method out, and how its arguments are read.
enum class Kind : uint8_t {
    Oml,     // a text that is not a String gives "" (no script error)
    Object,  // a text that is not a String is a script error
    Util,    // as Object
    WndRect, // arguments not examined
    Start,   // arguments not examined
};

enum class Op : uint8_t {
    OmlEncode,
    OmlDecode,
    OmlSetClass,
    OmlSetContent,
    OmlNewEle,
    OmlGetEle,
    OmlDeleteEle,
    OmlGetName,
    OmlGetClass,
    OmlGetContent,
    ObjectAdd,
    ObjectDelete,
    ObjectEnum,
    ObjectGetClass,
    ObjectSetGroup,
    ObjectGetGroup,
    ObjectSync,
    ObjectRequest,
    ObjectExtReply,
    UtilCmd,
    UtilGetWndRect,
    Start,
};

// The eight properties, all write-only: six texts and two callbacks.
const char* const kTextProperties[] = {"Relay", "Class", "Local", "Server", "Control", "Node"};
const char* const kCallbackProperties[] = {"OnExtRequest", "OnReply"};

constexpr uint32_t kMaxTexts = 4;
constexpr uint32_t kMaxInts = 2;
constexpr size_t kWndRectSize = 256;

// The identifier's name, freed with the browser's memory.
class IdentifierName {
public:
    explicit IdentifierName(NPIdentifier id) : m_name(qvNpnUTF8FromIdentifier(id)) { }
    ~IdentifierName() { qvNpnMemFree(m_name); }
    IdentifierName(const IdentifierName&) = delete;
    IdentifierName& operator=(const IdentifierName&) = delete;
    const char* Get() const { return m_name; }

private:
    NPUTF8* m_name;
};

int IndexOf(const char* name, const char* const* names, size_t count)
{
    for (size_t i = 0; name && i < count; i++)
        if (strcmp(name, names[i]) == 0)
            return int(i);
    return -1;
}

} // namespace

// One method: its name, arguments ('t' a text, 'i' an integer; "" for any
// count, not examined), the defaults of its integers, its result.
struct CQVNppClass::Method {
    const char* name;
    Kind kind;
    Op op;
    const char* args;
    int32_t defaults[kMaxInts];
    Result result;
};

const CQVNppClass::Method* CQVNppClass::FindMethod(const char* name)
{
    static const Method kMethods[] = {
        {"omlEncode", Kind::Oml, Op::OmlEncode, "t", {0, 0}, Result::String},
        {"omlDecode", Kind::Oml, Op::OmlDecode, "t", {0, 0}, Result::String},
        {"omlSetClass", Kind::Oml, Op::OmlSetClass, "ttt", {0, 0}, Result::String},
        {"omlSetContent", Kind::Oml, Op::OmlSetContent, "ttt", {0, 0}, Result::String},
        {"omlNewEle", Kind::Oml, Op::OmlNewEle, "ttt", {0, 0}, Result::String},
        {"omlGetEle", Kind::Oml, Op::OmlGetEle, "ttii", {0, 0}, Result::String},
        {"omlDeleteEle", Kind::Oml, Op::OmlDeleteEle, "ttii", {0, 0}, Result::String},
        {"omlGetName", Kind::Oml, Op::OmlGetName, "tt", {0, 0}, Result::String},
        {"omlGetClass", Kind::Oml, Op::OmlGetClass, "tt", {0, 0}, Result::String},
        {"omlGetContent", Kind::Oml, Op::OmlGetContent, "tt", {0, 0}, Result::String},
        {"ObjectAdd", Kind::Object, Op::ObjectAdd, "ttti", {0, 0}, Result::Int32},
        {"ObjectDelete", Kind::Object, Op::ObjectDelete, "t", {0, 0}, Result::Void},
        {"ObjectEnum", Kind::Object, Op::ObjectEnum, "tt", {0, 0}, Result::String},
        {"ObjectGetClass", Kind::Object, Op::ObjectGetClass, "t", {0, 0}, Result::String},
        {"ObjectSetGroup", Kind::Object, Op::ObjectSetGroup, "tt", {0, 0}, Result::Int32},
        {"ObjectGetGroup", Kind::Object, Op::ObjectGetGroup, "t", {0, 0}, Result::String},
        {"ObjectSync", Kind::Object, Op::ObjectSync, "tti", {0, 0}, Result::Int32},
        {"ObjectRequest", Kind::Object, Op::ObjectRequest, "titt", {0xFFFF, 0}, Result::Int32},
        {"ObjectExtReply", Kind::Object, Op::ObjectExtReply, "titi", {0, 0}, Result::Int32},
        {"utilCmd", Kind::Util, Op::UtilCmd, "tt", {0, 0}, Result::String},
        {"utilGetWndRect", Kind::WndRect, Op::UtilGetWndRect, "", {0, 0}, Result::String},
        {"Start", Kind::Start, Op::Start, "", {0, 0}, Result::Int32},
    };
    for (const Method& m : kMethods)
        if (name && strcmp(name, m.name) == 0)
            return &m;
    return nullptr;
}

bool CQVNppClass::HasMethod(NPIdentifier name)
{
    IdentifierName n(name);
    return n.Get() && FindMethod(n.Get());
}

bool CQVNppClass::HasProperty(NPIdentifier name)
{
    IdentifierName n(name);
    return IndexOf(n.Get(), kTextProperties, std::size(kTextProperties)) >= 0 ||
        IndexOf(n.Get(), kCallbackProperties, std::size(kCallbackProperties)) >= 0;
}

bool CQVNppClass::SetProperty(NPIdentifier name, const NPVariant* value)
{
    IdentifierName n(name);
    if (!n.Get() || !value)
        return false;
    CQVStrBuf* const texts[] = {&m_relay, &m_class, &m_local, &m_server, &m_control, &m_node};
    const int text = IndexOf(n.Get(), kTextProperties, std::size(kTextProperties));
    if (text >= 0) {
        CQVNppString copy;
        if (!copy.Set(*value))
            return false;
        return texts[text]->Assign(copy.Str()) == 1;
    }
    const int callback = IndexOf(n.Get(), kCallbackProperties, std::size(kCallbackProperties));
    if (callback < 0 || value->type != NPVariantType_Object || !value->value.objectValue)
        return false;
    NPObject*& slot = callback == 0 ? m_onExtRequest : m_onReply;
    NPObject* old = slot;
    slot = qvNpnRetainObject(value->value.objectValue);
    qvNpnReleaseObject(old);
    return true;
}

bool CQVNppClass::Invoke(NPIdentifier name, const NPVariant* args, uint32_t count,
                         NPVariant* result)
{
    IdentifierName n(name);
    const Method* method = FindMethod(n.Get());
    if (!method || !result)
        return false;
    return InvokeMethod(*method, args, count, result);
}

bool CQVNppClass::InvokeMethod(const Method& method, const NPVariant* args, uint32_t count,
                               NPVariant* result)
{
    if (method.kind == Kind::Start) {
        qvNppVariantSetInt(result, Start());
        return true;
    }
    if (method.kind == Kind::WndRect) {
        UtilGetWndRect(result);
        return true;
    }
    if (count != strlen(method.args) || (count && !args))
        return false;
    CQVNppString holders[kMaxTexts];
    const char* texts[kMaxTexts] = {"", "", "", ""};
    int32_t ints[kMaxInts] = {0, 0};
    uint32_t nText = 0, nInt = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (method.args[i] == 'i') {
            ints[nInt] = qvNppVariantToInt(&args[i], method.defaults[nInt]);
            ++nInt;
            continue;
        }
        if (!holders[nText].Set(args[i])) {
            if (method.kind != Kind::Oml)
                return false;
            qvNppVariantSetString(result, "");
            return true;
        }
        texts[nText] = holders[nText].Str();
        ++nText;
    }
    if (method.kind == Kind::Oml)
        CallOml(method, texts, ints, result);
    else if (method.kind == Kind::Util)
        UtilCmd(texts[0], texts[1], result);
    else
        CallObject(method, texts, ints, result);
    return true;
}

void CQVNppClass::CallOml(const Method& method, const char* const* t, const int32_t* i,
                          NPVariant* result)
{
    if (!m_oml.Init()) {
        qvNppVariantSetString(result, "");
        return;
    }
    const char* text = "";
    switch (method.op) {
    case Op::OmlEncode:
        text = m_oml.omlEncode(t[0]);
        break;
    case Op::OmlDecode:
        text = m_oml.omlDecode(t[0]);
        break;
    case Op::OmlSetClass:
        text = m_oml.omlSetClass(t[0], t[1], t[2]);
        break;
    case Op::OmlSetContent:
        text = m_oml.omlSetContent(t[0], t[1], t[2]);
        break;
    case Op::OmlNewEle:
        text = m_oml.omlNewEle(t[0], t[1], t[2]);
        break;
    case Op::OmlGetEle:
        text = m_oml.omlGetEle(t[0], t[1], uint32_t(i[0]), uint32_t(i[1]));
        break;
    case Op::OmlDeleteEle:
        text = m_oml.omlDeleteEle(t[0], t[1], uint32_t(i[0]), uint32_t(i[1]));
        break;
    case Op::OmlGetName:
        text = m_oml.omlGetName(t[0], t[1]);
        break;
    case Op::OmlGetClass:
        text = m_oml.omlGetClass(t[0], t[1]);
        break;
    case Op::OmlGetContent:
        text = m_oml.omlGetContent(t[0], t[1]);
        break;
    default:
        break;
    }
    qvNppVariantSetString(result, text);
}

void CQVNppClass::CallObject(const Method& method, const char* const* t, const int32_t* i,
                             NPVariant* result)
{
    CQVNppModule* module = m_module;
    if (!module) {
        // ObjectRequest's 0 means success: without an engine it answers
        // that the node is not running.
        if (method.result == Result::Int32)
            qvNppVariantSetInt(result, method.op == Op::ObjectRequest ? QV_ERR_SYSTEM : 0);
        else if (method.result == Result::String)
            qvNppVariantSetString(result, "");
        else
            qvNppVariantSetVoid(result);
        return;
    }
    switch (method.op) {
    case Op::ObjectAdd:
        qvNppVariantSetInt(result, module->ObjectAdd(t[0], t[1], t[2], uint32_t(i[0])));
        break;
    case Op::ObjectDelete:
        module->ObjectDelete(t[0]);
        qvNppVariantSetVoid(result);
        break;
    case Op::ObjectEnum:
        qvNppVariantSetString(result, module->ObjectEnum(t[0], t[1]).Str());
        break;
    case Op::ObjectGetClass:
        qvNppVariantSetString(result, module->ObjectGetClass(t[0]).Str());
        break;
    case Op::ObjectSetGroup:
        qvNppVariantSetInt(result, module->ObjectSetGroup(t[0], t[1]));
        break;
    case Op::ObjectGetGroup:
        qvNppVariantSetString(result, module->ObjectGetGroup(t[0]).Str());
        break;
    case Op::ObjectSync:
        qvNppVariantSetInt(result, module->ObjectSync(t[0], t[1], uint32_t(i[0])));
        break;
    case Op::ObjectRequest:
        qvNppVariantSetInt(result, module->ObjectRequest(t[0], uint32_t(i[0]), t[1], t[2]));
        break;
    case Op::ObjectExtReply:
        qvNppVariantSetInt(result, module->ObjectExtReply(t[0], i[0], t[1], uint32_t(i[1])));
        break;
    default:
        qvNppVariantSetVoid(result);
        break;
    }
}

void CQVNppClass::UtilCmd(const char* command, const char* param, NPVariant* result)
{
    CQVStrBuf text;
    if (m_module && !m_module->UtilCmd(command, param, text) &&
        strcasecmp(command, "CapScreen") == 0)
        text = CmdCapScreen(param);
    qvNppVariantSetString(result, text.Str());
}

void CQVNppClass::UtilGetWndRect(NPVariant* result)
{
    QVOsRect client{};
    if (!m_wnd || !qvOsGuiClientRect(m_wnd, &client)) {
        qvNppVariantSetString(result, "");
        return;
    }
    char text[kWndRectSize];
    snprintf(text, sizeof(text), "(PosX){%u}(PosY){%u}(SizeX){%u}(SizeY){%u}(Handle){%u}",
             uint32_t(client.left), uint32_t(client.top), uint32_t(client.right - client.left),
             uint32_t(client.bottom - client.top), m_sysWnd);
    qvNppVariantSetString(result, text);
}

CQVStrBuf CQVNppClass::CmdCapScreen(const char* param)
{
    CQVStrBuf result("0");
    CQVStrBuf path;
    if (!m_sys || !qvHostCapScreenPath(m_parser, param, path) || !qvSandboxPathCheck(path.Str()))
        return result;
    if (m_sys->CapScreen(0, path.Str(), reinterpret_cast<uintptr_t>(this), 0))
        result = "1";
    return result;
}
