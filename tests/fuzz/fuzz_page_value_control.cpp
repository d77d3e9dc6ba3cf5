// The values a page hands the browser control and the texts it gets back,
// through the conversions the control makes: an argument read with
// DispGetParam as an integer and as a text (VT_I4, VT_BSTR), the text made
// UTF-8 for the engine (qvBstrToUtf8, the strict form for the host name),
// the engine's texts made BSTRs for the page (qvBstrFromUtf8), the page
// callback's text answer read as a number (qvOptionNumber), and the cuts of
// an engine text to the hosts' buffers (qvHostUtf8Cut, qvHostCutToUnits).
//
// Checks: an integer argument is the value a decimal reading gives
// (rounded half to even, DISP_E_OVERFLOW beyond the 32-bit range, a text
// that is no decimal number refused); a text argument reaches the engine as
// valid UTF-8 and, made a BSTR again, gives the page's units back with
// each lone surrogate as U+FFFD; an engine text reaches the page as
// well-formed UTF-16 holding the text (cleaned as qvOsUtf8Lenient cleans
// it); the answer's number is the one strtoll reads, kept in the int range;
// a cut is the longest prefix of whole characters that fits.
//
// Input: byte 0 the page's value: bits 0-3 its type (kTypes), bit 0x10 by
// reference, bit 0x20 by reference to a variant, bit 0x40 a text given as
// UTF-8 (else as UTF-16LE units); byte 1 the size of the cuts; the rest
// the value's bytes (a number's first bytes, little-endian) and the
// engine's text.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CQVModule.h"
#include "qvComVariant.h"
#include "qvHostControl.h"
#include "qvOsUtf.h"

