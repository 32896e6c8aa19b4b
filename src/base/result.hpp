#pragma once
// A value or the user-facing failure text that explains why there is none.
// Small stand-in for std::expected<T, std::string> (C++23).

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillet {

struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}                 // NOLINT: implicit by design
  Result(Failure failure) : m_state(std::in_place_index<1>, std::move(failure.text)) {}  // NOLINT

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
    return std::get<1>(m_state);
  }
  std::string&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(m_state));
  }

 private:
  std::variant<T, std::string> m_state;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : m_error(std::move(failure.text)), m_failed(true) {}  // NOLINT

  bool has_value() const noexcept { return !m_failed; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& error() const& {
    assert(m_failed);
    return m_error;
  }
  std::string&& error() && {
    assert(m_failed);
    return std::move(m_error);
  }

 private:
  std::string m_error;
  bool m_failed = false;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace quillet
