// A list that keeps only its newest `max` entries.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace qentutil::list {

template <class T>
class ListDequeMax {
public:
    explicit ListDequeMax(std::size_t max) : max_(max) {}

    // Appends at the back; beyond `max` the oldest entry is dropped.
    void push(T item) {
        list_.push_back(std::move(item));
        while (list_.size() > max_) list_.pop_front();
    }

    // Takes the oldest entry out.
    std::optional<T> pop_front() {
        if (list_.empty()) return std::nullopt;
        std::optional<T> v(std::move(list_.front()));
        list_.pop_front();
        return v;
    }

    std::size_t size() const noexcept { return list_.size(); }
    bool empty() const noexcept { return list_.empty(); }
    std::size_t max() const noexcept { return max_; }

    auto begin() const { return list_.cbegin(); }
    auto end() const { return list_.cend(); }

private:
    std::deque<T> list_;
    std::size_t max_;
};

}  // namespace qentutil::list
