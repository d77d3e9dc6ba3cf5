// The engine module's entry for the browser hosts: the one header of the
// node's folder they see (hosts/common/CMakeLists.txt). Its own includes
// are found beside it, in the node's folder.
#pragma once
#include "../CQVModule.h"
