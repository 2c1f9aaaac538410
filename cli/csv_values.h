// The values a CSV's first pass parsed, kept until the file is written:
// each run of rows of a field in the narrowest form that gives every value
// back as the very double it was (bit for bit: -0 and NaN too), so that
// they take no more room than the written file's own blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

enum class KeptForm : unsigned char { Int8, Int16, Int32, Float, Double };

struct KeptColumn {
    KeptForm form = KeptForm::Int8;
    std::vector<unsigned char> bytes;
};

// Some rows of every field, a column each, `width` values a row.
struct KeptRows {
    std::vector<KeptColumn> columns;
};

// The doubles of `count` values made a column.
void Compact(const double* values, size_t count, KeptColumn& out);

class KeptValues {
public:
    // The values a row holds of each field.
    explicit KeptValues(std::vector<size_t> widths) : m_widths(std::move(widths)) {}

    // Rows `first` to `first + count - 1` of `rows`, after those added before.
    void Add(const std::shared_ptr<const KeptRows>& rows, int64_t first, int64_t count);
    // Rows --fill-gaps fills: NaN.
    void AddGap(int64_t count);
    int64_t rows() const { return m_rows; }

    // `count` rows from row `first` of a field, stored as the host type
    // `type`, at `out` (count x width values of that type). False where
    // the rows are not all there.
    bool Read(size_t field, int64_t first, int64_t count, int type, unsigned char* out) const;

private:
    struct Segment {
        int64_t start;  // its first row among all
        int64_t count;
        std::shared_ptr<const KeptRows> rows;  // none for a gap
        int64_t from;   // its first row within `rows`
    };
    std::vector<size_t> m_widths;
    std::vector<Segment> m_segments;
    int64_t m_rows = 0;
};
