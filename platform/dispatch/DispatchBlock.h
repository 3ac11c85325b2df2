/*
 * Erases the type of a callable behind a fixed buffer and a pointer to a static table of
 * operations. The constructor picks the table: one treats the buffer as the callable itself, the
 * other as a pointer to a heap copy. `ops_` alone says whether the buffer holds anything, so
 * copying, moving and destroying consult it first.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

// A callable taking nothing and returning nothing, like std::function<void()>, that keeps
// closures of up to kInlineBytes in place: posting a block that captures a few references
// and numbers allocates nothing. Larger closures go to the heap.
class DispatchBlock {
 public:
  static constexpr std::size_t kInlineBytes = 64;

  DispatchBlock() noexcept = default;
  DispatchBlock(std::nullptr_t) noexcept {}  // NOLINT: as std::function
  // Excluding DispatchBlock itself leaves copies and moves to their own constructors instead of
  // wrapping a block in a block. The callable must be copyable because both tables need a copy
  // operation.
  template <typename F, typename Target = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<Target, DispatchBlock> &&
                                        std::is_invocable_v<Target&> &&
                                        std::is_copy_constructible_v<Target>>>
  DispatchBlock(F&& callable) {  // NOLINT: a lambda converts, as to std::function
    // An empty std::function or a null function pointer makes an empty block, so that operator
    // bool reports it.
    if constexpr (std::is_same_v<Target, std::function<void()>> || std::is_pointer_v<Target>) {
      if (!callable) return;
    }
    if constexpr (fitsInline<Target>()) {
      ::new (storage_) Target(std::forward<F>(callable));
      ops_ = &inlineOps<Target>;
    } else {
      *reinterpret_cast<Target**>(storage_) = new Target(std::forward<F>(callable));
      ops_ = &heapOps<Target>;
    }
  }

  DispatchBlock(const DispatchBlock& other) : ops_(other.ops_) {
    if (ops_) ops_->copy(other.storage_, storage_);
  }
  // The move operation destroys or takes over the other's target, so its `ops_` is cleared to keep
  // its destructor from destroying that again.
  DispatchBlock(DispatchBlock&& other) noexcept : ops_(std::exchange(other.ops_, nullptr)) {
    if (ops_) ops_->move(other.storage_, storage_);
  }
  // Taking the operand by value finishes any copy before reset(), so self-assignment works and a
  // copy that throws leaves this block unchanged.
  DispatchBlock& operator=(DispatchBlock other) noexcept {
    reset();
    ops_ = std::exchange(other.ops_, nullptr);
    if (ops_) ops_->move(other.storage_, storage_);
    return *this;
  }
  ~DispatchBlock() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // The block must not be empty: `ops_` is not checked here.
  void operator()() const { ops_->invoke(const_cast<unsigned char*>(storage_)); }

 private:
  struct Ops {
    void (*invoke)(unsigned char* storage);
    // Copies into empty storage.
    void (*copy)(const unsigned char* from, unsigned char* to);
    // Moves into empty storage and leaves `from` destroyed.
    void (*move)(unsigned char* from, unsigned char* to) noexcept;
    void (*destroy)(unsigned char* storage) noexcept;
  };

  template <typename Target>
  static constexpr bool fitsInline() {
    // The move operation is noexcept, so a type whose move may throw goes to the heap, where
    // moving only copies a pointer. By size, eight 8-byte captures (64 bytes) stay inline and nine
    // (72) do not.
    return sizeof(Target) <= kInlineBytes && alignof(Target) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<Target>;
  }

  template <typename Target>
  static Target& inlineTarget(unsigned char* storage) {
    return *std::launder(reinterpret_cast<Target*>(storage));
  }

  template <typename Target>
  static constexpr Ops inlineOps{
      [](unsigned char* storage) { inlineTarget<Target>(storage)(); },
      [](const unsigned char* from, unsigned char* to) {
        ::new (to) Target(inlineTarget<Target>(const_cast<unsigned char*>(from)));
      },
      [](unsigned char* from, unsigned char* to) noexcept {
        ::new (to) Target(std::move(inlineTarget<Target>(from)));
        inlineTarget<Target>(from).~Target();
      },
      [](unsigned char* storage) noexcept { inlineTarget<Target>(storage).~Target(); },
  };

  template <typename Target>
  static constexpr Ops heapOps{
      [](unsigned char* storage) { (**reinterpret_cast<Target**>(storage))(); },
      [](const unsigned char* from, unsigned char* to) {
        *reinterpret_cast<Target**>(to) = new Target(**reinterpret_cast<Target* const*>(from));
      },
      [](unsigned char* from, unsigned char* to) noexcept {
        *reinterpret_cast<Target**>(to) = *reinterpret_cast<Target**>(from);
      },
      [](unsigned char* storage) noexcept { delete *reinterpret_cast<Target**>(storage); },
  };

  void reset() noexcept {
    // Emptied before the target is destroyed, so a destructor that reaches back to this block
    // finds it empty.
    if (ops_) std::exchange(ops_, nullptr)->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
  const Ops* ops_ = nullptr;
};
