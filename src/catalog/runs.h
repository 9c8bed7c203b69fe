#pragma once
// A read-only list kept as consecutive runs, each shared and never changed once made. A scan makes
// one run per source, so a rescan takes an unchanged source's run from the catalog before as it is:
// copying 100,000 entries one by one cost more than reading the changed folder.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <vector>

namespace morvo {

template <class T> class Runs {
public:
    using Run = std::shared_ptr<const std::vector<T>>;
    using value_type = T;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        reference operator*() const { return *p_; }
        pointer operator->() const { return p_; }
        reference operator[](difference_type n) const { return *(*this + n); }
        const_iterator& operator++() {
            if (++at_ < list_->starts_[run_ + 1])
                ++p_;
            else
                seek(at_);
            return *this;
        }
        const_iterator operator++(int) {
            auto was = *this;
            ++*this;
            return was;
        }
        const_iterator& operator--() {
            if (p_ && at_ > list_->starts_[run_]) {
                --at_;
                --p_;
            } else
                seek(at_ - 1);
            return *this;
        }
        const_iterator operator--(int) {
            auto was = *this;
            --*this;
            return was;
        }
        const_iterator& operator+=(difference_type n) {
            seek(static_cast<size_t>(static_cast<difference_type>(at_) + n));
            return *this;
        }
        const_iterator& operator-=(difference_type n) { return *this += -n; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

        // The position in the whole list.
        size_t index() const { return at_; }

    private:
        friend class Runs;
        const_iterator(const Runs* list, size_t at) : list_(list) { seek(at); }
        void seek(size_t at) {
            at_ = at;
            run_ = list_->runAt(at);
            p_ = run_ < list_->runs_.size() ? list_->runs_[run_]->data() + (at - list_->starts_[run_])
                                            : nullptr;
        }

        const Runs* list_ = nullptr;
        size_t at_ = 0;
        size_t run_ = 0;
        const T* p_ = nullptr;
    };
    using iterator = const_iterator;

    Runs() = default;
    Runs(std::vector<T> all) {
        if (!all.empty())
            add(std::make_shared<const std::vector<T>>(std::move(all)));
    }
    Runs(std::initializer_list<T> all) : Runs(std::vector<T>(all)) {}
    // The runs in order; empty ones are dropped.
    static Runs of(std::vector<Run> runs) {
        Runs out;
        out.runs_.reserve(runs.size());
        out.starts_.reserve(runs.size() + 1);
        for (auto& run : runs)
            if (run && !run->empty())
                out.add(std::move(run));
        return out;
    }

    size_t size() const { return starts_.back(); }
    bool empty() const { return size() == 0; }
    const T& operator[](size_t i) const {
        if (runs_.size() == 1)
            return (*runs_.front())[i];
        const size_t r = runAt(i);
        return (*runs_[r])[i - starts_[r]];
    }
    const T& at(size_t i) const {
        if (i >= size())
            throw std::out_of_range("Runs::at");
        return (*this)[i];
    }
    const T& front() const { return runs_.front()->front(); }
    const T& back() const { return runs_.back()->back(); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

    const std::vector<Run>& runs() const { return runs_; }
    // The run that is exactly [from, to), to share as it is; none when the range is not one run.
    Run shared(const_iterator from, const_iterator to) const {
        if (from == to || from.run_ >= runs_.size() || from.at_ != starts_[from.run_] ||
            to.at_ != starts_[from.run_ + 1])
            return nullptr;
        return runs_[from.run_];
    }
    // Calls `f` with each consecutive piece of [from, to) that lies in one run.
    template <class F> void spans(const_iterator from, const_iterator to, F&& f) const {
        while (from < to) {
            const size_t end = std::min(to.at_, starts_[from.run_ + 1]);
            f(std::span<const T>(from.p_, end - from.at_));
            from = const_iterator(this, end);
        }
    }
    // The position of an element of the list, given its address; size() when it is not one.
    size_t indexOf(const T* element) const {
        for (size_t r = 0; r < runs_.size(); ++r) {
            const T* first = runs_[r]->data();
            if (element >= first && element < first + runs_[r]->size())
                return starts_[r] + static_cast<size_t>(element - first);
        }
        return size();
    }

    bool operator==(const Runs& other) const {
        return size() == other.size() && std::equal(begin(), end(), other.begin());
    }

private:
    void add(Run run) {
        starts_.push_back(starts_.back() + run->size());
        runs_.push_back(std::move(run));
    }
    // The run holding position `at`; runs().size() past the end.
    size_t runAt(size_t at) const {
        return static_cast<size_t>(std::upper_bound(starts_.begin() + 1, starts_.end(), at) -
                                   (starts_.begin() + 1));
    }

    std::vector<Run> runs_;
    std::vector<size_t> starts_{0};
};

} // namespace morvo

namespace morvo {

// One value per source, each shared and never changed once made, so that a rescan keeps an
// unchanged source's value (its registry of a few hundred keys) without copying it.
template <class T> class PerSource {
public:
    using Value = std::shared_ptr<const T>;

    PerSource() = default;
    PerSource(std::initializer_list<T> values) {
        for (const auto& v : values)
            push_back(v);
    }
    PerSource(const std::vector<T>& values) {
        for (const auto& v : values)
            push_back(v);
    }

    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const T& operator[](size_t i) const { return *values_[i]; }
    const T& at(size_t i) const { return *values_.at(i); }
    const Value& shared(size_t i) const { return values_[i]; }
    void push_back(T value) { values_.push_back(std::make_shared<const T>(std::move(value))); }
    void push_back(Value value) { values_.push_back(value ? std::move(value) : std::make_shared<const T>()); }
    void pop_back() { values_.pop_back(); }
    void resize(size_t n) {
        values_.resize(std::min(n, values_.size()));
        while (values_.size() < n)
            push_back(T{});
    }

    bool operator==(const PerSource& other) const {
        return size() == other.size() &&
               std::equal(values_.begin(), values_.end(), other.values_.begin(),
                          [](const Value& a, const Value& b) { return a == b || *a == *b; });
    }
    bool operator==(const std::vector<T>& other) const { return *this == PerSource(other); }

    // For test messages.
    friend std::ostream& operator<<(std::ostream& out, const PerSource& list) {
        return out << list.size() << " values";
    }

private:
    std::vector<Value> values_;
};

} // namespace morvo
