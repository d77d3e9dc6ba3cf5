// The tests' handle on libqvsensapi.so, loaded as a host loads it (dlopen),
// from the path the build gave it (QV_SENSAPI_PATH), and its test entry that
// points it at a made-up /sys/class/net (reset when the handle goes).
#pragma once
#include <dlfcn.h>

#include "qvSensApi.h"

struct QVSensApiLib {
    QVSensApiLib()
    {
        handle = dlopen(QV_SENSAPI_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            alive = reinterpret_cast<QVIsNetworkAlive>(dlsym(handle, QV_SENSAPI_ALIVE));
            setRoot = reinterpret_cast<QVSensApiSetNetRoot>(dlsym(handle, QV_SENSAPI_SETROOT));
        }
    }
    ~QVSensApiLib()
    {
        if (setRoot)
            setRoot(nullptr);
        if (handle)
            dlclose(handle);
    }
    QVSensApiLib(const QVSensApiLib&) = delete;
    QVSensApiLib& operator=(const QVSensApiLib&) = delete;

    void* handle = nullptr;
    QVIsNetworkAlive alive = nullptr;
    QVSensApiSetNetRoot setRoot = nullptr;
};
