// IQVDeviceAsker: who asks the user when a page host's device question is
// open (CQVDeviceGate); the engine module is one, for its host.
#pragma once

class IQVDeviceAsker {
public:
    // The host's question is open: show it to the user (any thread; the
    // asker gives the answer to the table later, or ends the question).
    virtual void AskDevices(const char* host) = 0;

protected:
    ~IQVDeviceAsker() = default;
};
