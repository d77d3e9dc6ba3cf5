// The engine module's class table: the sixteen class names by class index,
// and the factory of the class modules it attaches to a node.
#pragma once
#include <cstdint>

#include "IQVClass.h"

// Index of an exact (case-sensitive) class name, QV_CLASS_NONE (0xFFFF)
// when unknown or null.
uint32_t qvClassIndex(const char* name);
// The class name of an index 0..15, null otherwise.
const char* qvClassName(uint32_t index);
// A new class module for the index, or null: for the Peer and Group classes
// (members of the node), for the indexes without a class module (2, 3, 12,
// 14, 15), for a class whose module is not in this build yet, and when
// memory runs out. The caller owns the object and ends it with Release.
IQVClass* qvClassNew(uint32_t index);
