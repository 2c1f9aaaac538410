/*
 * Tries suffixed names against the set until an insert succeeds; that insert also records the
 * name.
 */
#include "gbn/core/unique_names.h"

#include <cstring>
#include <new>

bool MakeNameUnique(char* name, int index, std::unordered_set<std::string>& taken) {
    try {
        const std::string base = name[0] != 0 ? std::string(name) : std::string("CH");
        for (int k = 0; name[0] == 0 || !taken.insert(name).second; ++k) {
            const std::string suffix = "_" + std::to_string(index + 1) + (k > 0 ? "_" + std::to_string(k) : "");
            // Cutting the base keeps the result within 31 characters: the suffix "_12" leaves room
            // for 28 of them.
            const std::string unique = base.substr(0, 31 - suffix.size()) + suffix;
            std::memcpy(name, unique.c_str(), unique.size() + 1);
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
