// The host's growable arrays of record pointers (its line and flight
// indexes), grown in fixed steps as the host's own code grows them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

// Appends to a growable pointer array: the count is raised first, and when it
// then reaches the capacity the array grows by `step` before the store.
// With `room` (the slots the array really has) the capacity still grows by
// `step` but the array by half its room, so that a million lines are not
// copied over fifteen thousand times.
template <class T>
bool AppendPointer(T**& array, int32_t& count, int32_t& capacity, int32_t step, T* item, int64_t* room = nullptr) {
    const int32_t newCount = count + 1;
    if (newCount >= capacity || array == nullptr) {
        const int64_t grown = static_cast<int64_t>(capacity) + step;
        if (grown > std::numeric_limits<int32_t>::max() / 2) return false;
        if (array == nullptr || room == nullptr || grown > *room) {
            int64_t slots = grown;
            if (array != nullptr && room != nullptr && *room + *room / 2 > slots) slots = *room + *room / 2;
            if (slots > std::numeric_limits<int32_t>::max() / 2) slots = grown;
            T** bigger = static_cast<T**>(std::malloc(sizeof(T*) * static_cast<size_t>(slots)));
            if (bigger == nullptr) return false;
            if (array != nullptr && count > 0) std::memcpy(bigger, array, sizeof(T*) * static_cast<size_t>(count));
            std::free(array);
            array = bigger;
            if (room != nullptr) *room = slots;
        }
        capacity = static_cast<int32_t>(grown);
    }
    array[newCount - 1] = item;
    count = newCount;
    return true;
}

template <class T>
T** NewPointerArray(int32_t capacity) {
    return static_cast<T**>(std::calloc(static_cast<size_t>(capacity), sizeof(T*)));
}

// Frees an index array of records made one by one, and makes it anew,
// empty, with room for `room`; false for want of memory.
template <class T>
bool RenewPointerArray(T**& array, int32_t& count, int32_t& capacity, int32_t room) {
    if (array != nullptr) {
        for (int32_t i = 0; i < count; ++i) delete array[i];
        std::free(array);
    }
    count = 0;
    capacity = room;
    array = NewPointerArray<T>(capacity);
    return array != nullptr;
}
