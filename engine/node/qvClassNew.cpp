/*
 * Turns a class name into its index and back through the shared table kQVClassNames, and builds
 * the class module for an index. The position of a name in that table is its index, so the table
 * order and the QV_CLASS_ constants must agree.
 */
#include "qvClassNew.h"

#include <cstring>
#include <new>

#include "CQVClassAudio.h"
#include "CQVClassBoard.h"
#include "CQVClassData.h"
#include "CQVClassFile.h"
#include "CQVClassLive.h"
#include "CQVClassScreen.h"
#include "CQVClassShare.h"
#include "CQVClassTable.h"
#include "CQVClassVideo.h"

uint32_t qvClassIndex(const char* name)
{
    if (!name)
        return QV_CLASS_NONE;
    for (uint32_t i = 0; i < QV_CLASS_COUNT; i++)
        if (strcmp(kQVClassNames[i], name) == 0)
            return i;
    return QV_CLASS_NONE;
}

const char* qvClassName(uint32_t index)
{
    return index < QV_CLASS_COUNT ? kQVClassNames[index] : nullptr;
}

IQVClass* qvClassNew(uint32_t index)
{
    // A class can have a name and still no case here; it then gives null, which is also the answer
    // when the nothrow allocation fails. A caller must test for null in both cases.
    switch (index) {
    case QV_CLASS_Audio:
        return new (std::nothrow) CQVClassAudio();
    case QV_CLASS_Video:
        return new (std::nothrow) CQVClassVideo();
    case QV_CLASS_Board:
        return new (std::nothrow) CQVClassBoard();
    case QV_CLASS_Screen:
        return new (std::nothrow) CQVClassScreen();
    case QV_CLASS_Data:
        return new (std::nothrow) CQVClassData;
    case QV_CLASS_File:
        return new (std::nothrow) CQVClassFile();
    case QV_CLASS_Live:
        return new (std::nothrow) CQVClassLive;
    case QV_CLASS_Share:
        return new (std::nothrow) CQVClassShare();
    case QV_CLASS_Table:
        return new (std::nothrow) CQVClassTable;
    default:
        return nullptr;
    }
}