namespace {

constexpr VARTYPE kTypes[16] = {VT_EMPTY, VT_NULL, VT_I2,  VT_I4,   VT_R4,  VT_R8,
                                VT_BSTR,  VT_BOOL, VT_I1,  VT_UI1,  VT_UI2, VT_UI4,
                                VT_I8,    VT_UI8,  VT_INT, VT_ERROR};

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool ValidUtf8(const std::string& text)
{
    std::u16string units;
    return qvOsUtf8ToUtf16(text.data(), text.size(), units);
}

bool IsSurrogate(char16_t u)
{
    return u >= 0xD800 && u <= 0xDFFF;
}

// The units with every surrogate that is not half of a pair as U+FFFD.
std::u16string LoneSurrogatesReplaced(const std::u16string& in)
{
    std::u16string out;
    for (size_t i = 0; i < in.size(); ++i) {
        const char16_t u = in[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            out += u;
            out += in[++i];
        } else {
            out += IsSurrogate(u) ? char16_t(0xFFFD) : u;
        }
    }
    return out;
}

std::u16string Units(BSTR text)
{
    return text ? std::u16string(text, SysStringLen(text)) : std::u16string();
}

// The page's value and the storage a by-reference value points at.
struct PageValue {
    VARIANT plain;   // the value itself (owns its BSTR)
    VARIANT wrapped; // by reference to plain or to its payload
    const VARIANT* given = nullptr;
};

void Fill(PageValue* value, uint8_t selector, const uint8_t* data, size_t size)
{
    VARIANT& v = value->plain;
    VariantInit(&v);
    v.vt = kTypes[selector & 0x0F];
    if (v.vt == VT_BSTR) {
        if (selector & 0x40) {
            v.bstrVal = qvBstrFromUtf8(reinterpret_cast<const char*>(data), size);
        } else {
            std::u16string units(size / 2, u'\0');
            for (size_t i = 0; i < units.size(); ++i)
                units[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
            v.bstrVal = SysAllocStringLen(units.data(), uint32_t(units.size()));
        }
    } else {
        uint8_t bytes[8] = {};
        std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
        std::memcpy(&v.llVal, bytes, sizeof bytes); // little-endian: the narrow members too
    }
    VariantInit(&value->wrapped);
    value->given = &v;
    if (selector & 0x20) {
        value->wrapped.vt = VT_BYREF | VT_VARIANT;
        value->wrapped.pvarVal = &v;
        value->given = &value->wrapped;
    } else if ((selector & 0x10) && v.vt != VT_EMPTY && v.vt != VT_NULL) {
        value->wrapped.vt = VT_BYREF | v.vt;
        value->wrapped.byref =
            v.vt == VT_BSTR ? static_cast<void*>(&v.bstrVal) : static_cast<void*>(&v.llVal);
        value->given = &value->wrapped;
    }
}

// What an integer argument must read as, from the plain value: the result
// and the integer.
HRESULT ExpectedInt(const VARIANT& v, int32_t* out)
{
    auto rounded = [out](double d) {
        if (std::isnan(d))
            return DISP_E_OVERFLOW;
        const double r = std::nearbyint(d);
        if (!(r >= -2147483648.0 && r <= 2147483647.0))
            return DISP_E_OVERFLOW;
        *out = int32_t(r);
        return S_OK;
    };
    switch (v.vt) {
    case VT_EMPTY:
        *out = 0;
        return S_OK;
    case VT_NULL:
    case VT_ERROR:
        return DISP_E_TYPEMISMATCH;
    case VT_I1:
        return rounded(v.cVal);
    case VT_UI1:
        return rounded(v.bVal);
    case VT_I2:
    case VT_BOOL:
        return rounded(v.iVal);
    case VT_UI2:
        return rounded(v.uiVal);
    case VT_I4:
    case VT_INT:
        return rounded(v.lVal);
    case VT_UI4:
        return rounded(v.ulVal);
    case VT_I8:
        return v.llVal >= INT32_MIN && v.llVal <= INT32_MAX ? rounded(double(v.llVal))
                                                            : DISP_E_OVERFLOW;
    case VT_UI8:
        return v.ullVal <= uint64_t(INT32_MAX) ? rounded(double(v.ullVal)) : DISP_E_OVERFLOW;
    case VT_R4:
        return rounded(v.fltVal);
    case VT_R8:
        return rounded(v.dblVal);
    case VT_BSTR: {
        // A decimal number with blanks around it, as strtod reads it.
        std::string text = qvBstrToUtf8(v.bstrVal);
        if (text.find_first_not_of("0123456789+-.eE \t") != std::string::npos)
            return DISP_E_TYPEMISMATCH;
        text.erase(0, text.find_first_not_of(" \t"));
        text.erase(text.find_last_not_of(" \t") + 1);
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size())
            return DISP_E_TYPEMISMATCH;
        return std::isinf(d) ? DISP_E_OVERFLOW : rounded(d);
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// The decimal text of an integer value; false for other types.
bool IntegerText(const VARIANT& v, std::string* out)
{
    switch (v.vt) {
    case VT_I1:
        *out = std::to_string(v.cVal);
        return true;
    case VT_UI1:
        *out = std::to_string(v.bVal);
        return true;
    case VT_I2:
    case VT_BOOL:
        *out = std::to_string(v.iVal);
        return true;
    case VT_UI2:
        *out = std::to_string(v.uiVal);
        return true;
    case VT_I4:
    case VT_INT:
        *out = std::to_string(v.lVal);
        return true;
    case VT_UI4:
        *out = std::to_string(v.ulVal);
        return true;
    case VT_I8:
        *out = std::to_string(v.llVal);
        return true;
    case VT_UI8:
        *out = std::to_string(v.ullVal);
        return true;
    default:
        return false;
    }
}

void CheckIntArgument(const PageValue& value)
{
    const DISPPARAMS params{const_cast<VARIANT*>(value.given), nullptr, 1, 0};
    VARIANT out;
    uint32_t argError = 7;
    const HRESULT hr = DispGetParam(&params, 0, VT_I4, &out, &argError);
    int32_t expected = 0;
    Require(hr == ExpectedInt(value.plain, &expected));
    if (SUCCEEDED(hr))
        Require(out.vt == VT_I4 && out.lVal == expected);
    else
        Require(out.vt == VT_EMPTY && argError == 0);
    VariantClear(&out);
}

void CheckTextArgument(const PageValue& value)
{
    const DISPPARAMS params{const_cast<VARIANT*>(value.given), nullptr, 1, 0};
    VARIANT out;
    uint32_t argError = 7;
    const HRESULT hr = DispGetParam(&params, 0, VT_BSTR, &out, &argError);
    if (FAILED(hr)) {
        Require(out.vt == VT_EMPTY && argError == 0);
        const VARTYPE vt = value.plain.vt;
        Require(vt == VT_NULL || vt == VT_ERROR);
        return;
    }
    Require(out.vt == VT_BSTR);
    const std::string engine = qvBstrToUtf8(out.bstrVal);
    Require(ValidUtf8(engine));
    std::string integer;
    if (value.plain.vt == VT_BSTR) {
        const std::u16string page = Units(value.plain.bstrVal);
        Require(Units(out.bstrVal) == page);
        // Back to the page: the same units, lone surrogates cleaned.
        BSTR back = qvBstrFromUtf8(engine.data(), engine.size());
        Require(back != nullptr);
        const std::u16string cleaned = LoneSurrogatesReplaced(page);
        Require(Units(back) == cleaned);
        SysFreeString(back);
        std::string strict;
        const bool exact = qvBstrToUtf8Strict(value.plain.bstrVal, strict);
        Require(exact == (cleaned == page) && (exact ? strict == engine : strict.empty()));
        // The page callback's answer given as this text.
        const long long read = std::strtoll(engine.c_str(), nullptr, 10);
        const int32_t clamped = read > INT32_MAX ? INT32_MAX
            : read < INT32_MIN                   ? INT32_MIN
                                                 : int32_t(read);
        Require(int32_t(qvOptionNumber(engine.c_str())) == clamped);
    } else if (IntegerText(value.plain, &integer)) {
        Require(engine == integer);
    } else if (value.plain.vt == VT_EMPTY) {
        Require(engine.empty());
    }
    VariantClear(&out);
}

// An engine text (any bytes, as a peer may send them) made the page's BSTR.
void CheckEngineText(const std::string& text)
{
    const std::string cleaned = qvOsUtf8Lenient(text.data(), text.size());
    BSTR page = qvBstrFromUtf8(text.data(), text.size());
    Require(page != nullptr);
    const std::u16string units = Units(page);
    std::string read;
    Require(qvOsUtf16ToUtf8(units.data(), units.size(), read) && read == cleaned);
    std::u16string strict;
    if (qvOsUtf8ToUtf16(text.data(), text.size(), strict))
        Require(read == text && units == strict);
    SysFreeString(page);
    // The results and events hand a C string: the text up to its first NUL.
    BSTR c = qvBstrFromUtf8(text.c_str());
    Require(c && qvBstrToUtf8(c) == cleaned.substr(0, cleaned.find('\0')));
    SysFreeString(c);
}

size_t CharBytes(uint8_t lead)
{
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

size_t Utf16Units(const std::string& text)
{
    std::u16string units;
    Require(qvOsUtf8ToUtf16(text.data(), text.size(), units));
    return units.size();
}

// The cuts of a valid text (no NUL) to `size`.
void CheckCuts(const std::string& text, uint8_t size)
{
    const uint32_t max = uint32_t(size) * 2;
    const uint32_t n = qvHostUtf8Cut(text.c_str(), max);
    Require(n <= text.size() && (n == text.size() || n <= max) && ValidUtf8(text.substr(0, n)));
    if (n < text.size())
        Require(n + CharBytes(uint8_t(text[n])) > max);

    const std::string cut = qvHostCutToUnits(text, size);
    Require(text.compare(0, cut.size(), cut) == 0 && ValidUtf8(cut));
    if (size == 0) {
        Require(cut.empty());
        return;
    }
    const size_t used = Utf16Units(cut);
    Require(used + 1 <= size);
    if (cut.size() < text.size())
        Require(used + Utf16Units(text.substr(cut.size(), CharBytes(uint8_t(text[cut.size()])))) +
                    1 >
                size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 2 || uSize > 8192)
        return 0;
    const uint8_t selector = pData[0];
    const uint8_t cutSize = pData[1];
    const uint8_t* data = pData + 2;
    const size_t size = uSize - 2;

    PageValue value;
    Fill(&value, selector, data, size);
    CheckIntArgument(value);
    CheckTextArgument(value);
    VariantClear(&value.plain);

    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckEngineText(text);
    const std::string cleaned = qvOsUtf8Lenient(text.c_str(), strlen(text.c_str()));
    CheckCuts(cleaned, cutSize);
    // Any bytes: a cut stays inside the text.
    Require(qvHostUtf8Cut(text.c_str(), cutSize) <= strlen(text.c_str()));
    Require(qvHostCutToUnits(text, cutSize).size() <= text.size());
    return 0;
}
