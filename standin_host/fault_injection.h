// Failures the stand-in's file calls can be told to make, for tests.
#pragma once

#include "standin_host/internal.h"
#include "standin_host/standin.h"

// Counts one call of `kind` and tells whether it is the one armed to fail.
STANDIN_INTERNAL bool FaultFires(QXHostFault kind);
