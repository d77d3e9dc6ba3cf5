/*
 * Checks which of two event sinks qvExtEventSink picks for a module number: the instance's own,
 * when there is one, for video, HTTP and AVI, and the module's in the other cases tried.
 */
#include "qvExtEvent.h"

#include <gtest/gtest.h>

#include "IQVExt.h"
#include "IQVExtProc.h"

namespace {

class EventSink final : public IQVExtProc {
public:
    int OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
};

TEST(ExtEventSink, OnlyVideoHttpAndAviHonourTheInstanceSink)
{
    EventSink module, instance;
    for (uint32_t number : {QV_EXT_Video, QV_EXT_Http, QV_EXT_Avi}) {
        EXPECT_EQ(qvExtEventSink(number, &instance, &module), &instance) << number;
        EXPECT_EQ(qvExtEventSink(number, nullptr, &module), &module) << number;
    }
    for (uint32_t number : {QV_EXT_File, QV_EXT_Audio, QV_EXT_Board, QV_EXT_Screen}) {
        EXPECT_EQ(qvExtEventSink(number, &instance, &module), &module) << number;
        EXPECT_EQ(qvExtEventSink(number, nullptr, &module), &module) << number;
    }
    // A null module sink comes back as null; the instance sink does not step in.
    EXPECT_EQ(qvExtEventSink(QV_EXT_Audio, &instance, nullptr), nullptr);
}

} // namespace
