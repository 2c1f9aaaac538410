// Field names the host can tell apart: it finds a field by its name.
#pragma once

#include <string>
#include <unordered_set>

// Gives `name` (a zero-terminated text of at most 31 characters in a 32-byte
// field) a name no earlier field took: an empty name becomes "CH_<n>", a taken
// one "<name>_<n>", n being the 1-based field number. Records it in `taken`.
// False when memory runs out.
bool MakeNameUnique(char* name, int index, std::unordered_set<std::string>& taken);
