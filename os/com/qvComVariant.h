// VARIANT and DISPPARAMS, the values and argument lists of dispatch calls,
// with the model's clearing, copying and coercion, and DispGetParam, which
// reads one argument of a call as a given type.
//
// Ownership: a VARIANT owns what it holds (a BSTR, a reference on an
// interface) unless VT_BYREF is set; VariantClear frees it. DISPPARAMS
// belongs to the caller of Invoke; the callee only reads it.
// Threads: pure functions, safe on any thread (coercing a dispatch object
// calls it, on the calling thread).
#pragma once
#include <cstdint>

#include "qvComBase.h"
#include "qvComBstr.h"

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The variant types the layer knows.
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_ERROR = 10;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_UI8 = 21;
constexpr VARTYPE VT_INT = 22;
constexpr VARTYPE VT_UINT = 23;
constexpr VARTYPE VT_BYREF = 0x4000;

struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int64_t llVal;
        uint64_t ullVal;
        int32_t lVal;
        uint32_t ulVal;
        int32_t intVal;
        uint32_t uintVal;
        int16_t iVal;
        uint16_t uiVal;
        int8_t cVal;
        uint8_t bVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        // VT_BYREF forms: the value lives elsewhere and is not owned.
        void* byref;
        int32_t* plVal;
        BSTR* pbstrVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal; // VT_BYREF | VT_VARIANT
        struct {
            void* pvRecord;
            void* pRecInfo;
        } brecVal; // gives the union the model's size (two pointers)
    };
};
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*), "the model's VARIANT size");

struct DISPPARAMS {
    VARIANT* rgvarg;           // arguments, the last one first; named ones first of all
    DISPID* rgdispidNamedArgs; // the ids of the first cNamedArgs entries of rgvarg
    uint32_t cArgs;
    uint32_t cNamedArgs;
};

void VariantInit(VARIANT* v);
// Frees what v owns and leaves it VT_EMPTY. S_OK (E_INVALIDARG for null).
HRESULT VariantClear(VARIANT* v);
// dest (cleared first) becomes a copy of src: a new BSTR, one more reference
// on an interface. E_OUTOFMEMORY leaves dest empty.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Converts src to type vt into dest (cleared first; dest may be src).
// Targets: VT_I4, VT_R8, VT_BOOL, VT_BSTR, VT_DISPATCH, VT_UNKNOWN. Numbers
// round half to even, a number too large gives DISP_E_OVERFLOW, a text is
// read as a decimal number (blanks around it, a sign, a fraction, an
// exponent; one too small for a double reads as 0), a dispatch object by
// its value property; VT_NULL and anything that does not fit give
// DISP_E_TYPEMISMATCH. By-reference sources are read through.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt);

// Reads the argument at `position` (0: the first, left to right; or the id
// of a named argument such as DISPID_PROPERTYPUT) converted to vt into
// result. DISP_E_PARAMNOTFOUND when there is no such argument;
// DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW, with *argError set to the index
// of the argument in rgvarg, when it does not convert.
HRESULT DispGetParam(const DISPPARAMS* params, int32_t position, VARTYPE vt, VARIANT* result,
                     uint32_t* argError);
