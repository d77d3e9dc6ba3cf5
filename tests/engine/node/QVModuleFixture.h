// The engine module on a fake node: a module subclass whose node, class and
// extension factories a test can replace, whose Post records unit indexes
// (the test serves them with OnMessage) and whose host callbacks record what
// they were given. Log lines are recorded with their levels
// (QVNodeLogRecorder).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CQVModule.h"
#include "QVFakeNode.h"
#include "QVNodeLogRecorder.h"
#include "QVRecordingClass.h"

class QVTestModule : public CQVModule {
public:
    QVFakeNode* node = nullptr;                  // what NewNode gives
    std::function<IQVClass*(uint32_t)> newClass; // empty: the real factory
    std::function<IQVExt*(uint32_t)> newExt;     // empty: the real factory
    int postResult = 1;
    int extAnswer = -1;
    bool recordEvents = false; // the module's own events of its records to the host
    QVCallLog* log = nullptr;

    ~QVTestModule() override { Clean(); }

    std::vector<uint32_t> TakePosted()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::exchange(m_posted, {});
    }
    // Serves every unit posted so far, oldest first.
    void ServeAll()
    {
        for (uint32_t unit : TakePosted())
            OnMessage(unit);
    }

    int Post(uint32_t unit, uint32_t hostFlag) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (log)
            log->Add("Host.Post(" + std::to_string(unit) + "," + std::to_string(hostFlag) + ")");
        if (postResult)
            m_posted.push_back(unit);
        return postResult;
    }
    int EventReply(const char* object, int32_t error, const char* data, const char* param) override
    {
        if (log)
            log->Add(std::string("Host.EventReply(") + object + "," + std::to_string(error) + "," +
                     data + "," + param + ")");
        return 0;
    }
    int EventExtRequest(const char* object, uint32_t method, const char* data, uint32_t handle,
                        const char* peer) override
    {
        if (log)
            log->Add(std::string("Host.EventExtRequest(") + object + "," + std::to_string(method) +
                     "," + data + "," + std::to_string(handle) + "," + peer + ")");
        return extAnswer;
    }

protected:
    IQVNode* NewNode() override { return node; }
    IQVClass* NewClass(uint32_t index) override
    {
        return newClass ? newClass(index) : CQVModule::NewClass(index);
    }
    IQVExt* NewExt(uint32_t number) override
    {
        return newExt ? newExt(number) : CQVModule::NewExt(number);
    }
    void OnRecordEvent(uint32_t id, uint32_t sub, uint32_t type, uint32_t value) override
    {
        if (recordEvents) {
            CQVModule::OnRecordEvent(id, sub, type, value);
            return;
        }
        if (log)
            log->Add("Host.RecordEvent(" + std::to_string(id) + "," + std::to_string(sub) + "," +
                     std::to_string(type) + "," + std::to_string(value) + ")");
    }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_posted;
};

class QVModuleTest : public ::testing::Test, protected QVNodeLogRecorder {
protected:
    QVCallLog calls;
    QVFakeNode node{&calls};
    QVTestModule module;

    // A client-mode start that succeeds on the fake node.
    static constexpr const char* kClientLocal = "Addr=127.0.0.1:7000";
    static constexpr const char* kClientServer = "Name=server;Addr=10.0.0.1:8000";

    void SetUp() override
    {
        module.node = &node;
        module.log = &calls;
    }

    void TearDown() override { module.Clean(); }

    // Sets the client texts and initialises; asserts success.
    void StartClient(const char* nodeText = "", const char* classText = "")
    {
        module.SetNode(nodeText);
        module.SetClass(classText);
        module.SetLocal(kClientLocal);
        module.SetServer(kClientServer);
        ASSERT_EQ(module.Initialize(0x1234, "me"), 1);
        calls.Clear();
    }

    // Server mode with the own peer object "self".
    void StartServer(const char* nodeExtra = "")
    {
        module.SetNode((std::string("Type=1;Cert=c") + nodeExtra).c_str());
        module.SetLocal("Addr=0.0.0.0:8000;Name=self");
        ASSERT_EQ(module.Initialize(0, ""), 1);
        calls.Clear();
    }
};
