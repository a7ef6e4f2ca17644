// Failures are values: a command body answers either its value or the one
// text that reaches the page. No exception crosses a command boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kavri {

// What went wrong, for code to branch on; the text is for people and may be
// reworded without changing any decision.
enum class FailureKind {
    other,
    offline,      // no answer came from the server
    signed_out,   // the request needs a session and none is held
    too_large,    // an answer went past its size limit
    not_allowed,  // the request was refused before anything was sent
    cancelled,    // the program is quitting
};

// A failure: its kind, and its one text, as a rule a sentence meant for
// the person.
struct Failure {
    FailureKind kind = FailureKind::other;
    std::string text;
};

inline Failure fail(std::string text) { return Failure{FailureKind::other, std::move(text)}; }
inline Failure fail(FailureKind kind, std::string text) { return Failure{kind, std::move(text)}; }

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).text; }
    FailureKind kind() const { return std::get<1>(v_).kind; }
    Failure failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

// A result that carries no value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace kavri
