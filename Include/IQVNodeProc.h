// The host side of the node: where the node hands class events and replies
// that must reach the page. The engine module implements it; a class that
// adds internal objects with an override implements it too.
//
// Threads: the node calls it on its dispatch thread without the node lock
// (queued units), or synchronously from inside a class's ObjExtRequest or
// ObjReply for an object that carries an override (then with the node lock).
#pragma once
#include <cstdint>

class IQVNodeProc {
public:
    // 0: a class's reply to an earlier host request (error and data of the
    // reply, the request's parameter). size 0 means data is a NUL-terminated
    // text.
    virtual int OnReply(uint32_t object, int32_t error, const void* data, uint32_t size,
                        uint32_t param) = 0;
    // 1: a class's event or request to the host. 0 or more answers at once
    // (the class gets it back as OnExtReply); -1 answers later through
    // IQVNode::ObjectExtReply with the same handle.
    virtual int OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                             uint32_t handle, uint32_t peer) = 0;

protected:
    ~IQVNodeProc() = default;
};
