#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

class NSObject;

namespace foundation_detail {

// Shared by an object and its weak references. It outlives the object while any weak
// reference exists; `lock` makes "read the pointer, then retain" atomic with respect to
// the object's destruction, so an upgrade yields a live object or nothing.
struct WeakControlBlock {
  std::mutex lock;
  NSObject* object;
  std::atomic<std::size_t> references{1};  // the object's own, plus one per weak reference

  explicit WeakControlBlock(NSObject* target) : object(target) {}
  void addReference() noexcept { references.fetch_add(1, std::memory_order_relaxed); }
  void dropReference() noexcept {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

}  // namespace foundation_detail

// The root of every reference-counted platform object. The strong count starts at one:
// whoever creates an object owns that first reference (the create rule).
class NSObject {
 public:
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  void retain() const noexcept { strongCount_.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept;

 protected:
  NSObject() noexcept = default;
  virtual ~NSObject();

 private:
  template <class T>
  friend class WeakRef;

  // Adds a strong reference unless the count already reached zero.
  bool tryRetain() const noexcept;
  foundation_detail::WeakControlBlock* weakControlBlock() const;

  mutable std::atomic<std::size_t> strongCount_{1};
  mutable std::atomic<foundation_detail::WeakControlBlock*> weakControl_{nullptr};
};

// A strong reference: the one holder for every platform object, whether it came from a
// constructor, a Create/Copy function (adopt) or was borrowed (retain).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  static Ref adopt(T* object) noexcept { return Ref(object); }
  static Ref retain(T* object) noexcept {
    if (object) object->retain();
    return Ref(object);
  }

  Ref(const Ref& other) noexcept : object_(other.object_) {
    if (object_) object_->retain();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(const Ref<U>& other) noexcept : Ref(retain(other.get())) {}  // NOLINT
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(Ref<U>&& other) noexcept : object_(other.leakRef()) {}  // NOLINT

  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) object_->release();
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller, who must release it (a Create function's result).
  [[nodiscard]] T* leakRef() noexcept { return std::exchange(object_, nullptr); }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.object_ == b.object_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.object_ == nullptr; }

 private:
  explicit Ref(T* object) noexcept : object_(object) {}
  T* object_ = nullptr;
};

// Allocates and initialises an object; the caller owns its first reference.
template <class T, class... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// A weak reference. `get()` gives a strong reference that keeps the object alive, or
// nothing once it is gone; it is safe while another thread drops the last strong one.
// An object may hand out weak references to itself from its own constructor.
template <class T>
class WeakRef {
 public:
  WeakRef() noexcept = default;
  explicit WeakRef(T* object) : object_(object) {
    if (object) {
      control_ = static_cast<const NSObject*>(object)->weakControlBlock();
      control_->addReference();
    }
  }
  WeakRef(const WeakRef& other) noexcept : object_(other.object_), control_(other.control_) {
    if (control_) control_->addReference();
  }
  WeakRef(WeakRef&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        control_(std::exchange(other.control_, nullptr)) {}
  WeakRef& operator=(WeakRef other) noexcept {
    std::swap(object_, other.object_);
    std::swap(control_, other.control_);
    return *this;
  }
  ~WeakRef() {
    if (control_) control_->dropReference();
  }

  Ref<T> get() const noexcept {
    if (!control_) return nullptr;
    std::lock_guard guard(control_->lock);
    if (!control_->object || !control_->object->tryRetain()) return nullptr;
    return Ref<T>::adopt(object_);
  }

 private:
  T* object_ = nullptr;
  foundation_detail::WeakControlBlock* control_ = nullptr;
};
