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
            bool formed;
            place(i, h, [&](std::ptrdiff_t g) { return same(out_.first[static_cast<size_t>(g)], i); }, formed);
        }
        return true;
    }

    // Row i (rows in order, from 0), of hash h, into its group: the first group of equal
    // hash for which same_as(g) is true, or a new one (then `formed` is set).  Returns
    // the group.
    template <class SameAs>
    std::ptrdiff_t place(std::ptrdiff_t i, std::uint64_t h, SameAs&& same_as, bool& formed) {
        size_t s = static_cast<size_t>(h) & (slots_.size() - 1);
        std::ptrdiff_t g = -1;
        while (slots_[s] >= 0) {
            const std::ptrdiff_t cand = slots_[s];
            if (group_hash_[static_cast<size_t>(cand)] == h && same_as(cand)) {
                g = cand;
                break;
            }
            s = (s + 1) & (slots_.size() - 1);
        }
        formed = g < 0;
        if (formed) {
            g = static_cast<std::ptrdiff_t>(out_.first.size());
            out_.first.push_back(i);
            out_.sizes.push_back(0);
            group_hash_.push_back(h);
            slots_[s] = g;
            if (out_.first.size() * 2 > slots_.size()) grow();
        }
        out_.group_of[static_cast<size_t>(i)] = g;
        ++out_.sizes[static_cast<size_t>(g)];
        return g;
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

// Groups rows 0..n-1 by keys that are Python objects, with the interpreter lock held,
// a block of rows at a time: pending signal handlers (Ctrl-C) run between blocks, and
// one that raises ends the grouping with its exception.
//
// key(i) gives row i's key, borrowed, read at the row's turn and used only until the
// next pause; hash(key, h) sets a key's hash and returns false to give up (the
// grouping then returns false); same(a, b) tells whether two keys of equal hash are
// equal, neither running Python code.  After every pause reread() takes the rows anew
// and returns false when they can no longer be read as before (the grouping gives up).
// Each group holds the key that formed it, and later rows are compared with that key,
// never with its row, so a handler that rewrites rows already grouped changes neither
// the groups found so far nor what they are compared with, and leaves nothing
// dangling.
template <class Reread, class Key, class Hash, class Same>
bool group_rows_by(std::ptrdiff_t n, Reread&& reread, Key&& key, Hash&& hash, Same&& same, RowGroups& out) {
    constexpr std::ptrdiff_t block = std::ptrdiff_t(1) << 16;
    RowGrouper grouper(n, out);
    std::vector<py::object> formed_by;  // group g's key as row first[g] held it then
    for (std::ptrdiff_t begin = 0; begin < n; begin += block) {
        if (begin > 0) {
            check_signals();
            if (!reread()) return false;
        }
        const std::ptrdiff_t end = n - begin > block ? begin + block : n;
        for (std::ptrdiff_t i = begin; i < end; ++i) {
            PyObject* k = key(i);
            std::uint64_t h;
            if (!hash(k, h)) return false;
            bool formed;
            grouper.place(
                i, h, [&](std::ptrdiff_t g) { return same(formed_by[static_cast<size_t>(g)].ptr(), k); }, formed);
            if (formed) formed_by.push_back(py::reinterpret_borrow<py::object>(k));
        }
    }
    return true;
}

}  // namespace brel
