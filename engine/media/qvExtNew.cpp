/*
 * Maps an extension number to a freshly allocated module object, handed out as IQVExt. A failed
 * allocation and an unlisted number both give null, so the caller can't tell them apart and must
 * test before use.
 */
#include "qvExtNew.h"

#include <new>

#include "CQVExtAudio.h"
#include "CQVExtAvi.h"
#include "CQVExtBoard.h"
#include "CQVExtFile.h"
#include "CQVExtHttp.h"
#include "CQVExtScreen.h"
#include "CQVExtVideo.h"

IQVExt* qvExtNew(uint32_t number)
{
    switch (number) {
    case QV_EXT_File:
        return new (std::nothrow) CQVExtFile();
    case QV_EXT_Http:
        return new (std::nothrow) CQVExtHttp();
    case QV_EXT_Audio:
        return new (std::nothrow) CQVExtAudio();
    case QV_EXT_Board:
        return new (std::nothrow) CQVExtBoard();
    case QV_EXT_Video:
        return new (std::nothrow) CQVExtVideo();
    case QV_EXT_Avi:
        return new (std::nothrow) CQVExtAvi();
    case QV_EXT_Screen:
        return new (std::nothrow) CQVExtScreen();
    default:
        return nullptr;
    }
}
