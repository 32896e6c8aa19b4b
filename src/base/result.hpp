#pragma once
// A value or the user-facing failure text that explains why there is none, with a code
// where callers must tell failures apart. Small stand-in for std::expected (C++23).

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillet {

// kUnusableChoice: a well-formed request asks for what cannot be done (an empty zoom range);
// its text is for the user as it stands, without the wording of a malformed call.
enum class FailureCode { kFailed, kCancelled, kUnusableChoice };

struct Failure {
  std::string text;
  FailureCode code = FailureCode::kFailed;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// A run stopped by a cancel request; "cancelled" is also the text the page receives.
inline Failure cancel_failure() { return Failure{"cancelled", FailureCode::kCancelled}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}            // NOLINT: implicit by design
  Result(Failure failure) : m_state(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool has_value() const noexcept { return m_state.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(m_state);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(m_state);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(m_state));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& {
    assert(!has_value());
    return std::get<1>(m_state).text;
  }
  std::string&& error() && {
    assert(!has_value());
    return std::move(std::get<1>(m_state).text);
  }
  FailureCode code() const {
    assert(!has_value());
    return std::get<1>(m_state).code;
  }
  // The failure, code included, for passing upward unchanged.
  Failure failure() && {
    assert(!has_value());
    return std::get<1>(std::move(m_state));
  }

 private:
  std::variant<T, Failure> m_state;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : m_error(std::move(failure)), m_failed(true) {}  // NOLINT

  bool has_value() const noexcept { return !m_failed; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& error() const& {
    assert(m_failed);
    return m_error.text;
  }
  std::string&& error() && {
    assert(m_failed);
    return std::move(m_error.text);
  }
  FailureCode code() const {
    assert(m_failed);
    return m_error.code;
  }
  Failure failure() && {
    assert(m_failed);
    return std::move(m_error);
  }

 private:
  Failure m_error;
  bool m_failed = false;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace quillet
