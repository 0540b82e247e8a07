/*
 * Carries stereo float frames from one producer thread into a WAV file written on a separate
 * writer thread. `write` copies frames into a ring and advances the `written` counter. Frames that
 * cannot be queued, and explicit silence, build up a pending gap, which `publishPendingGap` stores
 * in a gap slot at the current `written` position. `run` loops on a timer or a wake: `drain`
 * writes ring frames up to each gap, then that gap's silence, and `keepDurable` refreshes the
 * header and syncs periodically. `close` publishes any leftover gap, sets the stop flag and waits
 * for the thread's last drain and file close.
 */
#include "recorder/capture/wav_writer.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "recorder/capture/audio_object.h"

namespace pellora {

namespace {

// Each counter one side publishes is stored with release and read by the other side with acquire;
// a side reads its own counters relaxed.
constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

}  // namespace

// Without an explicit size the ring holds ringSeconds of device frames, e.g. 48000 × 30 =
// 1,440,000 frames; a non-positive rate gives 0, which the next check rejects.
WavWriter::WavWriter(Options options)
    : ringFrames_(options.ringFrames.value_or(
          options.deviceRate > 0 ? std::size_t(options.deviceRate * double(ringSeconds)) : 0)),
      gapSlots_(options.gapSlots),
      interval_(options.drainInterval),
      syncInterval_(options.syncInterval),
      closeLimit_(options.closeLimit),
      refreshesHeader_(options.refreshesHeader),
      beforeEachDrain_(std::move(options.beforeEachDrain)),
      betweenCounterLoads_(std::move(options.betweenCounterLoads)),
      writeFrames_(std::move(options.writeFrames)) {
  // Both sizes are used as modulus divisors in `write` and `drain`, so zero cannot be allowed.
  if (ringFrames_ < 1 || gapSlots_ < 1) throw AudioObject::Failure("size the audio ring", -1);
  file_ = WavFile::create(options.path, options.deviceRate, options.creation);
  if (!writeFrames_) {
    writeFrames_ = [](WavFile& file, std::uint32_t frames, const AudioBufferList& list) {
      return file.write(list.buffers[0].data, frames);
    };
  }
  // Interleaved stereo, two floats per frame, so frame i starts at float i × 2.
  ring_ = std::make_unique<float[]>(ringFrames_ * 2);
  counters_ = std::make_unique<Counters>();
  // All positions are absolute counts that only grow; a slot index is always count % size.
  for (auto& w : counters_->words) w.store(0, relaxed);
  gaps_ = std::make_unique<Gap[]>(gapSlots_);
  // make_unique value-initialises the array, so this is a block of zero samples that `drain`
  // writes repeatedly, silenceFrames at a time.
  silence_ = std::make_unique<float[]>(silenceFrames * 2);
  lastSync_ = std::chrono::steady_clock::now();
  // The thread starts last, once every member it reads has been set.
  thread_ = std::thread([this] { run(); });
}

WavWriter::~WavWriter() {
  // After `close` has joined the thread, nothing is left to stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(stopLock_);
    stopRequested_ = true;
  }
  signalWake();
  thread_.join();
}

AudioStatus WavWriter::drop(std::uint32_t count) noexcept {
  // Only the producer writes `pendingGap`, so a plain load plus store needs no atomic add.
  word(pendingGap).store(word(pendingGap).load(relaxed) + count, relaxed);
  tally_.record(audio::kRingFull);
  return audio::kRingFull;
}

void WavWriter::writeSilence(std::uint64_t count) noexcept {
  if (count == 0) return;
  // The same path as a dropped write: a gap published at the current position, filled with
  // silence by the drain. A gap that finds no free slot waits in `pendingGap` for the next
  // write or the close.
  word(pendingGap).store(word(pendingGap).load(relaxed) + count, relaxed);
  publishPendingGap();
}

// Returns false only when every slot is still unconsumed. With 4096 slots, published 5000 and
// gapsDrained 904, all 4096 are in flight, so the pending count waits.
bool WavWriter::publishPendingGap() noexcept {
  const std::uint64_t pending = word(pendingGap).load(relaxed);
  if (pending == 0) return true;
  const std::uint64_t published = word(gapsPublished).load(relaxed);
  if (published - word(gapsDrained).load(acquire) >= gapSlots_) return false;
  // The slot is filled before the release store of `gapsPublished`, so `drain` sees it whole. Its
  // position is `written` now, so the silence falls after every frame queued before the drop.
  gaps_[published % gapSlots_] = Gap{word(written).load(relaxed), pending};
  word(pendingGap).store(0, relaxed);
  word(gapsPublished).store(published + 1, release);
  return true;
}

AudioStatus WavWriter::write(const float* frames, std::uint32_t count) noexcept {
  const std::uint64_t head = word(written).load(relaxed);
  const std::uint64_t tail = word(drained).load(acquire);
  // head − tail is the number of frames queued. With ringFrames 100, head 250 and tail 180, 70 are
  // queued and 30 are free, so a write of 40 frames is dropped.
  const std::uint64_t free = ringFrames_ - (head - tail);
  if (count > 0 && free < count) return drop(count);
  // A pending gap must be placed before new frames go in, or those frames would come before the
  // silence. With no free slot the write is dropped and joins the gap.
  if (!publishPendingGap()) return drop(count);
  const std::size_t start = head % ringFrames_;
  // Splits the copy at the ring's end: with ringFrames 100, start 90 and count 30, 10 frames go at
  // the end and 20 at the front.
  const std::size_t first = std::min<std::size_t>(count, ringFrames_ - start);
  if (first > 0) std::memcpy(ring_.get() + start * 2, frames, first * 2 * sizeof(float));
  if (first < count) {
    std::memcpy(ring_.get(), frames + first * 2, (count - first) * 2 * sizeof(float));
  }
  // The release store makes the copied samples visible to the drain's acquire load of `written`.
  word(written).store(head + count, release);
  tally_.record(0);
  return 0;
}

