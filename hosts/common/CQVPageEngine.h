// The engine module of a page and its lifetime, named: a module is made by
// Start and runs (its posts carry its serial) until Stop; a module stopped
// while a call into the page is on the stack (a page that starts again or
// goes from inside its own callback) is cleaned at once, is retired, and
// is deleted only when the outermost call returns, so that its dispatch
// never runs on a freed object. A message of a module that is no longer
// the running one is dropped. The OML parser of the host commands lives
// from Start to Stop as well.
//
// Threads: the page's thread, except CQVPageModule::Post and Current (any
// engine thread).
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "CQVModule.h"
#include "IQVOMLParser.h"

class CQVPageCore;

// The page's engine module: posts its reports to the page's thread with its
// serial and hands them to the page's functions when they are served.
class CQVPageModule final : public CQVModule {
public:
    CQVPageModule(CQVPageCore& core, uint32_t serial) : m_core(core), m_serial(serial) { }
    ~CQVPageModule() override;

    uint32_t Serial() const { return m_serial; }

    int Post(uint32_t unit, uint32_t hostFlag) override;
    int EventReply(const char* object, int32_t error, const char* data, const char* param) override;
    int EventExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                        const char* peer) override;
    void AskDevices(const char* host) override;

    // Test seam: makes the node in place of the engine's own (null: the
    // engine's). Set while no page starts.
    static IQVNode* (*s_newNode)();

protected:
    IQVNode* NewNode() override;

private:
    CQVPageCore& m_core;
    const uint32_t m_serial; // never 0
};

class CQVPageEngine {
public:
    // The option texts a module takes, in the order it takes them.
    struct Texts {
        const char* relay;
        const char* cls;
        const char* local;
        const char* server;
        const char* node;
    };

    explicit CQVPageEngine(CQVPageCore& core) : m_core(core) { }
    ~CQVPageEngine();
    CQVPageEngine(const CQVPageEngine&) = delete;
    CQVPageEngine& operator=(const CQVPageEngine&) = delete;

    // The parser of the host commands: 1, or 0 when it cannot be made.
    int MakeParser();
    IQVOMLParser* Parser() const { return m_parser; }
    // Makes and starts a module whose capture devices take the permission
    // of pageHost: 1, or 0 (the reason in *why; the module stays until
    // Stop).
    int Start(const Texts& texts, uintptr_t context, const char* client, const char* pageHost,
              const char** why);
    // Stops the running module (retired while a call runs) and frees the
    // parser.
    void Stop();

    CQVModule* Module() const { return m_module; }
    // The running module's serial, 0 when none (any thread).
    uint32_t Current() const { return m_current.load(); }
    // A report of a module served on the page's thread: only the running
    // module's.
    void Dispatch(uint32_t unit, uint32_t serial);

    // A call that may reach the page (a callback, a window message, a
    // plug-in thread call); the retired modules go when the outermost one
    // returns.
    void Enter() { ++m_depth; }
    void Leave();
    uint32_t Depth() const { return m_depth; }

private:
    void DeleteRetired();

    CQVPageCore& m_core;
    CQVPageModule* m_module = nullptr;
    std::atomic<uint32_t> m_current{0};
    std::vector<CQVPageModule*> m_retired;
    uint32_t m_depth = 0;
    IQVOMLParser* m_parser = nullptr;
};
