// Errors are values: a fixed text that travels up unchanged until the main loop turns it into a
// fatal log line. Nothing on the data path throws.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tapcat {

// The text of one failure. Its wording is part of the output, so it is carried verbatim.
struct Error {
    std::string text;
};

// Either a value or the Error that prevented it.
template <class T>
class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const {
        assert(ok());
        return std::get<0>(v_);
    }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    // For handing a large error text on without copying it.
    Error& error() {
        assert(!ok());
        return std::get<1>(v_);
    }

  private:
    std::variant<T, Error> v_;
};

// The outcome of an operation that yields nothing but may fail.
class Status {
  public:
    Status() = default;
    Status(Error error) : error_(std::move(error.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& text() const { return error_; }

  private:
    std::string error_;
    bool failed_ = false;
};

}  // namespace tapcat
