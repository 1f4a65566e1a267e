#pragma once

// A small list of observers for the kit's observable state: the owner calls
// `notify` after a value changed; the application adapts it to its own
// signals. Not thread-safe: owner and observers share one thread.

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

template <class... Args>
class QMObserverList {
public:
    using Observer = std::function<void(Args...)>;
    using Token = std::size_t;

    Token add(Observer observer) {
        observers_.emplace_back(++lastToken_, std::move(observer));
        return lastToken_;
    }
    void remove(Token token) { std::erase_if(observers_, [&](const auto& entry) { return entry.first == token; }); }

    void notify(Args... args) const {
        // A copy, so that an observer may add or remove observers.
        auto current = observers_;
        for (const auto& [token, observer] : current) observer(args...);
    }

private:
    std::vector<std::pair<Token, Observer>> observers_;
    Token lastToken_ = 0;
};
