/*
 * Manages the contents of variants, converts them between types and fetches typed arguments of
 * dispatch calls. DispGetParam finds an argument and hands it to VariantChangeType, which follows
 * references with Deref and then converts through ChangePlain or, when an object is involved,
 * ChangeObject. Numbers mostly pass through a double. Results are built in a separate variant that
 * owns its text or object reference, and they replace the destination only on success.
 */
#include "qvComVariant.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The value a by-reference variant points at, as a plain variant (not
// owning); false for a null reference or a type the layer does not read.
bool Deref(const VARIANT* src, VARIANT* out)
{
    VariantInit(out);
    if (!(src->vt & VT_BYREF)) {
        *out = *src;
        return true;
    }
    if (!src->byref)
        return false;
    const VARTYPE vt = VARTYPE(src->vt & ~VT_BYREF);
    switch (vt) {
    case VT_VARIANT:
        // The inner variant may itself be a reference, so the walk goes on until a plain value is
        // reached.
        return Deref(src->pvarVal, out);
    case VT_I4:
    case VT_INT:
        out->lVal = *src->plVal;
        break;
    case VT_UI4:
    case VT_UINT:
        out->ulVal = *static_cast<uint32_t*>(src->byref);
        break;
    case VT_I2:
    case VT_BOOL:
        out->iVal = *static_cast<int16_t*>(src->byref);
        break;
    case VT_UI2:
        out->uiVal = *static_cast<uint16_t*>(src->byref);
        break;
    case VT_I1:
    case VT_UI1:
        out->bVal = *static_cast<uint8_t*>(src->byref);
        break;
    case VT_R4:
        out->fltVal = *static_cast<float*>(src->byref);
        break;
    case VT_R8:
        out->dblVal = *static_cast<double*>(src->byref);
        break;
    case VT_I8:
    case VT_UI8:
        out->llVal = *static_cast<int64_t*>(src->byref);
        break;
    case VT_BSTR:
        // Only the pointer is taken: the text still belongs to the referenced variable, and
        // clearing out would free it there. The same holds for the object pointer below.
        out->bstrVal = *src->pbstrVal;
        break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
        out->pdispVal = *src->ppdispVal;
        break;
    case VT_ERROR:
        out->scode = *static_cast<HRESULT*>(src->byref);
        break;
    default:
        return false;
    }
    out->vt = vt;
    return true;
}

locale_t CLocale()
{
    // Created once and kept for the life of the process. newlocale can fail and leave a null
    // handle, which the caller has to check.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

// Reads a decimal number: blanks, a sign, digits with an optional fraction
// and exponent, blanks; nothing else. At least one digit.
bool ParseNumber(const std::string& text, double* value)
{
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
        ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
        --e;
    size_t pos = b;
    if (pos < e && (text[pos] == '+' || text[pos] == '-'))
        ++pos;
    // Digits on both sides of the point are counted together, so ".5" and "5." pass while "."
    // alone does not.
    size_t digits = 0;
    while (pos < e && text[pos] >= '0' && text[pos] <= '9')
        ++pos, ++digits;
    if (pos < e && text[pos] == '.') {
        ++pos;
        while (pos < e && text[pos] >= '0' && text[pos] <= '9')
            ++pos, ++digits;
    }
    // Empty and all-blank texts end here too, which keeps the later reads of text[b] in range.
    if (digits == 0)
        return false;
    if (pos < e && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < e && (text[pos] == '+' || text[pos] == '-'))
            ++pos;
        size_t expDigits = 0;
        while (pos < e && text[pos] >= '0' && text[pos] <= '9')
            ++pos, ++expDigits;
        if (expDigits == 0)
            return false;
    }
    // Anything left over refuses the text, such as the "x10" of "0x10". The scan is needed because
    // from_chars would by itself accept words like "inf" and stop quietly at the first foreign
    // character.
    if (pos != e)
        return false;
    // from_chars takes no leading '+'.
    const char* first = text.data() + b + (text[b] == '+' ? 1 : 0);
    double v = 0;
    const auto r = std::from_chars(first, text.data() + e, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the largest double or below the smallest, which reads as
        // zero; strtod tells them apart (in the C locale: the container may
        // have chosen one with another decimal point).
        const locale_t c = CLocale();
        *value = c ? strtod_l(std::string(first, text.data() + e).c_str(), nullptr, c)
                   : (text[b] == '-' ? -HUGE_VAL : HUGE_VAL);
        return true;
    }
    if (r.ec != std::errc() || r.ptr != text.data() + e)
        return false;
    *value = v;
    return true;
}

