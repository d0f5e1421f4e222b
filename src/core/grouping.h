// Core layer of brel: numbering rows by equal keys, groups in order of first
// appearance, through an open-addressing hash table.  The caller supplies each row's
// hash and the equality of two rows, so any key representation can be grouped.
#pragma once

#include "core/py.h"

#include <algorithm>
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
            if (full()) grow([] { return true; });
        }
        return true;
    }

    // Row i (rows in order, from 0), of hash h, into its group: the first group of equal
    // hash for which same_as(g) is true, or a new one (then `formed` is set).  Returns
    // the group.  The table is not grown here: when full() turns true, grow() must run
    // before the next row is placed.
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
        }
        out_.group_of[static_cast<size_t>(i)] = g;
        ++out_.sizes[static_cast<size_t>(g)];
        return g;
    }

    // True when the table is more than half full.
    bool full() const { return out_.first.size() * 2 > slots_.size(); }

    // Doubles the table.  With millions of groups that takes a while: pause() is called
    // between blocks of the work and returns false to stop it (grow() then returns false,
    // and the grouper must not be used any further).
    template <class Pause>
    bool grow(Pause&& pause) {
        constexpr size_t block = size_t(1) << 16;
        const size_t capacity = slots_.size() * 2;
        std::vector<std::ptrdiff_t> fresh;
        fresh.reserve(capacity);
        while (fresh.size() < capacity) {
            if (!fresh.empty() && !pause()) return false;
            fresh.insert(fresh.end(), std::min(block, capacity - fresh.size()), -1);
        }
        for (size_t q = 0; q < group_hash_.size(); ++q) {
            if (q > 0 && q % block == 0 && !pause()) return false;
            size_t t = static_cast<size_t>(group_hash_[q]) & (capacity - 1);
            while (fresh[t] >= 0) t = (t + 1) & (capacity - 1);
            fresh[t] = static_cast<std::ptrdiff_t>(q);
        }
        slots_ = std::move(fresh);
        return true;
    }

private:
    RowGroups& out_;
    std::vector<std::uint64_t> group_hash_;
    std::vector<std::ptrdiff_t> slots_;
};

// A key made of Python objects: `count` items, borrowed, `stride` slots apart (the
// items of a tuple, or a row of an object array).
struct KeyItems {
    PyObject* const* first = nullptr;
    std::ptrdiff_t stride = 1, count = 0;
    PyObject* operator[](std::ptrdiff_t j) const { return first[j * stride]; }
};

// The items of one key per group, each held by a reference of its own.
class HeldKeys {
public:
    HeldKeys() = default;
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    ~HeldKeys() {
        for (PyObject* x : items_) Py_DECREF(x);
    }

    void add(const KeyItems& key) {
        start_.push_back(items_.size());
        for (std::ptrdiff_t j = 0; j < key.count; ++j) {
            items_.push_back(key[j]);
            Py_INCREF(key[j]);
        }
    }
    KeyItems operator[](std::ptrdiff_t g) const {
        const size_t begin = start_[static_cast<size_t>(g)];
        const size_t end = static_cast<size_t>(g) + 1 < start_.size() ? start_[static_cast<size_t>(g) + 1] : items_.size();
        return {items_.data() + begin, 1, static_cast<std::ptrdiff_t>(end - begin)};
    }

private:
    std::vector<PyObject*> items_;
    std::vector<size_t> start_;
};

// Groups rows 0..n-1 by keys made of Python objects, with the interpreter lock held, a
// block of rows at a time: pending signal handlers (Ctrl-C) run between blocks, and
// one that raises ends the grouping with its exception.
//
// key(i, items) sets row i's key items, read at the row's turn and used only until the
// next pause, and returns false to give up (the grouping then returns false); hash(items,
// h) sets a key's hash, or returns false to give up; same(a, b) tells whether two keys
// of equal hash are equal.  None of them runs Python code.  After every pause reread()
// takes the rows anew and returns false when they can no longer be read as before (the
// grouping gives up).  Each group holds the items of the key that formed it, and later
// rows are compared with those, never with the group's first row, so a handler that
// rewrites rows already grouped changes neither the groups found so far nor what they
// are compared with, and leaves nothing dangling.
template <class Reread, class Key, class Hash, class Same>
bool group_rows_by(std::ptrdiff_t n, Reread&& reread, Key&& key, Hash&& hash, Same&& same, RowGroups& out) {
    constexpr std::ptrdiff_t block = std::ptrdiff_t(1) << 16;
    RowGrouper grouper(n, out);
    HeldKeys formed_by;  // group g's key as row first[g] had it
    for (std::ptrdiff_t begin = 0; begin < n; begin += block) {
        if (begin > 0) {
            check_signals();
            if (!reread()) return false;
        }
        const std::ptrdiff_t end = n - begin > block ? begin + block : n;
        for (std::ptrdiff_t i = begin; i < end; ++i) {
            KeyItems k;
            std::uint64_t h;
            if (!key(i, k) || !hash(k, h)) return false;
            bool formed;
            grouper.place(i, h, [&](std::ptrdiff_t g) { return same(formed_by[g], k); }, formed);
            if (!formed) continue;
            formed_by.add(k);
            // Growing the table with millions of groups pauses too (row i is held).
            if (grouper.full() && !grouper.grow([&] {
                    check_signals();
                    return reread();
                }))
                return false;
        }
    }
    return true;
}

}  // namespace brel
