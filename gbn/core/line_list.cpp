#include "gbn/core/detail/line_list.h"

namespace gbn {
namespace core {

LineList::LineList() = default;
LineList::~LineList() = default;

LineList::Store& LineListWriter::store() {
    if (!m_list.m_store) m_list.m_store.reset(new LineList::Store);
    return *m_list.m_store;
}

void LineListWriter::push_back(const Line& line) {
    if (m_list.m_store && m_list.m_store->lentTail) OwnTail();
    if (NeedsPiece()) AddPiece(std::unique_ptr<Line[]>(new Line[LineList::PIECE]));
    const size_t n = m_list.m_size;
    m_list.m_pieces[n / LineList::PIECE][n % LineList::PIECE] = line;
    ++m_list.m_size;
}

void LineListWriter::clear() {
    m_list.m_size = 0;
    m_list.m_pieces.clear();
    if (!m_list.m_store) return;
    LineList::Store& s = *m_list.m_store;
    s.lentTail = false;
    // pieces of its own are kept, in order, for the next lines
    for (const auto& p : s.owned) m_list.m_pieces.push_back(p.get());
    s.lent.clear();
}

void LineListWriter::AddPiece(std::unique_ptr<Line[]> piece) {
    LineList::Store& s = store();
    s.owned.push_back(std::move(piece));
    m_list.m_pieces.push_back(s.owned.back().get());
}

void LineListWriter::Adopt(std::vector<Line>&& lines, size_t from) {
    const size_t PIECE = LineList::PIECE;
    LineList::Store& s = store();
    while (from < lines.size() && (m_list.m_size % PIECE != 0 || s.lentTail)) push_back(lines[from++]);
    if (from == lines.size()) return;
    s.lent.emplace_back(std::move(lines));
    std::vector<Line>& kept = s.lent.back();
    m_list.m_pieces.resize(m_list.m_size / PIECE);  // pieces of its own past the end are not used again
    for (size_t i = from; i < kept.size(); i += PIECE) m_list.m_pieces.push_back(kept.data() + i);
    m_list.m_size += kept.size() - from;
    s.lentTail = m_list.m_size % PIECE != 0;
}

// The last piece, lent and part full, replaced by one of its own, so that
// more lines go after it.
void LineListWriter::OwnTail() {
    const size_t PIECE = LineList::PIECE;
    LineList::Store& s = store();
    std::unique_ptr<Line[]> piece(new Line[PIECE]);
    const size_t last = (m_list.m_size - 1) / PIECE;
    for (size_t i = 0; i < m_list.m_size - last * PIECE; ++i) piece[i] = m_list.m_pieces[last][i];
    s.owned.push_back(std::move(piece));
    m_list.m_pieces[last] = s.owned.back().get();
    s.lentTail = false;
}

}  // namespace core
}  // namespace gbn