// The value of a dispatch object (its DISPID_VALUE property).
HRESULT DispatchValue(IDispatch* object, VARIANT* value)
{
    VariantInit(value);
    if (!object)
        return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    const HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value,
                                      nullptr, nullptr);
    // An object as the value is refused instead of being asked for its own value, so a chain of
    // objects cannot lead to endless calls. The getter's own error code is replaced by the type
    // mismatch.
    if (FAILED(hr) || value->vt == VT_DISPATCH || value->vt == VT_UNKNOWN) {
        VariantClear(value);
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// A plain (non-reference, non-object) value as a double; the type-mismatch
// and overflow results as the model gives them.
HRESULT ToDouble(const VARIANT& v, double* out)
{
    switch (v.vt) {
    case VT_EMPTY:
        *out = 0;
        return S_OK;
    case VT_I1:
        *out = v.cVal;
        return S_OK;
    case VT_UI1:
        *out = v.bVal;
        return S_OK;
    case VT_I2:
    // A true boolean is stored as -1 and therefore converts to the number -1, not 1.
    case VT_BOOL:
        *out = v.iVal;
        return S_OK;
    case VT_UI2:
        *out = v.uiVal;
        return S_OK;
    case VT_I4:
    case VT_INT:
        *out = v.lVal;
        return S_OK;
    case VT_UI4:
    case VT_UINT:
        *out = v.ulVal;
        return S_OK;
    case VT_I8:
        *out = double(v.llVal);
        return S_OK;
    case VT_UI8:
        *out = double(v.ullVal);
        return S_OK;
    case VT_R4:
        *out = v.fltVal;
        return std::isnan(*out) ? DISP_E_OVERFLOW : S_OK;
    case VT_R8:
        *out = v.dblVal;
        return std::isnan(*out) ? DISP_E_OVERFLOW : S_OK;
    case VT_BSTR: {
        double d = 0;
        if (!ParseNumber(qvBstrToUtf8(v.bstrVal), &d))
            return DISP_E_TYPEMISMATCH;
        *out = d;
        // "1e400" is a well-formed number that reads as infinity, so it is an overflow and not a
        // type mismatch.
        return std::isinf(d) ? DISP_E_OVERFLOW : S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToI4(const VARIANT& v, int32_t* out)
{
    // 64-bit integers are range-checked as integers, without a detour through double. An unsigned
    // value that fits is at most INT32_MAX, so reading it as llVal gives the same number.
    if (v.vt == VT_I8 || v.vt == VT_UI8) {
        const bool fits = v.vt == VT_I8 ? (v.llVal >= INT32_MIN && v.llVal <= INT32_MAX)
                                        : v.ullVal <= uint64_t(INT32_MAX);
        if (!fits)
            return DISP_E_OVERFLOW;
        *out = int32_t(v.llVal);
        return S_OK;
    }
    double d = 0;
    const HRESULT hr = ToDouble(v, &d);
    if (FAILED(hr))
        return hr;
    // Half-way values go to the even neighbour.
    const double r = std::nearbyint(d);
    // The range is tested after rounding and before the cast, which is undefined for values that
    // do not fit. 2147483647.4 rounds down and passes; 2147483647.5 goes to 2147483648 and
    // overflows. Infinity fails the test as well.
    if (!(r >= -2147483648.0 && r <= 2147483647.0))
        return DISP_E_OVERFLOW;
    *out = int32_t(r);
    return S_OK;
}

// The decimal text of a plain value; false when it has none.
bool ToText(const VARIANT& v, std::string* out)
{
    char buf[64];
    switch (v.vt) {
    case VT_EMPTY:
        out->clear();
        return true;
    case VT_BSTR:
        *out = qvBstrToUtf8(v.bstrVal);
        return true;
    case VT_R4:
        // Seven digits are what a float can carry: 0.1f prints as 0.1, where more digits would
        // show the error of its binary form.
        std::snprintf(buf, sizeof buf, "%.7G", double(v.fltVal));
        break;
    case VT_R8:
        std::snprintf(buf, sizeof buf, "%.15G", v.dblVal);
        break;
    // 64-bit integers are printed directly, because a double is exact only up to 2^53:
    // 9007199254740993 would come out ending in 2.
    case VT_I8:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.llVal));
        break;
    case VT_UI8:
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.ullVal));
        break;
    default: {
        double d = 0;
        if (FAILED(ToDouble(v, &d)))
            return false;
        // Only integers of up to 32 bits get this far, so the double is exact and the text has at
        // most ten digits and a sign.
        std::snprintf(buf, sizeof buf, "%.0f", d);
        break;
    }
    }
    *out = buf;
    return true;
}

