// Log lines of the node. Each line goes to the engine log (qvLog) and, when
// a capture is installed, to that capture too, so tests can check texts and
// levels exactly.
#pragma once
#include <cstdint>
#include <functional>

// Levels: 0 failures, 1 warnings and main progress, 2 notices, 3 detail.
void qvNodeLog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Debug lines of the node ("CQVNode::..."): the debug output plus capture
// with level 0xFF.
void qvNodeDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

using QVNodeLogCapture = std::function<void(uint32_t level, const char* text)>;
// Installs a capture for every later line (empty: none); answers the old one.
QVNodeLogCapture qvNodeLogSetCapture(QVNodeLogCapture capture);

inline constexpr uint32_t QV_NODE_DEBUG_LEVEL = 0xFF;
