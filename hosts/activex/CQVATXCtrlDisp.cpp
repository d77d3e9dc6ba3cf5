// The control's dispatch interface: its own name lookup over the 32 names
// and its own dispatcher. Arguments are read by position with DispGetParam
// (the component model's coercions: a number given for a text arrives as its
// decimal text, a numeric text for an integer as its value); the first that
// fails ends the call with DispGetParam's result and nothing is done. Texts
// cross as UTF-16 BSTRs and reach the engine as UTF-8 (lone surrogates as
// U+FFFD).
#include "CQVATXCtrl.h"
#include "CQVATXModule.h"
#include "IQVClass.h"
#include "qvATXTypeLib.h"
#include "qvOsDebug.h"

namespace {

VARTYPE VarType(QVATXType type)
{
    return type == QVATXType::Int ? VT_I4 : VT_BSTR;
}

HRESULT TextResult(VARIANT* out, const char* text)
{
    out->bstrVal = qvBstrFromUtf8(text ? text : "");
    if (!out->bstrVal)
        return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return S_OK;
}

HRESULT IntResult(VARIANT* out, int32_t value)
{
    out->vt = VT_I4;
    out->lVal = value;
    return S_OK;
}

} // namespace

HRESULT CQVATXCtrl::XDisp::GetTypeInfoCount(uint32_t* count)
{
    if (count)
        *count = 0;
    return E_NOTIMPL;
}

HRESULT CQVATXCtrl::XDisp::GetTypeInfo(uint32_t index, LCID, ITypeInfo** info)
{
    // The number the control has always given for an index other than 0
    // (a missing type-information element).
    if (index != 0)
        return TYPE_E_ELEMENTNOTFOUND;
    if (!info)
        return E_POINTER;
    *info = nullptr;
    return E_NOTIMPL;
}

HRESULT CQVATXCtrl::XDisp::GetIDsOfNames(REFIID iid, LPOLESTR* names, uint32_t count, LCID,
                                         DISPID* ids)
{
    if (iid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids || count == 0)
        return E_INVALIDARG;
    // Only the first name is looked up (further names are named arguments).
    const DISPID id = qvATXLookup(names[0]);
    if (id == DISPID_UNKNOWN) {
        qvOsDebugWrite("Invalid rgdispid\r\n");
        return E_NOTIMPL;
    }
    ids[0] = id;
    return S_OK;
}

HRESULT CQVATXCtrl::XDisp::Invoke(DISPID id, REFIID iid, LCID, uint16_t flags, DISPPARAMS* params,
                                  VARIANT* result, EXCEPINFO*, uint32_t* argError)
{
    if (iid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    if (result)
        VariantInit(result);
    const QVATXMember* member = id >= 1 && id <= 33 ? qvATXMember(id) : nullptr;
    if (!member)
        return E_NOTIMPL;
    CQVATXCtrl& c = m_ctrl;
    VARIANT out;
    VariantInit(&out);
    HRESULT hr = S_OK;
    if (member->kind == QVATXKind::TextProperty) {
        CQVStrBuf* text = id == 1 ? &c.m_class
            : id == 2             ? &c.m_local
            : id == 3             ? &c.m_server
            : id == 6             ? &c.m_control
            : id == 7             ? &c.m_node
                                  : &c.m_relay;
        if (flags & DISPATCH_PROPERTYGET) {
            hr = TextResult(&out, text->Str());
        } else if (flags & DISPATCH_PROPERTYPUT) {
            VARIANT value;
            hr = DispGetParam(params, DISPID_PROPERTYPUT, VT_BSTR, &value, argError);
            if (FAILED(hr))
                return hr;
            if (!text->Assign(qvBstrToUtf8(value.bstrVal).c_str()))
                hr = E_OUTOFMEMORY;
            VariantClear(&value);
            c.m_modified = true;
        } else {
            return E_NOTIMPL;
        }
    } else if (member->kind == QVATXKind::CallbackProperty) {
        IDispatch*& slot = id == 4 ? c.m_onExtRequest : c.m_onReply;
        if (flags & DISPATCH_PROPERTYGET) {
            out.vt = VT_DISPATCH;
            out.pdispVal = slot;
            if (slot)
                slot->AddRef();
        } else if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            VARIANT value;
            hr = DispGetParam(params, DISPID_PROPERTYPUT, VT_DISPATCH, &value, argError);
            if (FAILED(hr))
                return hr;
            // The reference reading made is the one the control keeps.
            IDispatch* old = slot;
            slot = value.pdispVal;
            if (old)
                old->Release();
        } else {
            return E_NOTIMPL;
        }
    } else {
        // Methods: the flags are not looked at.
        VARIANT args[6];
        uint32_t read = 0;
        for (; read < member->count; ++read) {
            hr = DispGetParam(params, int32_t(read), VarType(member->params[read]), &args[read],
                              argError);
            if (FAILED(hr))
                break;
        }
        if (SUCCEEDED(hr))
            hr = c.RunMethod(id, args, &out);
        for (uint32_t i = 0; i < read; ++i)
            VariantClear(&args[i]);
    }
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    if (result)
        *result = out;
    else
        VariantClear(&out);
    return S_OK;
}

