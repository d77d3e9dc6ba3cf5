// Script values of the control container: how a call script writes a
// VARIANT and how the container prints one.
//
//   i:N      VT_I4           d:X     VT_R8          b:0|1   VT_BOOL
//   s:WORD   VT_BSTR (one word, no blanks)
//   "TEXT"   VT_BSTR with escapes \" \\ \n \t and \uXXXX (one UTF-16 unit,
//            so a lone surrogate can be written)
//   f:NAME   VT_DISPATCH, the script function NAME
//   null     VT_NULL         empty   VT_EMPTY
//   missing  VT_ERROR DISP_E_PARAMNOTFOUND (an omitted optional argument)
//
// Printing gives the same forms ("s:" followed by the whole text, UTF-8,
// a lone surrogate as U+FFFD; an object as f:NAME when it is a script
// function, else "object").
// Threads: pure functions of the calling thread.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "qvComVariant.h"

// Finds a script function's dispatch object by name (null: none).
using QVATXFindFunction = std::function<IDispatch*(const std::string& name)>;
// Names a dispatch object ("" when it is not a script function).
using QVATXNameObject = std::function<std::string(IDispatch* object)>;

// Parses the values of a text, left to right, into out (the caller clears
// them). False with *why set for a malformed value.
bool qvATXParseValues(const std::string& text, const QVATXFindFunction& find,
                      std::vector<VARIANT>& out, std::string* why);
std::string qvATXValueText(const VARIANT& value, const QVATXNameObject& name = nullptr);
// An HRESULT as "0x%08x".
std::string qvATXHresultText(HRESULT hr);
