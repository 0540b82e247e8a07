#include "recorder/screens/portal/buffer_loans.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace pellora::portal {
namespace {

struct Buffer {};

// The loans of one stream whose owner's thread runs posted work when `runPosted` says so.
class BufferLoansTest : public ::testing::Test {
 protected:
  void runPosted() {
    for (auto& work : std::exchange(posted_, {})) work();
  }

  std::vector<Buffer*> givenBack_;
  std::vector<std::function<void()>> posted_;
  std::unique_ptr<BufferLoans<Buffer>> loans_ = std::make_unique<BufferLoans<Buffer>>(
      [this](Buffer* buffer) { givenBack_.push_back(buffer); },
      [this](std::function<void()> work) { posted_.push_back(std::move(work)); });
  Buffer a_, b_, c_;
};

TEST_F(BufferLoansTest, AtMostTwoAreOutAndEachComesBackOnTheOwnersThread) {
  ASSERT_TRUE(loans_->mayLend());
  auto letGoA = loans_->lend(&a_);
  auto letGoB = loans_->lend(&b_);
  EXPECT_FALSE(loans_->mayLend());
  // Let go on another thread: nothing goes back until the owner's thread runs it.
  std::thread([&] { letGoA(); }).join();
  EXPECT_EQ(givenBack_, std::vector<Buffer*>{});
  EXPECT_FALSE(loans_->mayLend());
  runPosted();
  EXPECT_EQ(givenBack_, std::vector<Buffer*>{&a_});
  EXPECT_TRUE(loans_->mayLend());
  auto letGoC = loans_->lend(&c_);
  EXPECT_FALSE(loans_->mayLend());
  letGoC();
  letGoB();
  runPosted();
  EXPECT_EQ(givenBack_, (std::vector<Buffer*>{&a_, &c_, &b_}));
  EXPECT_EQ(loans_->lent(), 0u);
}

TEST_F(BufferLoansTest, APictureOfARemovedBufferNeverGivesBackTheBufferNowAtItsAddress) {
  auto letGoOld = loans_->lend(&a_);
  loans_->removed(&a_);
  EXPECT_EQ(loans_->lent(), 0u);
  // The stream made a new buffer that happens to lie where the old one did, and lent it.
  auto letGoNew = loans_->lend(&a_);
  letGoOld();
  runPosted();
  EXPECT_EQ(givenBack_, std::vector<Buffer*>{});
  EXPECT_EQ(loans_->lent(), 1u);
  letGoNew();
  runPosted();
  EXPECT_EQ(givenBack_, std::vector<Buffer*>{&a_});
}

TEST_F(BufferLoansTest, PicturesLetGoAfterTheStreamIsGoneGiveNothingBack) {
  auto letGoPosted = loans_->lend(&a_);
  auto letGoLater = loans_->lend(&b_);
  letGoPosted();  // posted while the stream lived, run after it went
  loans_.reset();
  runPosted();
  letGoLater();
  runPosted();
  EXPECT_EQ(givenBack_, std::vector<Buffer*>{});
}

}  // namespace
}  // namespace pellora::portal
