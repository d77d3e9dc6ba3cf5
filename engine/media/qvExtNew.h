// The extension module factory of the engine module.
#pragma once
#include <cstdint>

#include "IQVExt.h"

// A new module object for the extension number: 0 the file module; 1 audio,
// 2 video, 3 board, 4 local web server, 5 media file and 7 screen. Null for
// any other number (6 and 8 up have no module) or when memory runs out.
// The caller owns the object and ends it with Release.
IQVExt* qvExtNew(uint32_t number);
