// Core layer of brel: numbering rows by equal keys, groups in order of first
// appearance, through an open-addressing hash table.  The caller supplies each row's
// hash and the equality of two rows, so any key representation can be grouped.
#pragma once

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

// Groups n rows.  hash(i, h) sets row i's hash in h and returns false to give up
// (group_rows_by then returns false); same(a, b) tells whether rows a and b have equal
// keys (called only for rows of equal hash).
template <class Hash, class Same>
bool group_rows_by(std::ptrdiff_t n, Hash&& hash, Same&& same, RowGroups& out) {
    std::vector<std::uint64_t> group_hash;
    size_t capacity = 64;
    std::vector<std::ptrdiff_t> slots(capacity, -1);
    out.group_of.assign(static_cast<size_t>(n), 0);
    out.sizes.clear();
    out.first.clear();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::uint64_t h;
        if (!hash(i, h)) return false;
        size_t s = static_cast<size_t>(h) & (capacity - 1);
        std::ptrdiff_t g = -1;
        while (slots[s] >= 0) {
            const std::ptrdiff_t cand = slots[s];
            if (group_hash[static_cast<size_t>(cand)] == h && same(out.first[static_cast<size_t>(cand)], i)) {
                g = cand;
                break;
            }
            s = (s + 1) & (capacity - 1);
        }
        if (g < 0) {
            g = static_cast<std::ptrdiff_t>(out.first.size());
            out.first.push_back(i);
            out.sizes.push_back(0);
            group_hash.push_back(h);
            slots[s] = g;
            if (out.first.size() * 2 > capacity) {
                capacity *= 2;
                slots.assign(capacity, -1);
                for (size_t q = 0; q < group_hash.size(); ++q) {
                    size_t t = static_cast<size_t>(group_hash[q]) & (capacity - 1);
                    while (slots[t] >= 0) t = (t + 1) & (capacity - 1);
                    slots[t] = static_cast<std::ptrdiff_t>(q);
                }
            }
        }
        out.group_of[static_cast<size_t>(i)] = g;
        ++out.sizes[static_cast<size_t>(g)];
    }
    return true;
}

}  // namespace brel
