// convert, where ASEG-GDF2 goes in or comes out.
#pragma once

#include "cli/commands.h"

// Whether the input or the output is a .dat or .dfn, or an option of that
// exchange alone is given.
bool IsAsegConvert(const Args& args);
int RunConvertAseg(gbnclient::Plugin& plugin, const Args& args);
