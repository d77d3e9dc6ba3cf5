// Where an extension instance's events go.
#pragma once
#include <cstdint>

class IQVExtProc;

// The sink for the events of an instance of module `number`: the video,
// local web server and media-file modules send them to the sink given to
// OnOpen when there was one, so that the opener alone hears them; every
// other module, and these without an instance sink, to the module sink from
// OnInitialize (the audio, board and screen modules' callers never give
// one). Null only when the chosen sink is null.
IQVExtProc* qvExtEventSink(uint32_t number, IQVExtProc* instanceSink, IQVExtProc* moduleSink);
