// The main of the benchmark programs that need no table of their own.
#include "QVBenchRun.h"

int main(int argc, char** argv)
{
    return qvBenchRun(argc, argv);
}
