// The values a page hands the browser plug-in and the texts it gets back,
// through the plug-in's conversions (qvNppVariant.h): a script value read
// as an integer argument or as the number a page callback answers
// (qvNppVariantToInt), a String argument copied for the engine
// (CQVNppString), and an engine text made a String for the page in the
// browser's memory (qvNppVariantSetString), also when that memory cannot
// be had.
//
// Checks: an integer is the value as strtoll reads the String's first 31
// bytes, or the Double truncated, kept inside the 32-bit range, or the
// default (NaN, no characters, other types); a String reaches the engine
// as valid UTF-8 (cleaned as both hosts clean a page's text,
// qvHostTextFromBrowser), a value that is not one leaves the earlier copy;
// an engine text reaches the page as valid UTF-8 with its length, and a
// valid text comes back to the engine unchanged; without memory the page
// gets a String with no characters.
//
// Input: byte 0 the script value: bits 0-2 its type (NPVariantType), bit
// 0x08 a String with no characters, bit 0x10 the browser's memory runs out;
// byte 1 the default integer (signed); the rest the value's bytes (a
// number's first bytes, little-endian; a String's UTF-8) and the engine's
// text.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvHostText.h"
#include "qvNppBrowser.h"
#include "qvNppVariant.h"
#include "qvOsUtf.h"

namespace {

bool g_memoryOut = false;

void* MemAlloc(uint32_t size)
{
    return g_memoryOut ? nullptr : std::malloc(size);
}

void MemFree(void* p)
{
    std::free(p);
}

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool ValidUtf8(const char* text, size_t length)
{
    std::u16string units;
    return qvOsUtf8ToUtf16(text, length, units);
}

int32_t Clamped(long long value)
{
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : int32_t(value);
}

int32_t ExpectedInt(const NPVariant& v, const uint8_t* data, size_t size, int32_t def)
{
    switch (v.type) {
    case NPVariantType_Int32:
        return v.value.intValue;
    case NPVariantType_Double: {
        const double d = v.value.doubleValue;
        if (std::isnan(d))
            return def;
        const double t = std::trunc(d);
        return t >= 2147483647.0 ? INT32_MAX : t <= -2147483648.0 ? INT32_MIN : int32_t(t);
    }
    case NPVariantType_String: {
        if (!v.value.stringValue.UTF8Characters || size == 0)
            return def;
        const std::string first(reinterpret_cast<const char*>(data), size < 31 ? size : 31);
        return Clamped(std::strtoll(first.c_str(), nullptr, 10));
    }
    default:
        return def;
    }
}

// The text up to its first NUL: what reaches the engine as a C string.
std::string CString(const std::string& text)
{
    return text.substr(0, text.find('\0'));
}

void CheckPageValue(const NPVariant& v, const uint8_t* data, size_t size, int32_t def)
{
    Require(qvNppVariantToInt(&v, def) == ExpectedInt(v, data, size, def));

    CQVNppString copy;
    NPVariant earlier{};
    earlier.type = NPVariantType_String;
    earlier.value.stringValue = NPString{"earlier", 7};
    Require(copy.Set(earlier) == 1 && std::strcmp(copy.Str(), "earlier") == 0);
    const bool text = v.type == NPVariantType_String && v.value.stringValue.UTF8Characters;
    Require(copy.Set(v) == (text ? 1 : 0));
    if (!text) {
        Require(std::strcmp(copy.Str(), "earlier") == 0);
        return;
    }
    const std::string engine = copy.Str();
    Require(ValidUtf8(engine.data(), engine.size()));
    const char* chars = reinterpret_cast<const char*>(data);
    Require(engine == CString(qvHostTextFromBrowser(chars, size)));
    if (ValidUtf8(chars, size))
        Require(engine == CString(std::string(chars, size)));
}

void CheckEngineText(const std::string& text)
{
    NPVariant page;
    qvNppVariantSetString(&page, text.c_str());
    Require(page.type == NPVariantType_String);
    const NPString& s = page.value.stringValue;
    if (g_memoryOut) {
        Require(!s.UTF8Characters && s.UTF8Length == 0);
        return;
    }
    Require(s.UTF8Characters && s.UTF8Characters[s.UTF8Length] == '\0');
    const std::string given(s.UTF8Characters, s.UTF8Length);
    Require(ValidUtf8(given.data(), given.size()));
    const std::string sent = CString(text);
    Require(given == qvOsUtf8Lenient(sent.data(), sent.size()));
    if (ValidUtf8(sent.data(), sent.size()))
        Require(given == sent);
    // Back from the page as an argument: the same text.
    CQVNppString back;
    Require(back.Set(page) == 1 && back.Str() == given);
    qvNpnMemFree(const_cast<NPUTF8*>(s.UTF8Characters));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 2 || uSize > 8192)
        return 0;
    static NPNetscapeFuncs browser = [] {
        NPNetscapeFuncs f{};
        f.size = sizeof f;
        f.memalloc = MemAlloc;
        f.memfree = MemFree;
        return f;
    }();
    qvNpnSetTable(&browser);
    const uint8_t selector = pData[0];
    const auto def = int32_t(int8_t(pData[1]));
    const uint8_t* data = pData + 2;
    const size_t size = uSize - 2;
    g_memoryOut = (selector & 0x10) != 0;

    NPVariant v{};
    v.type = NPVariantType(selector & 0x07);
    if (v.type == NPVariantType_String) {
        const bool none = (selector & 0x08) != 0;
        v.value.stringValue =
            NPString{none ? nullptr : reinterpret_cast<const NPUTF8*>(data), uint32_t(size)};
    } else if (v.type == NPVariantType_Object) {
        v.value.objectValue = nullptr;
    } else if (v.type == NPVariantType_Bool) {
        v.value.boolValue = size > 0 && (data[0] & 1);
    } else if (v.type == NPVariantType_Int32 || v.type == NPVariantType_Double) {
        uint8_t bytes[8] = {};
        std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
        if (v.type == NPVariantType_Double)
            std::memcpy(&v.value.doubleValue, bytes, sizeof(double));
        else
            std::memcpy(&v.value.intValue, bytes, sizeof(int32_t));
    } else if (v.type > NPVariantType_Object) {
        v.type = NPVariantType_Void;
    }
    CheckPageValue(v, data, size, def);
    CheckEngineText(std::string(reinterpret_cast<const char*>(data), size));
    qvNpnSetTable(nullptr);
    return 0;
}