HRESULT CQVATXCtrl::RunMethod(DISPID id, VARIANT* args, VARIANT* out)
{
    // The arguments as the engine takes them.
    std::string t[6];
    int32_t n[6] = {};
    const QVATXMember* member = qvATXMember(id);
    for (uint32_t i = 0; i < member->count; ++i) {
        if (member->params[i] == QVATXType::Int)
            n[i] = args[i].lVal;
        else
            t[i] = qvBstrToUtf8(args[i].bstrVal);
    }
    const char* a0 = t[0].c_str();
    const char* a1 = t[1].c_str();
    const char* a2 = t[2].c_str();
    CQVATXModule* module = m_module;
    switch (id) {
    case 8:
        return TextResult(out, m_oml.omlEncode(a0));
    case 9:
        return TextResult(out, m_oml.omlDecode(a0));
    case 10:
        return TextResult(out, m_oml.omlSetName(a0, a1, a2));
    case 11:
        return TextResult(out, m_oml.omlSetClass(a0, a1, a2));
    case 12:
        return TextResult(out, m_oml.omlSetContent(a0, a1, a2));
    case 13:
        return TextResult(out, m_oml.omlNewEle(a0, a1, a2));
    case 14:
        return TextResult(out, m_oml.omlGetEle(a0, a1, uint32_t(n[2]), uint32_t(n[3])));
    case 15:
        return TextResult(out, m_oml.omlDeleteEle(a0, a1, uint32_t(n[2]), uint32_t(n[3])));
    case 16:
        return TextResult(out, m_oml.omlGetName(a0, a1));
    case 17:
        return TextResult(out, m_oml.omlGetClass(a0, a1));
    case 18:
        return TextResult(out, m_oml.omlGetContent(a0, a1));
    case 33:
        return TextResult(
            out,
            m_oml.omlInsertEle(a0, a1, uint32_t(n[2]), t[3].c_str(), t[4].c_str(), t[5].c_str()));
    case 19:
        return TextResult(out, GetWndRect().c_str());
    case 20:
        if (module)
            module->ObjectDelete(a0);
        return S_OK;
    case 21:
        return TextResult(out, module ? module->ObjectGetClass(a0).Str() : "");
    case 22:
        return IntResult(out, module ? module->ObjectSetGroup(a0, a1) : 0);
    case 23:
        return TextResult(out, module ? module->ObjectGetGroup(a0).Str() : "");
    case 24:
        return IntResult(out, module ? module->ObjectSync(a0, a1, uint32_t(n[2])) : 0);
    case 25:
        // 0 means the request was taken: without an engine the node is not
        // running.
        return IntResult(out,
                         module ? module->ObjectRequest(a0, uint32_t(n[1]), a2, t[3].c_str())
                                : QV_ERR_SYSTEM);
    case 26:
        return IntResult(out, module ? module->ObjectExtReply(a0, n[1], a2, uint32_t(n[3])) : 0);
    case 27:
        return IntResult(out, module ? module->ObjectAdd(a0, a1, a2, uint32_t(n[3])) : 0);
    case 28:
        return IntResult(out, Start(uint32_t(n[0])));
    case 29:
        return TextResult(out, UtilCmd(a0, a1).c_str());
    case 30:
        return TextResult(out, module ? module->ObjectEnum(a0, a1).Str() : "");
    case 32:
        return IntResult(out, PumpMessage(uint32_t(n[0])));
    default:
        return E_NOTIMPL;
    }
}
