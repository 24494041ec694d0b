// A refused heap request ends the process at once: one line with the requested size on standard
// error, then abort. Nothing is released and no exit status is chosen; std::bad_alloc is never
// thrown, so no catch anywhere can mistake exhausted memory for an ordinary failure. A new-handler
// that someone installs still gets its chance first, as the language has it.
//
// Replaces the global allocation functions; delete stays the library's, which frees with free().
// Under the address sanitizer its own allocator reports and aborts the same way, so this file then
// replaces nothing.

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__)

namespace {

[[noreturn]] void report_and_abort(std::size_t size) noexcept {
  char line[80];
  int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
  std::abort();
}

void* try_allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else if (::posix_memalign(&p, alignment, size) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* allocate_or_abort(std::size_t size, std::size_t alignment) noexcept {
  void* p = try_allocate(size, alignment);
  if (p == nullptr) report_and_abort(size);
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_abort(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_abort(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate_or_abort(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate_or_abort(size, static_cast<std::size_t>(a));
}

// The nothrow forms keep their promise to answer a refusal with null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return try_allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return try_allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return try_allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return try_allocate(size, static_cast<std::size_t>(a));
}

#endif
