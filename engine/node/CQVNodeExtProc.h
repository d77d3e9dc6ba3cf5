// The node's extension-event sink: modules post instance events through it
// from any thread; the node queues them for the owner class.
#pragma once
#include "IQVExtProc.h"

class CQVNode;

class CQVNodeExtProc final : public IQVExtProc {
public:
    explicit CQVNodeExtProc(CQVNode* node) : m_node(node) { }
    int OnExtEvent(uint32_t instHandle, uint32_t sub, uint32_t type, uint32_t param) override;

private:
    CQVNode* m_node;
};
