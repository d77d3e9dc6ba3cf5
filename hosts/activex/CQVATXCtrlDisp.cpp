// The control's dispatch interface: its own name lookup over the 32 names
// and its own dispatcher. Arguments are read by position with DispGetParam
// (the component model's coercions: a number given for a text arrives as its
// decimal text, a numeric text for an integer as its value); the first that
// fails ends the call with DispGetParam's result and nothing is done. Texts
// cross as UTF-16 BSTRs and reach the engine as UTF-8 as the page core
// converts them for both hosts (qvHostText.h). The members are the page core's
// (QVPageVocabulary.h), found by the type library's names.
#include "CQVATXCtrl.h"
#include "qvATXTypeLib.h"
#include "qvHostText.h"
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
    // AboutBox is not served: the control's menu shows the about box.
    const QVATXMember* member = id == DISPID_ABOUTBOX ? nullptr : qvATXMember(id);
    if (!member)
        return E_NOTIMPL;
    CQVATXCtrl& c = m_ctrl;
    VARIANT out;
    VariantInit(&out);
    HRESULT hr = S_OK;
    if (member->kind == QVATXKind::TextProperty) {
        CQVStrBuf* text = c.m_page.Text(qvPageProperty(member->name)->prop);
        if (flags & DISPATCH_PROPERTYGET) {
            hr = TextResult(&out, text->Str());
        } else if (flags & DISPATCH_PROPERTYPUT) {
            VARIANT value;
            hr = DispGetParam(params, DISPID_PROPERTYPUT, VT_BSTR, &value, argError);
            if (FAILED(hr))
                return hr;
            if (!text->Assign(
                    qvHostTextFromUnits(value.bstrVal, SysStringLen(value.bstrVal)).c_str()))
                hr = E_OUTOFMEMORY;
            VariantClear(&value);
            c.m_modified = true;
        } else {
            return E_NOTIMPL;
        }
    } else if (member->kind == QVATXKind::CallbackProperty) {
        const bool extRequest = qvPageProperty(member->name)->prop == QVPageProp::OnExtRequest;
        IDispatch*& slot = extRequest ? c.m_onExtRequest : c.m_onReply;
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
    const QVATXMember* member = qvATXMember(id);
    const QVPageMethod* method = member ? qvPageMethod(member->name) : nullptr;
    if (!method)
        return E_NOTIMPL;
    // The arguments as the engine takes them: the texts and the integers,
    // each in their order.
    std::string t[kQVPageMaxTexts];
    const char* texts[kQVPageMaxTexts] = {"", "", "", "", ""};
    int32_t ints[kQVPageMaxInts] = {0, 0};
    size_t nText = 0, nInt = 0;
    for (uint32_t i = 0; i < member->count; ++i) {
        if (member->params[i] == QVATXType::Int) {
            if (nInt < kQVPageMaxInts)
                ints[nInt++] = args[i].lVal;
        } else if (nText < kQVPageMaxTexts) {
            t[nText] = qvHostTextFromUnits(args[i].bstrVal, SysStringLen(args[i].bstrVal));
            texts[nText] = t[nText].c_str();
            ++nText;
        }
    }
    QVPageAnswer answer;
    m_page.Call(*method, texts, ints, &answer);
    if (answer.kind == QVPageResult::Int)
        return IntResult(out, answer.value);
    if (answer.kind == QVPageResult::Text)
        return TextResult(out, answer.text.c_str());
    return S_OK;
}
