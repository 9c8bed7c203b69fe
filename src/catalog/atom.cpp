#include "catalog/atom.h"

#include <array>
#include <mutex>
#include <unordered_set>

namespace morvo {

const std::string Atom::empty_;

namespace {

// A text looked up with its hash, which is worked out once per lookup and kept with each text.
struct Key {
    std::string_view text;
    size_t hash;
};

struct ByHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const noexcept { return k.hash; }
    size_t operator()(const Atom::Rep* r) const noexcept { return r->hash; }
};

struct SameText {
    using is_transparent = void;
    static std::string_view of(const Key& k) { return k.text; }
    static std::string_view of(const Atom::Rep* r) { return r->text; }
    template <class A, class B> bool operator()(const A& a, const B& b) const noexcept {
        return of(a) == of(b);
    }
};

// The table knows every text held, without holding it: the last Atom of a text removes it under
// its shard's lock, and only under that lock may a text be found again. Shards keep the scan's
// threads from waiting on one another.
struct Shard {
    std::mutex lock;
    std::unordered_set<Atom::Rep*, ByHash, SameText> texts;
};

constexpr size_t shardCount = 64;

std::array<Shard, shardCount>& shards() {
    static auto* all = new std::array<Shard, shardCount>(); // outlives every static Atom
    return *all;
}

Shard& shardOf(size_t hash) {
    return shards()[(hash >> 7) % shardCount];
}

} // namespace

// Lasting texts this thread found, by hash: they are never freed, so they are taken from here
// without the shard's lock.
thread_local std::array<Atom::Rep*, 256> lastingSeen{};

Atom::Atom(std::string_view text) {
    if (text.empty())
        return;
    const size_t hash = std::hash<std::string_view>{}(text);
    Rep*& seen = lastingSeen[hash & (lastingSeen.size() - 1)];
    if (seen && seen->hash == hash && seen->text == text) {
        rep_ = seen;
        return;
    }
    Shard& shard = shardOf(hash);
    std::lock_guard guard(shard.lock);
    if (auto found = shard.texts.find(Key{text, hash}); found != shard.texts.end()) {
        rep_ = *found;
        count(rep_);
        if (rep_->count.load(std::memory_order_relaxed) & kept)
            seen = rep_;
        return;
    }
    rep_ = new Rep{{1}, hash, std::string(text)};
    try {
        shard.texts.insert(rep_);
    } catch (...) {
        delete rep_;
        throw;
    }
}

void Atom::release() noexcept {
    if (!rep_)
        return;
    // Above one the count drops without the lock; the last holder takes it, so that no lookup can
    // find the text while it goes.
    std::uint32_t count = rep_->count.load(std::memory_order_relaxed);
    while (count > 1) {
        if (count & kept)
            return;
        if (rep_->count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
            return;
    }
    Shard& shard = shardOf(rep_->hash);
    {
        std::lock_guard guard(shard.lock);
        if (rep_->count.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        shard.texts.erase(rep_);
    }
    delete rep_;
    rep_ = nullptr;
}

size_t Atom::held() {
    size_t n = 0;
    for (Shard& shard : shards()) {
        std::lock_guard guard(shard.lock);
        n += shard.texts.size();
    }
    return n;
}

} // namespace morvo
