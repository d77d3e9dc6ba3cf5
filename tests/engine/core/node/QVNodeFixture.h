// A node on fake parts, for the node's tests: fake socket layer, fake Peer
// and Group classes, a data-collect stand-in and recording classes at the
// Data (4) and File (5) indices, all writing to one call log. Log lines of
// the node are captured with their levels.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CQVNode.h"
#include "QVFakePeerClass.h"
#include "QVFakeSocketLayer.h"
#include "QVRecordingClass.h"
#include "qvNodeLog.h"

class QVNodeTest : public ::testing::Test {
protected:
    QVCallLog calls;
    QVFakeSocketLayer socket{&calls};
    QVFakePeerClass peer{&calls};
    QVFakeGroupClass group{&calls};
    QVFakeCollect collect;
    QVRecordingClass data{"QV_CLASS_Data", "Data", &calls};
    QVRecordingClass file{"QV_CLASS_File", "File", &calls};
    CQVNode* node = nullptr;
    QVNodeOption option;

    std::mutex logLock;
    std::vector<std::pair<uint32_t, std::string>> logs;

    void SetUp() override
    {
        qvNodeLogSetCapture([this](uint32_t level, const char* text) {
            std::lock_guard<std::mutex> guard(logLock);
            logs.emplace_back(level, text);
        });
    }

    void TearDown() override
    {
        if (node)
            node->Release();
        node = nullptr;
        qvNodeLogSetCapture(nullptr);
    }

    // Makes the node; manual: no dispatch thread, the test serves the work.
    void Make(bool manual = true, QVNodeResolver resolver = {})
    {
        QVNodeParts parts;
        parts.socket = &socket;
        parts.peer = &peer;
        parts.group = &group;
        parts.collect = &collect;
        parts.resolver = resolver;
        parts.manualDispatch = manual;
        node = qvNodeCreateWith(parts);
        ASSERT_NE(node, nullptr);
    }

    // Makes, attaches Data and File, and initialises.
    void Start(bool manual = true)
    {
        Make(manual);
        ASSERT_EQ(node->ClassAttach(&data, QV_CLASS_Data, 16), 1);
        ASSERT_EQ(node->ClassAttach(&file, QV_CLASS_File, 16), 1);
        ASSERT_EQ(node->Initialize(nullptr, nullptr, &option), 1);
        calls.Clear();
    }

    bool Logged(uint32_t level, const std::string& text)
    {
        std::lock_guard<std::mutex> guard(logLock);
        for (auto& l : logs)
            if (l.first == level && l.second == text)
                return true;
        return false;
    }

    bool LoggedPrefix(const std::string& prefix)
    {
        std::lock_guard<std::mutex> guard(logLock);
        for (auto& l : logs)
            if (l.second.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    std::vector<std::pair<uint32_t, std::string>> LogsFrom(const std::string& prefix)
    {
        std::lock_guard<std::mutex> guard(logLock);
        std::vector<std::pair<uint32_t, std::string>> out;
        for (auto& l : logs)
            if (l.second.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }

    // Adds a live peer object; its Peer class entry index out.
    uint32_t AddPeer(const char* name, uint32_t flag = 0, uint32_t* entry = nullptr)
    {
        uint32_t h = node->ObjectAdd(name, QV_CLASS_Peer, 0, flag);
        uint32_t priv = 0xFFFFFFFF;
        node->ObjectGetPrivate(h, &priv);
        if (entry)
            *entry = priv;
        return h;
    }

    static std::string Hex(uint32_t v)
    {
        char text[16];
        snprintf(text, sizeof(text), "0x%x", v);
        return text;
    }
};
