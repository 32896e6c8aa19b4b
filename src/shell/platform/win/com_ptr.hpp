#pragma once
// An owning COM pointer: one reference, released when it goes.
#include <unknwn.h>

namespace quillet::shell::win {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& other) : m_ptr(other.m_ptr) {
    if (m_ptr != nullptr) m_ptr->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  ComPtr& operator=(ComPtr other) noexcept {
    T* old = m_ptr;
    m_ptr = other.m_ptr;
    other.m_ptr = old;
    return *this;
  }

  // Takes over a reference the caller already holds.
  static ComPtr adopt(T* ptr) {
    ComPtr out;
    out.m_ptr = ptr;
    return out;
  }
  // Adds a reference of its own.
  static ComPtr retain(T* ptr) {
    if (ptr != nullptr) ptr->AddRef();
    return adopt(ptr);
  }

  void reset() {
    if (m_ptr != nullptr) m_ptr->Release();
    m_ptr = nullptr;
  }
  // For out parameters: releases what it held and hands out the slot.
  T** put() {
    reset();
    return &m_ptr;
  }
  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  T* m_ptr = nullptr;
};

}  // namespace quillet::shell::win
