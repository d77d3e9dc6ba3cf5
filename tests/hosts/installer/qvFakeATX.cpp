// A stand-in for the control module in the installer's tests: its
// registration exports answer what the test asks (QV_FAKE_ATX_REGISTER and
// QV_FAKE_ATX_UNREGISTER, a result code in hexadecimal, default 0) and
// append "register" or "unregister" to the file QV_FAKE_ATX_LOG when it is
// set. Built twice: with the exports, and bare (QV_FAKE_ATX_BARE: a library
// without them).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef QV_FAKE_ATX_BARE
namespace {

int32_t Answer(const char* variable, const char* call)
{
    if (const char* log = getenv("QV_FAKE_ATX_LOG")) {
        if (FILE* f = fopen(log, "a")) {
            fprintf(f, "%s\n", call);
            fclose(f);
        }
    }
    const char* value = getenv(variable);
    return value ? int32_t(strtoul(value, nullptr, 16)) : 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer()
{
    return Answer("QV_FAKE_ATX_REGISTER", "register");
}

extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer()
{
    return Answer("QV_FAKE_ATX_UNREGISTER", "unregister");
}
#else
extern "C" __attribute__((visibility("default"))) int qvFakeATXBare()
{
    return 0;
}
#endif
