/*
 * Implements a dispatch object that plays a script function. Invoke turns the arguments into text,
 * records the call, runs onCall and only then gives the answer chosen earlier through an Answer
 * method. The recorded calls are guarded by m_lock; the answer's mode, value and code are not, so
 * answers are set on the container's thread.
 */
#include "CQVATXFunction.h"

#include <stdexcept>

#include "CQVATXValue.h"
#include "qvOsLock.h"

namespace {

// The container's own interface id: a script function answers it with
// itself, so the container can tell its functions from other objects.
constexpr GUID IID_QVATXFunction = {
    0x4F871EDB, 0x0803, 0x4DB1, {0xB6, 0x91, 0xFB, 0x0E, 0xA4, 0x41, 0x80, 0x41}};

} // namespace

CQVATXFunction* CQVATXFunction::New(const std::string& name, std::thread::id hostThread)
{
    return new CQVATXFunction(name, hostThread);
}

CQVATXFunction::CQVATXFunction(const std::string& name, std::thread::id hostThread)
    : m_name(name), m_hostThread(hostThread)
{
    // VariantCopy and VariantClear read the old type to free what it holds, so the value must be a
    // valid empty one before either runs.
    VariantInit(&m_value);
}

CQVATXFunction::~CQVATXFunction()
{
    VariantClear(&m_value);
}

std::string CQVATXFunction::NameOf(IDispatch* object)
{
    void* p = nullptr;
    if (!object || FAILED(object->QueryInterface(IID_QVATXFunction, &p)) || !p)
        return "";
    // QueryInterface stored an IDispatch pointer, and this cast from void* relies on IDispatch
    // being the only base, at the object's own address.
    auto* f = static_cast<CQVATXFunction*>(p);
    // The name is copied before Release, which may delete the object.
    const std::string name = f->m_name;
    f->Release();
    return name;
}

void CQVATXFunction::AnswerValue(const VARIANT& value)
{
    // VariantCopy frees the former value and makes its own copy; the caller still has to clear the
    // one it passed.
    VariantCopy(&m_value, &value);
    m_mode = Mode::Value;
}

void CQVATXFunction::AnswerNone()
{
    VariantClear(&m_value);
    m_mode = Mode::None;
}

void CQVATXFunction::AnswerFail(HRESULT hr)
{
    m_fail = hr;
    m_mode = Mode::Fail;
}

void CQVATXFunction::AnswerError()
{
    m_mode = Mode::Error;
}

void CQVATXFunction::AnswerThrow()
{
    m_mode = Mode::Throw;
}

std::string CQVATXFunction::AnswerText() const
{
    switch (m_mode) {
    case Mode::Value:
        return qvATXValueText(m_value, &CQVATXFunction::NameOf);
    case Mode::None:
        return "none";
    case Mode::Fail:
        return "fail " + qvATXHresultText(m_fail);
    case Mode::Error:
        return "error";
    case Mode::Throw:
        return "throw";
    }
    return "";
}

std::vector<QVATXCall> CQVATXFunction::Calls()
{
    CQVMutexGuard guard(m_lock);
    return m_calls;
}

size_t CQVATXFunction::CallCount()
{
    CQVMutexGuard guard(m_lock);
    return m_calls.size();
}

HRESULT CQVATXFunction::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_QVATXFunction)
        return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IDispatch*>(this);
    return S_OK;
}

uint32_t CQVATXFunction::AddRef()
{
    return ++m_refs;
}

uint32_t CQVATXFunction::Release()
{
    // The count is kept in a local because no member may be read after the delete.
    const uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

HRESULT CQVATXFunction::GetTypeInfoCount(uint32_t* count)
{
    if (count)
        *count = 0;
    return S_OK;
}

HRESULT CQVATXFunction::GetTypeInfo(uint32_t, LCID, ITypeInfo**)
{
    return E_NOTIMPL;
}

HRESULT CQVATXFunction::GetIDsOfNames(REFIID, LPOLESTR*, uint32_t, LCID, DISPID*)
{
    return DISP_E_UNKNOWNNAME;
}

HRESULT CQVATXFunction::Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO* exception, uint32_t*)
{
    // Only the method bit is tested: a call flagged as method and property get passes, a property
    // get alone is refused and not recorded.
    if (id != DISPID_VALUE || !(flags & DISPATCH_METHOD))
        return DISP_E_MEMBERNOTFOUND;
    QVATXCall call;
    call.hostThread = std::this_thread::get_id() == m_hostThread;
    if (params)
        for (uint32_t i = params->cArgs; i-- > params->cNamedArgs;)
            call.args.push_back(qvATXValueText(params->rgvarg[i], &CQVATXFunction::NameOf));
    {
        // The guard ends before onCall, so a handler that leads back to Calls or Invoke does not
        // meet a held lock. Recording first also means that a call that fails or throws is
        // counted.
        CQVMutexGuard guard(m_lock);
        m_calls.push_back(call);
    }
    if (onCall)
        onCall(*this, call);
    switch (m_mode) {
    case Mode::Value:
        return result ? VariantCopy(result, &m_value) : S_OK;
    case Mode::None:
        // The result is left untouched, so the caller sees an empty value only if it initialised
        // the variant itself.
        return S_OK;
    case Mode::Fail:
        return m_fail;
    case Mode::Error:
        if (exception) {
            *exception = EXCEPINFO{};
            // Both strings pass to the caller, who frees them as usual for EXCEPINFO.
            exception->bstrSource = qvBstrFromUtf8(m_name.c_str());
            exception->bstrDescription = qvBstrFromUtf8("a script error");
            exception->scode = E_FAIL;
        }
        return DISP_E_EXCEPTION;
    case Mode::Throw:
        throw std::runtime_error("script function " + m_name + " threw");
    }
    return S_OK;
}
