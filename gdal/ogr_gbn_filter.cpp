// The part of an attribute filter a line's keys decide, so that lines the
// filter cannot pass are skipped unread. Three-valued: what is not on the
// keys alone is MAYBE, and every feature of a MAYBE line is tested as usual.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ogr_gbn.h"
#include "ogr_swq.h"

namespace gbnogr {

namespace {

// Swaps YES and NO but keeps MAYBE, since the negation of something the keys cannot settle is just
// as unsettled.
Decision Not(Decision d) {
    return d == Decision::Yes ? Decision::No : d == Decision::No ? Decision::Yes : Decision::Maybe;
}

// The key a node is, or -1.
int KeyOf(const swq_expr_node* n, const int keyFields[K_COUNT]) {
    // Only a bare column of table 0 counts. An expression around a key, or a column of a joined
    // table, gives -1, and the comparison it stands in ends as MAYBE.
    if (n == nullptr || n->eNodeType != SNT_COLUMN || n->table_index != 0) return -1;
    // A negative entry marks a key the layer has no field for, so it must not be matched.
    for (int k = 0; k < K_COUNT; ++k)
        if (keyFields[k] >= 0 && n->field_index == keyFields[k]) return k;
    return -1;
}

// A constant as a number comparable with key `k`; false when it is none.
bool Number(const swq_expr_node* n, int k, double& out) {
    // A null constant is refused, which leaves the comparison at MAYBE and its null rules to the
    // usual test of each feature.
    if (n == nullptr || n->eNodeType != SNT_CONSTANT || n->is_null) return false;
    switch (n->field_type) {
        case SWQ_INTEGER:
        case SWQ_INTEGER64:
        case SWQ_BOOLEAN: out = static_cast<double>(n->int_value); return true;
        case SWQ_FLOAT: out = n->float_value; return true;
        case SWQ_STRING:
        case SWQ_DATE:
        case SWQ_TIMESTAMP: {
            if (n->string_value == nullptr) return false;
            if (k == K_DATE) {
                // 2024-03-12, 2024/03/12 (a time after it is not a date's)
                int y = 0, m = 0, d = 0;
                char s1 = 0, s2 = 0, rest = 0;
                // The last %c catches anything after the day: 2024-03-12 fills five items and goes
                // on, 2024-03-12 10:00 fills six and is refused.
                const int got = std::sscanf(n->string_value, "%4d%c%2d%c%2d%c", &y, &s1, &m, &s2, &d, &rest);
                if (got != 5 || s1 != s2 || (s1 != '-' && s1 != '/')) return false;
                // Packed the way the line's own date is, so numeric order is date order:
                // 2024-03-12 becomes 20240312.
                out = y * 10000.0 + m * 100.0 + d;
                return true;
            }
            char* end = nullptr;
            out = std::strtod(n->string_value, &end);
            // The whole string must be used up: 12 is a number, 12a is not.
            return end != n->string_value && *end == 0;
        }
        default: return false;
    }
}

// A comparison of a key whose features span [lo, hi] with a constant: YES
// or NO when every feature of the line agrees.
Decision Compare(swq_op op, const KeyRange& r, double c) {
    // YES is tried first, then NO, and what holds for only part of the span is MAYBE. With
    // features at 100 to 200, less than 250 is YES, less than 100 is NO and less than 150 is
    // MAYBE.
    auto all = [](bool yes, bool no) { return yes ? Decision::Yes : no ? Decision::No : Decision::Maybe; };
    switch (op) {
        case SWQ_EQ: return all(r.lo == c && r.hi == c, c < r.lo || c > r.hi);
        case SWQ_NE: return all(c < r.lo || c > r.hi, r.lo == c && r.hi == c);
        case SWQ_LT: return all(r.hi < c, r.lo >= c);
        case SWQ_LE: return all(r.hi <= c, r.lo > c);
        case SWQ_GT: return all(r.lo > c, r.hi <= c);
        case SWQ_GE: return all(r.lo >= c, r.hi < c);
        default: return Decision::Maybe;
    }
}

// Turns the operator round for a constant on the left: 5 < key is tested as key > 5. Equality and
// inequality read the same both ways.
swq_op Mirrored(swq_op op) {
    switch (op) {
        case SWQ_LT: return SWQ_GT;
        case SWQ_GT: return SWQ_LT;
        case SWQ_LE: return SWQ_GE;
        case SWQ_GE: return SWQ_LE;
        default: return op;
    }
}

// The depth limit bounds the recursion. A subtree below it gives MAYBE, which costs the shortcut
// but no feature.
Decision Decide(const swq_expr_node* n, const LineKeys& keys, const int kf[K_COUNT], int depth) {
    if (n == nullptr || n->eNodeType != SNT_OPERATION || depth > 64) return Decision::Maybe;
    swq_expr_node* const* sub = n->papoSubExpr;
    const int count = n->nSubExprCount;
    switch (n->nOperation) {
        // One NO settles an AND even after a MAYBE, so the loop goes on past a MAYBE to look for
        // it.
        case SWQ_AND: {
            Decision d = Decision::Yes;
            for (int i = 0; i < count; ++i) {
                const Decision s = Decide(sub[i], keys, kf, depth + 1);
                if (s == Decision::No) return Decision::No;
                if (s == Decision::Maybe) d = Decision::Maybe;
            }
            return d;
        }
        // The mirror of AND: one YES settles it, and a MAYBE only rules out the final NO.
        case SWQ_OR: {
            Decision d = Decision::No;
            for (int i = 0; i < count; ++i) {
                const Decision s = Decide(sub[i], keys, kf, depth + 1);
                if (s == Decision::Yes) return Decision::Yes;
                if (s == Decision::Maybe) d = Decision::Maybe;
            }
            return d;
        }
        case SWQ_NOT: return count == 1 ? Not(Decide(sub[0], keys, kf, depth + 1)) : Decision::Maybe;
        case SWQ_EQ:
        case SWQ_NE:
        case SWQ_LT:
        case SWQ_LE:
        case SWQ_GT:
        case SWQ_GE: {
            if (count != 2) return Decision::Maybe;
            double c = 0;
            int k = KeyOf(sub[0], kf);
            if (k >= 0 && Number(sub[1], k, c)) return Compare(n->nOperation, keys.key[k], c);
            k = KeyOf(sub[1], kf);
            if (k >= 0 && Number(sub[0], k, c)) return Compare(Mirrored(n->nOperation), keys.key[k], c);
            return Decision::Maybe;
        }
        // Works as equalities joined by OR. With fids 10 to 20, IN (5, 30) is NO and IN (5, 15) is
        // MAYBE. A value that is no number gives MAYBE unless an earlier one already matched.
        case SWQ_IN: {
            const int k = count >= 2 ? KeyOf(sub[0], kf) : -1;
            if (k < 0) return Decision::Maybe;
            Decision d = Decision::No;
            for (int i = 1; i < count; ++i) {
                double c = 0;
                if (!Number(sub[i], k, c)) return Decision::Maybe;
                const Decision e = Compare(SWQ_EQ, keys.key[k], c);
                if (e == Decision::Yes) return e;
                if (e == Decision::Maybe) d = e;
            }
            return d;
        }
        // Both bounds are inclusive. NO from either settles it and YES needs both: a span of 10 to
        // 20 against 0 and 15 is YES for the lower bound, MAYBE for the upper, so MAYBE.
        case SWQ_BETWEEN: {
            double lo = 0, hi = 0;
            const int k = count == 3 ? KeyOf(sub[0], kf) : -1;
            if (k < 0 || !Number(sub[1], k, lo) || !Number(sub[2], k, hi)) return Decision::Maybe;
            const Decision a = Compare(SWQ_GE, keys.key[k], lo), b = Compare(SWQ_LE, keys.key[k], hi);
            if (a == Decision::No || b == Decision::No) return Decision::No;
            return a == Decision::Yes && b == Decision::Yes ? Decision::Yes : Decision::Maybe;
        }
        case SWQ_ISNULL:
            // the keys are never null
            return count == 1 && KeyOf(sub[0], kf) >= 0 ? Decision::No : Decision::Maybe;
        default: return Decision::Maybe;
    }
}

}  // namespace

// A null expression gives MAYBE. The indices in keyFields must be those of the layer the
// expression was compiled for.
Decision DecideLine(const swq_expr_node* expr, const LineKeys& keys, const int keyFields[K_COUNT]) {
    return Decide(expr, keys, keyFields, 0);
}

}  // namespace gbnogr
