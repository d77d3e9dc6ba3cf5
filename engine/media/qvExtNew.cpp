#include "qvExtNew.h"

#include <new>

#include "CQVExtAudio.h"
#include "CQVExtFile.h"
#include "CQVExtHttp.h"
#include "CQVExtStub.h"

IQVExt* qvExtNew(uint32_t number)
{
    switch (number) {
    case QV_EXT_File:
        return new (std::nothrow) CQVExtFile();
    case QV_EXT_Http:
        return new (std::nothrow) CQVExtHttp();
    case QV_EXT_Audio:
        return new (std::nothrow) CQVExtAudio();
    case QV_EXT_Video:
    case QV_EXT_Board:
    case QV_EXT_Avi:
    case QV_EXT_Screen:
        return new (std::nothrow) CQVExtStub(number);
    default:
        return nullptr;
    }
}
