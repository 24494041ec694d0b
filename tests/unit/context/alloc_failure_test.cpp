// A refused heap request: one line with the size on standard error, then abort.

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>

namespace {

// Larger than any heap can grant, and hidden from the optimiser.
volatile std::size_t huge = std::size_t{1} << 62;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The expected size is 1 << 62 = 4611686018427387904. The anchors require this one line to be the
// child's whole standard error.
TEST(AllocationFailureTest, ReportsTheSizeAndAborts) {
  if (sanitized) GTEST_SKIP() << "the address sanitizer's allocator reports refused requests itself";
  EXPECT_EXIT(
      {
        void* volatile p = ::operator new(huge);
        (void)p;
      },
      ::testing::KilledBySignal(SIGABRT), "^memory allocation of 4611686018427387904 bytes failed\n$");
  // Array new and aligned new must reach the same report; these patterns are unanchored, so only
  // the text is checked.
  EXPECT_EXIT(
      {
        void* volatile p = new char[huge];
        (void)p;
      },
      ::testing::KilledBySignal(SIGABRT), "memory allocation of 4611686018427387904 bytes failed");
  EXPECT_EXIT(
      {
        void* volatile p = ::operator new (huge, std::align_val_t{64});
        (void)p;
      },
      ::testing::KilledBySignal(SIGABRT), "memory allocation of 4611686018427387904 bytes failed");
}

TEST(AllocationFailureTest, NothrowFormsStillAnswerNull) {
  if (sanitized) GTEST_SKIP() << "the address sanitizer's allocator reports refused requests itself";
  // The nothrow forms must still return null instead of aborting.
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new (huge, std::align_val_t{64}, std::nothrow), nullptr);
}

TEST(AllocationFailureTest, OrdinaryRequestsSucceed) {
  // Size 0 is included because operator new(0) must still return a non-null pointer.
  for (std::size_t size : {0, 1, 24, 4096, 1 << 20}) {
    auto* p = static_cast<unsigned char*>(::operator new(size));
    ASSERT_NE(p, nullptr);
    // Writing the last byte shows the whole block is usable; a zero-size block has no byte to
    // write.
    if (size) p[size - 1] = 1;
    ::operator delete(p);
  }
  void* aligned = ::operator new (100, std::align_val_t{256});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 256, 0u);
  ::operator delete (aligned, std::align_val_t{256});
}

TEST(AllocationFailureTest, AnInstalledNewHandlerRunsFirst) {
  if (sanitized) GTEST_SKIP() << "the address sanitizer's allocator reports refused requests itself";
  EXPECT_EXIT(
      {
        std::set_new_handler([] {
          std::fputs("handler ran\n", stderr);
          // The handler removes itself: while a handler is installed, operator new keeps calling
          // it, so clearing it sends the next failure to the report.
          std::set_new_handler(nullptr);
        });
        void* volatile p = ::operator new(huge);
        (void)p;
      },
      ::testing::KilledBySignal(SIGABRT), "handler ran\nmemory allocation of 4611686018427387904 bytes failed");
}

}  // namespace
