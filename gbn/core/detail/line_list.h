// How the line list grows. Private to the format core.
#pragma once

#include <memory>
#include <vector>

#include "gbn/core/file.h"

namespace gbn {
namespace core {

// Lines found by a region's walker are taken in place, their pieces
// pointing into the walker's own array, kept until the list is cleared.
struct LineList::Store {
    std::vector<std::unique_ptr<Line[]>> owned;
    std::vector<std::vector<Line>> lent;
    bool lentTail = false;  // the last piece is lent and part full
};

// Everything that changes a LineList; may throw std::bad_alloc.
class LineListWriter {
public:
    explicit LineListWriter(LineList& list) : m_list(list) {}

    void push_back(const Line& line);
    void clear();
    // Whether the next line needs a new piece, and one made elsewhere for it.
    bool NeedsPiece() const {
        return m_list.m_size % LineList::PIECE == 0 && m_list.m_size / LineList::PIECE == m_list.m_pieces.size();
    }
    void AddPiece(std::unique_ptr<Line[]> piece);
    // Appends lines[from...] in place, the array kept until clear(); the
    // first ones fill the last piece of its own, by copy.
    void Adopt(std::vector<Line>&& lines, size_t from);

private:
    LineList::Store& store();
    void OwnTail();

    LineList& m_list;
};

}  // namespace core
}  // namespace gbn