// Converts a plain value (not by reference) into dest, which is empty.
HRESULT ChangePlain(VARIANT* dest, const VARIANT& v, VARTYPE vt)
{
    switch (vt) {
    case VT_I4: {
        int32_t n = 0;
        const HRESULT hr = ToI4(v, &n);
        if (FAILED(hr))
            return hr;
        // The type is set only once the value is known; after a failure dest is still empty and
        // clearing it releases nothing.
        dest->vt = VT_I4;
        dest->lVal = n;
        return S_OK;
    }
    case VT_R8:
    case VT_BOOL: {
        double d = 0;
        const HRESULT hr = ToDouble(v, &d);
        if (FAILED(hr))
            return hr;
        dest->vt = vt;
        if (vt == VT_R8)
            dest->dblVal = d;
        else
            dest->boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    case VT_BSTR: {
        std::string text;
        if (!ToText(v, &text))
            return DISP_E_TYPEMISMATCH;
        // Text to text copies the units themselves: going through UTF-8 would turn lone surrogates
        // into U+FFFD, and c_str() would end at an embedded NUL.
        if (v.vt == VT_BSTR) {
            dest->bstrVal = SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal));
            // With a null source, a null result still stands for the empty text and is no error.
            if (!dest->bstrVal && v.bstrVal)
                return E_OUTOFMEMORY;
        } else {
            dest->bstrVal = qvBstrFromUtf8(text.c_str());
            if (!dest->bstrVal)
                return E_OUTOFMEMORY;
        }
        dest->vt = VT_BSTR;
        return S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Converts an object (dispatch or unknown) into dest.
HRESULT ChangeObject(VARIANT* dest, const VARIANT& v, VARTYPE vt)
{
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        if (v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN)
            return DISP_E_TYPEMISMATCH;
        // IDispatch derives from IUnknown alone, so the same pointer serves for both types. The
        // copy needs a reference of its own, since v only borrows the object.
        if (v.vt == vt || (vt == VT_UNKNOWN && v.vt == VT_DISPATCH)) {
            dest->vt = vt;
            dest->punkVal = v.punkVal;
            if (v.punkVal)
                v.punkVal->AddRef();
            return S_OK;
        }
        // An unknown object made a dispatch object: ask it.
        dest->vt = VT_DISPATCH;
        dest->pdispVal = nullptr;
        // A null unknown object converts successfully into a null dispatch object.
        if (!v.punkVal)
            return S_OK;
        void* p = nullptr;
        if (FAILED(v.punkVal->QueryInterface(IID_IDispatch, &p)) || !p) {
            dest->vt = VT_EMPTY;
            return DISP_E_TYPEMISMATCH;
        }
        // QueryInterface has already counted a reference for the returned pointer; dest takes that
        // one over, so there is no AddRef.
        dest->pdispVal = static_cast<IDispatch*>(p);
        return S_OK;
    }
    // Only a dispatch object has a default property to read; a bare IUnknown offers no value.
    if (v.vt != VT_DISPATCH)
        return DISP_E_TYPEMISMATCH;
    VARIANT value;
    HRESULT hr = DispatchValue(v.pdispVal, &value);
    if (FAILED(hr))
        return hr;
    hr = ChangePlain(dest, value, vt);
    // ChangePlain copies any text, so dest does not depend on the property value released here.
    VariantClear(&value);
    return hr;
}

} // namespace

