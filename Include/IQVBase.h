// Base of every module object the engine hands across a boundary (object
// classes, extension modules): the one operation that ends it.
#pragma once

class IQVBase {
public:
    // 0: the object cleans itself up and deletes itself (members of another
    // object, such as the node's own Peer and Group classes, do nothing).
    virtual void Release() = 0;

protected:
    // Objects die through Release only; the derived interface declares the
    // virtual destructor as its last slot.
    ~IQVBase() = default;
};
