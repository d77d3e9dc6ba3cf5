// A page's script function as the control sees it: a dispatch object whose
// default member (DISPID 0, called as a method) the control invokes. It
// records each call (the arguments as script values and whether it ran on
// the container's thread) and answers as programmed: a value, no value,
// a failure code, a script error (DISP_E_EXCEPTION with its description)
// or a C++ exception thrown through the caller (a crash inside the call).
//
// Ownership: reference counted; the creator holds the first reference.
// Threads: the container's thread (a call on another thread is recorded as
// such, which is what the tests look for).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvComVariant.h"
#include "qvOsLock.h"

struct QVATXCall {
    std::vector<std::string> args; // script values (CQVATXValue.h), left to right
    bool hostThread = false;
};

class CQVATXFunction final : public IDispatch {
public:
    enum class Mode {
        Value, // answers the value
        None,  // answers nothing (VT_EMPTY)
        Fail,  // Invoke answers the failure code
        Error, // a script error: DISP_E_EXCEPTION with EXCEPINFO filled
        Throw, // throws std::runtime_error out of Invoke
    };

    // A new function (one reference, the caller's).
    static CQVATXFunction* New(const std::string& name, std::thread::id hostThread);

    const std::string& Name() const { return m_name; }
    void AnswerValue(const VARIANT& value);
    void AnswerNone();
    void AnswerFail(HRESULT hr);
    void AnswerError();
    void AnswerThrow();
    std::string AnswerText() const;

    uint32_t Refs() const { return m_refs; }
    std::vector<QVATXCall> Calls();
    size_t CallCount();
    // Called after each call is recorded (printing), on the calling thread.
    std::function<void(const CQVATXFunction&, const QVATXCall&)> onCall;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetTypeInfoCount(uint32_t* count) override;
    HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, uint32_t count, LCID locale,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID iid, LCID locale, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, uint32_t* argError) override;

    // Names the function behind a dispatch object ("" for another object).
    static std::string NameOf(IDispatch* object);

private:
    CQVATXFunction(const std::string& name, std::thread::id hostThread);
    ~CQVATXFunction();

    const std::string m_name;
    const std::thread::id m_hostThread;
    uint32_t m_refs = 1;
    Mode m_mode = Mode::None;
    VARIANT m_value;
    HRESULT m_fail = E_FAIL;
    CQVMutex m_lock;
    std::vector<QVATXCall> m_calls QV_GUARDED_BY(m_lock);
};
