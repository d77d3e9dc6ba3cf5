/*
 * Accepts the backend record unchanged, so releasing has nothing to undo.
 */
#include "qvNppBackends.h"

bool qvNppChooseBackends(QVMediaBackends*)
{
    return true;
}

void qvNppReleaseBackends()
{
}
