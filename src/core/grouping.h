// Core layer of brel: numbering rows by equal keys, groups in order of first
// appearance, through an open-addressing hash table.  The caller supplies each row's
// hash and the equality of two rows, so any key representation can be grouped.
#pragma once

#include "core/py.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brel {

// A 64-bit finaliser (splitmix64): spreads the bits of a key or of a running hash.
inline std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Rows 0..n-1 numbered by group: group_of[i] is the group of row i, sizes[g] the row
// count of group g and first[g] its first row.
struct RowGroups {
    std::vector<std::ptrdiff_t> group_of, sizes, first;
};

// Numbers rows into `out` a range at a time, so that a long grouping can run in
// blocks (with the interpreter lock released, checking for signals in between).
// hash(i, h) sets row i's hash in h and returns false to give up (add then returns
// false); same(a, b) tells whether rows a and b have equal keys (called only for rows
// of equal hash).  Rows must be added in order, from 0.
class RowGrouper {
public:
    RowGrouper(std::ptrdiff_t n, RowGroups& out) : out_(out), slots_(64, -1) {
        out_.group_of.assign(static_cast<size_t>(n), 0);
        out_.sizes.clear();
        out_.first.clear();
    }

    template <class Hash, class Same>
    bool add(std::ptrdiff_t begin, std::ptrdiff_t end, Hash&& hash, Same&& same) {
        for (std::ptrdiff_t i = begin; i < end; ++i) {
            std::uint64_t h;
            if (!hash(i, h)) return false;
            size_t s = static_cast<size_t>(h) & (slots_.size() - 1);
            std::ptrdiff_t g = -1;
            while (slots_[s] >= 0) {
                const std::ptrdiff_t cand = slots_[s];
                if (group_hash_[static_cast<size_t>(cand)] == h && same(out_.first[static_cast<size_t>(cand)], i)) {
                    g = cand;
                    break;
                }
                s = (s + 1) & (slots_.size() - 1);
            }
            if (g < 0) {
                g = static_cast<std::ptrdiff_t>(out_.first.size());
                out_.first.push_back(i);
                out_.sizes.push_back(0);
                group_hash_.push_back(h);
                slots_[s] = g;
                if (out_.first.size() * 2 > slots_.size()) grow();
            }
            out_.group_of[static_cast<size_t>(i)] = g;
            ++out_.sizes[static_cast<size_t>(g)];
        }
        return true;
    }

private:
    void grow() {
        const size_t capacity = slots_.size() * 2;
        slots_.assign(capacity, -1);
        for (size_t q = 0; q < group_hash_.size(); ++q) {
            size_t t = static_cast<size_t>(group_hash_[q]) & (capacity - 1);
            while (slots_[t] >= 0) t = (t + 1) & (capacity - 1);
            slots_[t] = static_cast<std::ptrdiff_t>(q);
        }
    }

    RowGroups& out_;
    std::vector<std::uint64_t> group_hash_;
    std::vector<std::ptrdiff_t> slots_;
};

// Groups rows 0..n-1 (see RowGrouper) with the interpreter lock held, a block of rows
// at a time: pending signal handlers (Ctrl-C) run between blocks, and one that raises
// ends the grouping with its exception.  hash and same read the rows afresh at each
// call, so a handler that runs in between leaves nothing dangling.
template <class Hash, class Same>
bool group_rows_by(std::ptrdiff_t n, Hash&& hash, Same&& same, RowGroups& out) {
    constexpr std::ptrdiff_t block = std::ptrdiff_t(1) << 16;
    RowGrouper grouper(n, out);
    for (std::ptrdiff_t begin = 0; begin < n; begin += block) {
        if (begin > 0) check_signals();
        const std::ptrdiff_t end = n - begin > block ? begin + block : n;
        if (!grouper.add(begin, end, hash, same)) return false;
    }
    return true;
}

}  // namespace brel
