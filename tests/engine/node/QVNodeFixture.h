// A node on fake parts, for the node's tests: fake socket layer, fake Peer
// and Group classes, a data-collect stand-in and recording classes at the
// Data (4) and File (5) indices, all writing to one call log. Log lines of
// the node are recorded with their levels (QVNodeLogRecorder).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CQVNode.h"
#include "QVFakePeerClass.h"
#include "QVFakeSocketLayer.h"
#include "QVNodeLogRecorder.h"
#include "QVRecordingClass.h"

class QVNodeTest : public ::testing::Test, protected QVNodeLogRecorder {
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

    void TearDown() override
    {
        if (node)
            node->Release();
        node = nullptr;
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
