/*
 * Picks an event's sink by module number, falling back from instance to module sink.
 */
#include "qvExtEvent.h"

#include "IQVExt.h"

IQVExtProc* qvExtEventSink(uint32_t number, IQVExtProc* instanceSink, IQVExtProc* moduleSink)
{
    bool ownSink = number == QV_EXT_Video || number == QV_EXT_Http || number == QV_EXT_Avi;
    return ownSink && instanceSink ? instanceSink : moduleSink;
}