void VariantInit(VARIANT* v)
{
    // Zeroed memory is an empty variant. Nothing is released, so a variant that owns something
    // must go through VariantClear instead.
    if (v)
        std::memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v)
{
    if (!v)
        return E_INVALIDARG;
    // A by-reference variant does not own its target and is only emptied.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt == VT_BSTR)
            SysFreeString(v->bstrVal);
        else if ((v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) && v->punkVal)
            v->punkVal->Release();
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src)
{
    if (!dest || !src)
        return E_INVALIDARG;
    if (dest == src)
        return S_OK;
    // The old contents go first, so running out of memory below leaves dest empty rather than
    // unchanged.
    VariantClear(dest);
    // The bitwise copy still shares src's text or object; the branches below give it a text or a
    // reference of its own. A by-reference variant stays a reference to the same variable.
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt == VT_BSTR && src->bstrVal) {
            copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
            src->punkVal->AddRef();
        }
    }
    *dest = copy;
    return S_OK;
}

// The flags argument is ignored. On failure dest keeps its old value, because it is not touched
// until the conversion has succeeded.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t, VARTYPE vt)
{
    if (!dest || !src)
        return E_INVALIDARG;
    VARIANT v;
    // v borrows from src or from what src points at, so it must never be cleared here.
    if (!Deref(src, &v))
        return DISP_E_TYPEMISMATCH;
    // The result is built apart, so dest may be src.
    VARIANT out;
    VariantInit(&out);
    HRESULT hr;
    if (v.vt == VT_NULL || v.vt == VT_ERROR)
        hr = DISP_E_TYPEMISMATCH;
    else if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN || vt == VT_DISPATCH || vt == VT_UNKNOWN)
        hr = ChangeObject(&out, v, vt);
    else
        hr = ChangePlain(&out, v, vt);
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    // This comes after the conversion because, when dest is src, v's text or object is the one
    // released here.
    VariantClear(dest);
    *dest = out;
    return S_OK;
}

HRESULT DispGetParam(const DISPPARAMS* params, int32_t position, VARTYPE vt, VARIANT* result,
                     uint32_t* argError)
{
    if (!params || !result || params->cNamedArgs > params->cArgs ||
        (params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;
    // The previous contents of result are overwritten, not released, so the caller must not pass a
    // variant that still owns something.
    VariantInit(result);
    // A named argument with that id first, else the positional one (stored
    // after the named ones, the last argument first).
    uint32_t index = params->cArgs;
    for (uint32_t i = 0; i < params->cNamedArgs; ++i)
        if (params->rgdispidNamedArgs[i] == position) {
            // Named arguments occupy the front of rgvarg in the order of their ids, so the index
            // into one array serves for the other.
            index = i;
            break;
        }
    if (index == params->cArgs) {
        const uint32_t positional = params->cArgs - params->cNamedArgs;
        // Negative ids such as DISPID_PROPERTYPUT can match only as named arguments, never by
        // position.
        if (position < 0 || uint32_t(position) >= positional)
            return DISP_E_PARAMNOTFOUND;
        // With three arguments, one of them named, position 0 is rgvarg[2] and position 1 is
        // rgvarg[1]; position 2 was refused above.
        index = params->cArgs - 1 - uint32_t(position);
    }
    const HRESULT hr = VariantChangeType(result, &params->rgvarg[index], 0, vt);
    // The caller gets the index in rgvarg, not the requested position, and only for errors that
    // the argument's value caused.
    if (FAILED(hr) && argError && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW))
        *argError = index;
    return hr;
}
