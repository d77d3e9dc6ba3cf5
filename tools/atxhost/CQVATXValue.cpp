/*
 * Turns the words of a script line into VARIANTs, and VARIANTs back into text with type prefixes
 * such as i:5. The parser appends to out as it goes and leaves there what it built when it fails,
 * so the caller has to clear out in both cases. Text without blanks can use s:, while the quoted
 * form also allows blanks and single UTF-16 units.
 */
#include "CQVATXValue.h"

#include <cstdio>
#include <cstdlib>

#include "QVHostLines.h"

namespace {

// A quoted text from text[*pos] (at the opening quote) into UTF-16 units.
bool Quoted(const std::string& text, size_t* pos, std::u16string* out, std::string* why)
{
    // Bytes are gathered because one character can span several of them and has to be converted as
    // a whole.
    std::string run; // UTF-8 bytes not yet converted
    auto flush = [&] {
        *out += qvUtf8ToUtf16Lenient(run.data(), run.size());
        run.clear();
    };
    for (size_t i = *pos + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            flush();
            *pos = i + 1;
            return true;
        }
        if (c != '\\') {
            run += c;
            continue;
        }
        // A backslash at the very end counts as a missing closing quote.
        if (++i >= text.size())
            break;
        const char e = text[i];
        if (e == 'u') {
            char* end = nullptr;
            const std::string hex = text.substr(i + 1, 4);
            const unsigned long unit = std::strtoul(hex.c_str(), &end, 16);
            // Near the end of the text hex comes out shorter than four, and *end is not zero when
            // strtoul met something other than a hex digit.
            if (hex.size() != 4 || !end || *end) {
                *why = "\\u needs four hex digits";
                return false;
            }
            // The gathered bytes go out first, so the unit lands after them in order.
            flush();
            *out += char16_t(unit);
            // Steps over the digits; the loop's own ++i then leaves the last one.
            i += 4;
        } else {
            run += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
    }
    *why = "a text without its closing quote";
    return false;
}

} // namespace

std::string qvATXHresultText(HRESULT hr)
{
    char text[16];
    // E_FAIL is negative as a signed number; the cast prints it as 0x80004005.
    std::snprintf(text, sizeof text, "0x%08x", unsigned(hr));
    return text;
}

bool qvATXParseValues(const std::string& text, const QVATXFindFunction& find,
                      std::vector<VARIANT>& out, std::string* why)
{
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        if (pos >= text.size())
            return true;
        VARIANT v;
        VariantInit(&v);
        if (text[pos] == '"') {
            std::u16string units;
            if (!Quoted(text, &pos, &units, why))
                return false;
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocStringLen(units.data(), uint32_t(units.size()));
            out.push_back(v);
            continue;
        }
        size_t end = text.find_first_of(" \t", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(pos, end - pos);
        pos = end;
        const std::string body = word.size() > 2 ? word.substr(2) : "";
        long long n = 0;
        // An i: word whose number does not parse matches no later case and ends as "not a value".
        if (word.rfind("i:", 0) == 0 && qvHostParseNumber(body, &n)) {
            v.vt = VT_I4;
            v.lVal = int32_t(n);
        } else if (word.rfind("d:", 0) == 0 && !body.empty()) {
            char* stop = nullptr;
            v.vt = VT_R8;
            v.dblVal = std::strtod(body.c_str(), &stop);
            // strtod has to use up the whole body, so d:1.5x is refused.
            if (!stop || *stop) {
                *why = "bad number " + word;
                return false;
            }
        } else if (word == "b:0" || word == "b:1") {
            v.vt = VT_BOOL;
            v.boolVal = word == "b:1" ? VARIANT_TRUE : VARIANT_FALSE;
        } else if (word.rfind("s:", 0) == 0) {
            v.vt = VT_BSTR;
            v.bstrVal = qvBstrFromUtf8(body.c_str());
        } else if (word.rfind("f:", 0) == 0) {
            IDispatch* f = find ? find(body) : nullptr;
            if (!f) {
                *why = "no function " + body;
                return false;
            }
            // The VARIANT owns this reference, and VariantClear gives it back.
            f->AddRef();
            v.vt = VT_DISPATCH;
            v.pdispVal = f;
        } else if (word == "null") {
            v.vt = VT_NULL;
        } else if (word == "empty") {
            v.vt = VT_EMPTY;
        } else if (word == "missing") {
            // The usual COM way to pass an optional argument that was left out.
            v.vt = VT_ERROR;
            v.scode = DISP_E_PARAMNOTFOUND;
        } else {
            *why = "not a value: " + word;
            return false;
        }
        out.push_back(v);
    }
}

std::string qvATXValueText(const VARIANT& v, const QVATXNameObject& name)
{
    char buf[64];
    switch (v.vt) {
    case VT_EMPTY:
        return "empty";
    case VT_NULL:
        return "null";
    case VT_I4:
        return "i:" + std::to_string(v.lVal);
    case VT_R8:
        // %g keeps six significant digits: 3.14159265 prints as d:3.14159.
        std::snprintf(buf, sizeof buf, "d:%g", v.dblVal);
        return buf;
    case VT_BOOL:
        return v.boolVal ? "b:1" : "b:0";
    case VT_BSTR:
        return "s:" + qvBstrToUtf8(v.bstrVal);
    case VT_ERROR:
        return "error:" + qvATXHresultText(v.scode);
    case VT_DISPATCH: {
        if (!v.pdispVal)
            return "f:";
        const std::string n = name ? name(v.pdispVal) : "";
        // An object without a known name prints as "object", a null pointer as "f:" above.
        return n.empty() ? "object" : "f:" + n;
    }
    default:
        // Other types show only their number, such as vt:19 for VT_UI4.
        return "vt:" + std::to_string(v.vt);
    }
}
