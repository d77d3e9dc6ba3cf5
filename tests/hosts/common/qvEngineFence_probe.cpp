// One header, named by QV_PROBE, compiled as a host is: with what the hosts
// see of the engine (hosts/common/CMakeLists.txt).
#define QV_PROBE_TEXT(x) #x
#define QV_PROBE_NAME(x) QV_PROBE_TEXT(x)
#include QV_PROBE_NAME(QV_PROBE)
