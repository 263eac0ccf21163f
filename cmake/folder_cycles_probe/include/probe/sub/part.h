// ...and the subfolder includes the root back: a cycle the check must refuse.
#pragma once
#include "probe/top.h"
