#pragma once
// A fixed set of database connections shared by the server's threads. Each thread starts looking at
// a slot of its own, so threads seldom meet on one lock: a request costs no futex call.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace morvo::team {

template <class Connection> class StorePool {
    struct Slot {
        std::mutex mutex;
        std::unique_ptr<Connection> c;
    };

public:
    class Lease {
    public:
        explicit Lease(Slot& slot) : slot_(slot) {}
        ~Lease() { slot_.mutex.unlock(); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() { return *slot_.c; }
        Connection* operator->() { return slot_.c.get(); }

    private:
        Slot& slot_;
    };

    // Only before the pool is used.
    void add(std::unique_ptr<Connection> c) {
        slots_.push_back(std::make_unique<Slot>());
        slots_.back()->c = std::move(c);
    }

    // A free connection, waiting for the thread's own when all are taken.
    Lease take() {
        static std::atomic<std::size_t> threads{0};
        thread_local std::size_t mine = threads++;
        std::size_t n = slots_.size(), start = mine % n;
        for (std::size_t k = 0; k < n; ++k) {
            Slot& s = *slots_[(start + k) % n];
            if (s.mutex.try_lock())
                return Lease(s);
        }
        Slot& s = *slots_[start];
        s.mutex.lock();
        return Lease(s);
    }

private:
    std::vector<std::unique_ptr<Slot>> slots_;
};

} // namespace morvo::team
