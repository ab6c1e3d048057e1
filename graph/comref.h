// A small owner of one COM reference, for locals: whatever path a function
// leaves by, the reference it holds is released exactly once.
#pragma once
#include <unknwn.h>

template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}  // takes over a reference already owned
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { Reset(); }

  void Reset() {
    if (p_) {
      p_->Release();
      p_ = nullptr;
    }
  }
  // Hands the reference over to the caller.
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Replaces the held reference with a new one of its own.
  void Assign(T* p) {
    if (p) p->AddRef();
    Reset();
    p_ = p;
  }
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};
