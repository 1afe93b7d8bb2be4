#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostral {

// Tag that builds a failed Result: `return Unexpected{error};`.
template <typename E>
struct Unexpected {
    E error;
};
template <typename E>
Unexpected(E) -> Unexpected<E>;

// A value or the error that prevented it. The standard library's std::expected needs C++23,
// which our compilers do not offer; this keeps the same spelling for the parts we use.
//
// A Result is also built straight from an error (`return error;`) whenever the error type cannot
// be taken for a value, so code that reports one kind of error everywhere (the backend client's
// Error, for one) need not wrap each failure. When it could be taken for a value, as in
// Result<std::string, std::string>, only Unexpected builds a failure.
template <typename T, typename E>
class Result {
public:
    Result(T value)
        : storage_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) requires(!std::is_convertible_v<const E&, T>)
        : storage_(std::in_place_index<1>, std::move(error)) {}
    template <typename U>
    Result(Unexpected<U> failure)
        : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    bool hasValue() const { return storage_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & {
        assert(hasValue());
        return std::get<0>(storage_);
    }
    const T& value() const& {
        assert(hasValue());
        return std::get<0>(storage_);
    }
    T&& value() && {
        assert(hasValue());
        return std::get<0>(std::move(storage_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& {
        assert(!hasValue());
        return std::get<1>(storage_);
    }
    E&& error() && {
        assert(!hasValue());
        return std::get<1>(std::move(storage_));
    }

    bool operator==(const Result&) const = default;

private:
    std::variant<T, E> storage_;
};

// Success with nothing to give back, or the error that prevented it.
template <typename E>
class Result<void, E> {
public:
    Result() = default;
    Result(E error)
        : error_(std::move(error)) {}
    template <typename U>
    Result(Unexpected<U> failure)
        : error_(std::move(failure.error)) {}

    bool hasValue() const { return !error_.has_value(); }
    explicit operator bool() const { return hasValue(); }

    const E& error() const& {
        assert(!hasValue());
        return *error_;
    }
    E&& error() && {
        assert(!hasValue());
        return std::move(*error_);
    }

    bool operator==(const Result&) const = default;

private:
    std::optional<E> error_;
};

} // namespace ostral