void WavWriter::writeChunk(const float* frames, std::uint64_t count) {
  // Byte size is frames × 2 channels × 4 bytes.
  const AudioBuffer buffer{2, std::uint32_t(count * 2 * sizeof(float)), frames};
  const AudioBufferList list{1, &buffer};
  const AudioStatus status = writeFrames_(*file_, std::uint32_t(count), list);
  if (status != 0) tally_.count(status);  // those frames are lost, not retried
}

bool WavWriter::drain() {
  std::uint64_t tail = word(drained).load(relaxed);
  // `head` is loaded before `gapsPublished`. Any gap published after this has a position at or
  // beyond `head`, which the check below uses.
  const std::uint64_t head = word(written).load(acquire);
  if (betweenCounterLoads_) betweenCounterLoads_();
  const std::uint64_t published = word(gapsPublished).load(acquire);
  std::uint64_t consumed = word(gapsDrained).load(relaxed);
  bool wrote = false;
  while (true) {
    std::uint64_t target = head;
    std::uint64_t silence = 0;
    // Gaps are taken strictly in publish order, one per loop pass.
    if (consumed < published) {
      const Gap gap = gaps_[consumed % gapSlots_];
      // A gap published after `head` was loaded lies beyond it: its silence waits for the
      // next drain, which will also have the frames before it.
      if (gap.position <= head) {
        target = gap.position;
        silence = gap.length;
      }
    }
    if (silence == 0 && tail >= target) return wrote;
    // Catches up to the target in at most two chunks, split at the ring wrap. `drained` is
    // published after each chunk so the producer gets room back early.
    while (tail < target) {
      const std::uint64_t start = tail % ringFrames_;
      const std::uint64_t n = std::min<std::uint64_t>(ringFrames_ - start, target - tail);
      writeChunk(ring_.get() + start * 2, n);
      wrote = true;
      tail += n;
      word(drained).store(tail, release);
    }
    // No reachable gap: the drain ends once the frames up to `head` are written.
    if (silence == 0) return wrote;
    while (silence > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(silence, silenceFrames);
      writeChunk(silence_.get(), n);
      wrote = true;
      silence -= n;
    }
    // After its silence the gap is consumed, and the loop looks at the next gap or the remaining
    // frames.
    ++consumed;
    word(gapsDrained).store(consumed, release);
  }
}

bool WavWriter::stopRequested() {
  std::lock_guard guard(stopLock_);
  return stopRequested_;
}

void WavWriter::signalWake() {
  {
    std::lock_guard guard(wakeLock_);
    ++wakes_;
  }
  wakeSignal_.notify_one();
}

// `unsynced_` remembers writes since the last syncData, so a quiet period still gets one sync once
// `syncInterval_` has passed since the previous one.
void WavWriter::keepDurable(bool wrote, bool finalPass) {
  if (finalPass) return;  // the file's close writes the final header and fsyncs
  if (wrote) unsynced_ = true;
  if (wrote && refreshesHeader_) {
    if (const AudioStatus status = file_->refreshHeader(); status != 0) tally_.count(status);
  }
  const auto now = std::chrono::steady_clock::now();
  if (unsynced_ && now - lastSync_ >= syncInterval_) {
    lastSync_ = now;
    unsynced_ = false;
    if (const AudioStatus status = file_->syncData(); status != 0) tally_.count(status);
  }
}

void WavWriter::run() {
  pthread_setname_np(pthread_self(), "pellora-wav");
  while (true) {
    if (beforeEachDrain_) beforeEachDrain_();
    // `stop` is read before the drain. Because `close` sets it only after the producer stopped,
    // this drain covers every queued frame and gap.
    const bool stop = stopRequested();
    const bool wrote = drain();
    keepDurable(wrote, stop);
    // A stop seen before the drain means that drain was the last, complete one.
    if (stop) break;
    std::unique_lock guard(wakeLock_);
    // `wakes_` counts signals, so a wake sent while the thread was draining is not lost.
    wakeSignal_.wait_for(guard, interval_, [this] { return wakes_ > 0; });
    if (wakes_ > 0) --wakes_;
  }
  // The close happens here, so that a file system that hangs in it holds only this thread.
  const AudioStatus status = file_->close();
  std::lock_guard guard(stopLock_);
  finished_ = true;
  closeStatus_ = status;
  finishedSignal_.notify_all();
}

void WavWriter::close() {
  if (!stopRequested()) {
    // Retries until a slot frees up, waking the drain each time so it consumes gaps.
    while (word(pendingGap).load(relaxed) > 0 && !publishPendingGap()) {
      signalWake();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  {
    std::lock_guard guard(stopLock_);
    // A second call, or a call after the destructor began stopping, returns here.
    if (stopRequested_) return;
    stopRequested_ = true;
  }
  signalWake();
  AudioStatus status = 0;
  {
    std::unique_lock guard(stopLock_);
    // On timeout the thread is not joined and keeps using this object.
    if (!finishedSignal_.wait_for(guard, closeLimit_, [this] { return finished_; })) {
      hung_ = true;
      throw AudioObject::Failure("close file", WavFile::ioError);
    }
    status = closeStatus_;
  }
  // The join is immediate here, because `finished_` is set as the thread's last step.
  thread_.join();
  tally_.publishPending();
  if (status != 0) throw AudioObject::Failure("close file", status);
}

}  // namespace pellora
