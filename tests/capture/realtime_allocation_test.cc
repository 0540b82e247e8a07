// Proves that the real-time path allocates nothing: this executable replaces the global
// allocation functions with counting ones, armed only on the calling thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "recorder/capture/audio_recorder.h"
#include "recorder/capture/level_meter.h"
#include "recorder/capture/testing/fake_audio_hardware.h"
#include "recorder/capture/wav_writer.h"
#include "tests/capture/wav_test_support.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Defined only when neither address nor thread sanitizer is built in, because those supply malloc
// themselves; it switches on the C allocator replacements below and the extra malloc probe in the
// first check.
#define PELLORA_COUNT_C_ALLOCATOR 1
extern "C" {
// glibc's own entry points, declared so the replacements can reach the real allocator without
// calling themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}
#endif

namespace {

// Per-thread switch: only allocations made on a thread inside an AllocationCount scope are
// counted, so work on any other thread, such as a writer thread, never adds to a count.
thread_local bool counting = false;

// The C allocator underneath, without counting a second time.
void* rawMalloc(std::size_t size) {
#ifdef PELLORA_COUNT_C_ALLOCATOR
  // Goes straight to glibc because calling the replaced malloc below would count this allocation a
  // second time.
  return __libc_malloc(size);
#else
  return std::malloc(size);
#endif
}
thread_local long allocations = 0;

void* allocate(std::size_t size) {
  if (counting) ++allocations;
  // A zero-byte new must still return a distinct non-null pointer, so the request is raised to one
  // byte.
  void* memory = rawMalloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (counting) ++allocations;
  const std::size_t align = std::size_t(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at alignment 64 gives (100 + 63) / 64 * 64 = 128.
  void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// Keeps the compiler from eliding a probe allocation.
[[maybe_unused]] void keepAllocation(void* pointer) {
  // The empty asm takes the pointer as an input and clobbers memory, so the compiler must assume
  // the block is used and cannot drop the malloc/free pair.
  asm volatile("" : : "g"(pointer) : "memory");
}

// Counts the allocations made on this thread while it lives.
class AllocationCount {
 public:
  // Zeroes the thread's count before arming, so count() reports only what happens during this
  // object's lifetime; counters share the one flag and total.
  AllocationCount() {
    allocations = 0;
    counting = true;
  }
  ~AllocationCount() { counting = false; }
  long count() const { return allocations; }
};

}  // namespace

// Every replaceable form of new goes through allocate or allocateAligned, so each allocation is
// counted exactly once.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow form turns allocate's bad_alloc into nullptr.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
// Deletes are not counted; only allocations are.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

// The C allocator too, where no sanitizer owns it already.
#ifdef PELLORA_COUNT_C_ALLOCATOR
extern "C" {
// C-level allocations are counted too, so a malloc inside a library call is caught, not only C++
// new.
void* malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(memory, size);
}
}
#endif

namespace pellora {
namespace {

// Proves the counter sees one new and, where malloc is replaced, one malloc; without this, a zero
// in the later checks would prove nothing.
TEST(RealtimeAllocationTest, CountingSeesAnAllocation) {
  long expected = 1;
  AllocationCount counter;
  auto* probe = new int(5);
  delete probe;
#ifdef PELLORA_COUNT_C_ALLOCATOR
  void* block = std::malloc(16);
  keepAllocation(block);
  std::free(block);
  ++expected;
#endif
  EXPECT_EQ(counter.count(), expected);
}

TEST(RealtimeAllocationTest, WriterWriteAndLevelMeterAllocateNothing) {
  testing::TempDir folder;
  WavWriter::Options options;
  options.path = folder.file("rt.wav");
  options.ringFrames = 4096;
  options.gapSlots = 2;
  WavWriter writer(options);
  LevelMeter meter;
  std::vector<float> frames(2 * 1024, 0.25f);
  long counted = 0;
  {
    // Writer, meter and input are all built beforehand, so only write and record run while the
    // counter is armed.
    AllocationCount counter;
    for (int i = 0; i < 64; ++i) {  // fills the ring: queued, dropped, gaps and a full table
      writer.write(frames.data(), 1024);
      writer.write(frames.data(), 0);
      meter.record(0.5f, 0.25f, double(i));
    }
    // The count is copied out before the scope disarms, so the assertion, which may allocate its
    // failure message, runs uncounted.
    counted = counter.count();
  }
  EXPECT_EQ(counted, 0);
  writer.close();
}

TEST(RealtimeAllocationTest, RecorderInputCallbackAllocatesNothing) {
  testing::TempDir folder;
  FakeAudioHardware hardware;
  hardware.addDevice({10, "mic", "Mic", {2}, {}, 48000});
  RecordingRequest request;
  request.mic = InputDevice{10, "mic", "Mic"};
  request.path = folder.file("rec.wav");
  AudioRecorder recorder(hardware, request, [] {});
  std::vector<float> mic(2 * 20000, 0.25f), tap(2 * 20000, -0.5f);
  // Short list: 1024 stereo float frames per buffer, 1024 * 2 * 4 = 8192 bytes.
  const AudioBuffer buffers[2] = {
      {2, std::uint32_t(1024 * 2 * sizeof(float)), mic.data()},
      {2, std::uint32_t(1024 * 2 * sizeof(float)), tap.data()},
  };
  // Long list: all 20000 frames at once, 160000 bytes per buffer, delivered with a default time
  // stamp.
  const AudioBuffer longBuffers[2] = {
      {2, std::uint32_t(mic.size() * sizeof(float)), mic.data()},
      {2, std::uint32_t(tap.size() * sizeof(float)), tap.data()},
  };
  const AudioBufferList list{2, buffers};
  const AudioBufferList longList{2, longBuffers};
  const AudioTimeStamp stamp{hardware.currentHostTime(), true};
  long counted = 0;
  {
    AllocationCount counter;
    for (int i = 0; i < 32; ++i) {
      hardware.deliver(recorder.aggregateDevice(), list, stamp);
      hardware.deliver(recorder.aggregateDevice(), longList, AudioTimeStamp{});
    }
    counted = counter.count();
  }
  EXPECT_EQ(counted, 0);
  // Two deliveries in each of 32 iterations make 64 meter cycles.
  EXPECT_EQ(recorder.meter().cycles(), 64u);

  // After the audio service came back: the first cycle also writes the outage as silence.
  recorder.suspend();
  hardware.addDevice({11, "mic", "Mic", {2}, {}, 48000});
  recorder.resume(InputDevice{11, "mic", "Mic"});
  // A host time well past the last delivery, so the first cycle after resume has an outage to
  // fill.
  const AudioTimeStamp later{hardware.currentHostTime() + 2'000'000'000, true};
  {
    AllocationCount counter;
    hardware.deliver(recorder.aggregateDevice(), list, later);
    counted = counter.count();
  }
  EXPECT_EQ(counted, 0);
  recorder.stop();
}

}  // namespace
}  // namespace pellora
