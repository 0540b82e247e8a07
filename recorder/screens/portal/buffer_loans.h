#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

// The bookkeeping of pictures lent out of a video stream's buffers: which buffers are out, under
// which loan number, and their way back into the stream. A buffer is only an address here, to
// compare and to hand back.
namespace pellora::portal {

template <class Buffer>
class BufferLoans {
 public:
  // Buffers out at a time: the newest picture, and the one before it that a holder has not let
  // go yet. Any more pictures are copies, so the producer always has buffers to draw in.
  static constexpr size_t kMost = 2;

  // Puts a buffer back into the stream. Runs on the owner's thread, never after the loans are
  // destroyed.
  using GiveBack = std::function<void(Buffer*)>;
  // Runs work on the owner's thread: at once when called there, else later from its loop.
  using Post = std::function<void(std::function<void()>)>;

  BufferLoans(GiveBack giveBack, Post post)
      : state_(std::make_shared<State>(State{{}, 0, std::move(giveBack)})),
        post_(std::move(post)) {}
  // Hand-backs from here on (pictures outliving the stream) give nothing back.
  ~BufferLoans() = default;
  BufferLoans(const BufferLoans&) = delete;
  BufferLoans& operator=(const BufferLoans&) = delete;

  bool mayLend() const { return state_->out.size() < kMost; }
  size_t lent() const { return state_->out.size(); }

  // Lends `buffer` (mayLend() must hold) and answers what the picture's last holder calls, once,
  // on any thread, when it lets go: the buffer goes back on the owner's thread.
  std::function<void()> lend(Buffer* buffer) {
    const uint64_t loan = ++state_->made;
    state_->out[buffer] = loan;
    return [living = std::weak_ptr<State>(state_), post = post_, buffer, loan] {
      post([living, buffer, loan] {
        if (const auto state = living.lock()) state->giveBack(buffer, loan);
      });
    };
  }

  // The stream dropped `buffer`: it is not given back, and a later buffer at its address is
  // another one, so the loan number of the dropped one no longer matches.
  void removed(Buffer* buffer) { state_->out.erase(buffer); }

 private:
  struct State {
    std::unordered_map<Buffer*, uint64_t> out;  // lent and not yet back, by loan number
    uint64_t made = 0;
    GiveBack back;

    void giveBack(Buffer* buffer, uint64_t loan) {
      const auto it = out.find(buffer);
      if (it == out.end() || it->second != loan) return;
      out.erase(it);
      back(buffer);
    }
  };

  std::shared_ptr<State> state_;
  Post post_;
};

}  // namespace pellora::portal
