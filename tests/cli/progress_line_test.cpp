// The progress line's text and timing, without a terminal.
#include <gtest/gtest.h>

#include "progress.h"

namespace {

using namespace std::chrono_literals;
using progress::Meter;
using progress::Status;
using quillcast::Transfer;

// Being 64 bits wide, these carry products such as 77 * kGiB, which would overflow an int.
constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

TEST(ProgressText, RatesInBinaryUnits) {
  EXPECT_EQ(progress::Rate(1.1 * kMiB), "1.1 MiB/s");
  EXPECT_EQ(progress::Rate(0), "0 B/s");
  // A negative rate is shown as standing still, not with a minus sign.
  EXPECT_EQ(progress::Rate(-5), "0 B/s");
}

TEST(ProgressText, FullLines) {
  // The fields are, in order, the transfer, the bytes done, the bytes expected, the rate and
  // whether it is waiting. 4 of 10 MiB is 40%, which fills 12 of the bar's 30 cells.
  Status download{Transfer::kDownload, 4 * kMiB, 10 * kMiB, 1.1 * kMiB, false};
  EXPECT_EQ(progress::Text(download, 79),
            "downloading  40% [############------------------] 4.0 MiB / 10.0 MiB  1.1 MiB/s");
  Status upload{Transfer::kUpload, 8 * kMiB, 8 * kMiB, std::nullopt, true};
  EXPECT_EQ(progress::Text(upload, 200),
            "adding 100% [##############################] 8.0 MiB / 8.0 MiB  waiting for the node\u2026 (Ctrl-C cancels)");
  // Without an expected size there is neither a percentage nor a bar.
  Status retrieve{Transfer::kRetrieve, 0, std::nullopt, std::nullopt, true};
  EXPECT_EQ(progress::Text(retrieve, 79), "retrieving 0 B  waiting for the node\u2026 (Ctrl-C cancels)");
  retrieve = {Transfer::kRetrieve, 5 * kMiB, std::nullopt, 2.0 * kMiB, false};
  EXPECT_EQ(progress::Text(retrieve, 79), "retrieving 5.0 MiB  2.0 MiB/s");
  // While waiting, the hint takes the place of the rate, even where a rate is given.
  Status stalled{Transfer::kDownload, 100, std::nullopt, 0.0, true};
  EXPECT_EQ(progress::Text(stalled, 79), "downloading 100 B  waiting for the pad server\u2026 (Ctrl-C cancels)");
  // The retrieval's own writing is the slow side.
  Status writing{Transfer::kRetrieve, 5 * kMiB, std::nullopt, 0.0, true, quillcast::WaitingFor::kDisk};
  EXPECT_EQ(progress::Text(writing, 79), "retrieving 5.0 MiB  writing to disk\u2026 (Ctrl-C cancels)");
  EXPECT_EQ(progress::Text(writing, 40), "retrieving 5.0 MiB  writing to disk\u2026");
  // More than announced, or nothing announced: never past 100%, never a bar for nothing.
  Status over{Transfer::kDownload, 2 * kKiB, kKiB, std::nullopt, false};
  // 2 KiB of 1 KiB would be 200% and is held at 100%. The line is exactly 47 columns wide, with
  // the bar at ten cells.
  EXPECT_EQ(progress::Text(over, 47), "downloading 100% [##########] 2.0 KiB / 1.0 KiB");
  // An expected size of 0 is treated like none, so nothing is divided by it.
  Status empty{Transfer::kDownload, 0, 0, std::nullopt, false};
  EXPECT_EQ(progress::Text(empty, 79), "downloading 0 B");
  // Waiting for a pinning service moves no bytes: its status and the time.
  Status pinning;
  pinning.transfer = Transfer::kPin;
  pinning.pinService = "pins.example.org";
  pinning.pinStatus = "queued";
  pinning.elapsed = std::chrono::seconds(4);
  EXPECT_EQ(progress::Text(pinning, 79), "pinning at pins.example.org: queued, 4 s");
  // A line that has nothing left to drop is cut at the width, here after 20 columns.
  EXPECT_EQ(progress::Text(pinning, 20), "pinning at pins.exam");
}

TEST(ProgressText, NarrowTerminalsDropTheBarThenTheTotalThenTheHint) {
  Status s{Transfer::kDownload, 4 * kMiB, 10 * kMiB, std::nullopt, true};
  // With ten cells the line takes exactly 94 columns, so at 93 the bar goes altogether instead of
  // shrinking further. Without the bar it needs 81, so at 79 the total goes too. The Ctrl-C hint
  // follows, then the waiting text, and in the end the line is cut.
  struct Case {
    std::size_t width;
    const char* shown;
  } cases[] = {
      {120, "downloading  40% [############------------------] 4.0 MiB / 10.0 MiB  waiting for the pad server\u2026 (Ctrl-C cancels)"},
      {94, "downloading  40% [####------] 4.0 MiB / 10.0 MiB  waiting for the pad server\u2026 (Ctrl-C cancels)"},
      {93, "downloading  40% 4.0 MiB / 10.0 MiB  waiting for the pad server\u2026 (Ctrl-C cancels)"},
      {79, "downloading  40% 4.0 MiB  waiting for the pad server\u2026 (Ctrl-C cancels)"},
      {60, "downloading  40% 4.0 MiB  waiting for the pad server\u2026"},
      {40, "downloading  40% 4.0 MiB"},
      {14, "downloading  4"},
      {0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(progress::Text(s, c.width), c.shown) << c.width;
}

TEST(ProgressText, EveryWidthIsKept) {
  std::vector<Status> all = {
      {Transfer::kDownload, 123456789, 987654321, 1.5 * kMiB, false},
      {Transfer::kUpload, 5, 1000, std::nullopt, true},
      {Transfer::kRetrieve, 77 * kGiB, std::nullopt, 300.0 * kMiB, false},
      {Transfer::kRetrieve, 0, std::nullopt, std::nullopt, true},
  };
  for (const Status& s : all) {
    for (std::size_t width = 0; width <= 200; ++width) {
      std::string line = progress::Text(s, width);
      ASSERT_LE(progress::Columns(line), width) << line;
      // A cut never leaves half a character.
      ASSERT_EQ(progress::Columns(line + "x"), progress::Columns(line) + 1);
    }
  }
  // The ellipsis is three bytes in UTF-8 but one column: 7 letters, the ellipsis, a space and the
  // x make 10.
  EXPECT_EQ(progress::Columns("waiting\u2026 x"), 10u);
}

// Feeds the meter made-up times counted from start_, so the tests need no sleeping. An empty
// result means that nothing is to be drawn for that report.
class ProgressMeter : public ::testing::Test {
 protected:
  std::optional<Status> At(std::chrono::milliseconds t, std::uint64_t done, Transfer transfer = Transfer::kRetrieve,
                           std::optional<std::uint64_t> expected = std::nullopt) {
    quillcast::Progress report;
    report.transfer = transfer;
    report.done = done;
    report.expected = expected;
    return meter_.Update(report, start_ + t);
  }
  Meter meter_;
  Meter::Clock::time_point start_ = Meter::Clock::now();
};

TEST_F(ProgressMeter, FirstShownAfterHalfASecondThenAtMostTenTimesASecond) {
  EXPECT_FALSE(At(0ms, 0));
  EXPECT_FALSE(At(250ms, 100));
  EXPECT_FALSE(At(499ms, 200));
  std::optional<Status> first = At(500ms, 300);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->done, 300u);
  EXPECT_FALSE(first->waiting);
  int shown = 0;
  // One report per millisecond from 501 to 1499. After the line at 500 the next are due at 600,
  // 700 and so on up to 1400, which makes 9.
  for (int ms = 501; ms < 1500; ++ms) shown += At(std::chrono::milliseconds(ms), 300 + ms).has_value();
  EXPECT_EQ(shown, 9);
}

TEST_F(ProgressMeter, WaitingAfterTwoSecondsWithoutAByte) {
  At(0ms, 0);
  At(500ms, 10);
  // The last new byte came at 500 ms, so this is 1.9 s later and the next report exactly 2 s. The
  // reports lie at least 100 ms apart, so each has a result to look into.
  EXPECT_FALSE(At(2400ms, 10)->waiting);
  EXPECT_TRUE(At(2500ms, 10)->waiting);
  EXPECT_TRUE(At(2750ms, 10)->waiting);
  EXPECT_FALSE(At(3000ms, 11)->waiting);
}

TEST_F(ProgressMeter, RateFollowsTheLastSeconds) {
  std::optional<Status> last;
  // 1 MiB/s for 5 s, then 4 MiB/s for 5 s.
  for (int ms = 0; ms <= 10000; ms += 50) {
    // Continuous at the change of speed: 5 MiB at 5000 ms by either formula, then 9 MiB at 6000
    // ms.
    std::uint64_t done = ms <= 5000 ? ms * kMiB / 1000 : 5 * kMiB + (ms - 5000) * 4 * kMiB / 1000;
    // Reports come every 50 ms but are shown at most every 100 ms, so the last one shown is kept.
    if (auto s = At(std::chrono::milliseconds(ms), done)) last = s;
    if (ms == 5000) {
      ASSERT_TRUE(last && last->rate);
      EXPECT_NEAR(*last->rate, 1.0 * kMiB, 0.05 * kMiB);
    }
  }
  ASSERT_TRUE(last && last->rate);
  // The average over the whole run would be 25 MiB in 10 s, or 2.5 MiB/s, so this holds only if
  // the slow first half no longer counts.
  EXPECT_NEAR(*last->rate, 4.0 * kMiB, 0.05 * kMiB);
}

TEST_F(ProgressMeter, RateAfterAPauseIsTheSpeedSinceItEnded) {
  // Nothing for 2.5 s (a node thinking), then 1 MiB/s.
  for (int ms = 0; ms <= 2500; ms += 100) At(std::chrono::milliseconds(ms), 0);
  std::optional<Status> s;
  // Half a MiB has arrived by 3000 ms. Measured from the start that would be about 0.17 MiB/s, so
  // the pause has to be left out to reach 1 MiB/s.
  for (int ms = 2600; ms <= 3000; ms += 100) s = At(std::chrono::milliseconds(ms), (ms - 2500) * kMiB / 1000);
  ASSERT_TRUE(s && s->rate);
  EXPECT_NEAR(*s->rate, 1.0 * kMiB, 0.05 * kMiB);
}

TEST_F(ProgressMeter, ANewTransferOrAResetStartsAfresh) {
  At(0ms, 0, Transfer::kDownload, 100);
  EXPECT_TRUE(At(600ms, 100, Transfer::kDownload, 100));
  // A change of transfer starts the half second again: 700 ms plus 500 ms is 1200 ms, so 1100 ms
  // is still too early.
  EXPECT_FALSE(At(700ms, 0, Transfer::kUpload, 100));
  EXPECT_FALSE(At(1100ms, 50, Transfer::kUpload, 100));
  std::optional<Status> upload = At(1200ms, 60, Transfer::kUpload, 100);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->transfer, Transfer::kUpload);
  EXPECT_EQ(upload->expected, 100u);
  // The same delay applies after a reset, from the first report at 1300 ms to the first line at
  // 1800 ms.
  meter_.Reset();
  EXPECT_FALSE(At(1300ms, 0));
  EXPECT_FALSE(At(1700ms, 0));
  EXPECT_TRUE(At(1800ms, 0));
}

}  // namespace
