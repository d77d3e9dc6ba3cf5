// The plug-in's engine module: posts the engine's reports to its instance
// (CQVNppClass::PostMsg, message 0x0C00 with the unit index and the
// module's serial) and fires the page's callbacks when they are served.
// Threads: Post on engine threads; the rest on the browser's plug-in
// thread. Ownership: the instance owns it; it outlives every call the
// instance makes into it.
#pragma once
#include <cstdint>

#include "CQVModule.h"

class CQVNppClass;

class CQVNppModule : public CQVModule {
public:
    CQVNppModule(CQVNppClass* owner, uint32_t serial) : m_owner(owner), m_serial(serial) { }
    ~CQVNppModule() override = default;

    uint32_t Serial() const { return m_serial; }

    int Post(uint32_t unit, uint32_t hostFlag) override;
    int EventReply(const char* object, int32_t error, const char* data, const char* param) override;
    int EventExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                        const char* peer) override;

private:
    CQVNppClass* m_owner;
    uint32_t m_serial; // carried by its posts; never 0
};
