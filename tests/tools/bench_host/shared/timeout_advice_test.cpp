// The response time-out suggested from what the line did, at its boundaries.
#include <gtest/gtest.h>

#include "shared/timeout_advice.h"

namespace bench_host_test {
namespace {

using Verdict = bench_host::TimeoutAdvice::Verdict;

// The need is the request's wire time plus the longest response. The rows expect a suggestion of
// twice the need, rounded up to a multiple of 10 and at least 50. The configured value is too
// tight when it is below the need itself, and far above when it exceeds four times the suggestion.
struct AdviceCase {
  const char* name;
  double request_wire_ms;
  double response_max_ms;
  long configured_ms;
  int suggested_ms;
  Verdict verdict;
};

class TimeoutAdviceRule : public testing::TestWithParam<AdviceCase> {};

TEST_P(TimeoutAdviceRule, SuggestsAndJudges) {
  const AdviceCase& c = GetParam();
  // For 10.0 and 20.001 the need is 30.001 ms, twice that is 60.002, and the suggestion is 70.
  // With a suggestion of 50, a configured 200 still fits and 201 is far above.
  const bench_host::TimeoutAdvice advice =
      bench_host::advise_timeout(c.request_wire_ms, c.response_max_ms, c.configured_ms);
  EXPECT_EQ(advice.suggested_ms, c.suggested_ms);
  EXPECT_EQ(advice.verdict, c.verdict) << bench_host::verdict_word(advice.verdict);
}

// 8.333 ms is an 8-character request at 9600 baud 8N1.
const AdviceCase kCases[] = {
    {"fast_line_gets_the_floor", 0.7, 1.0, 100, 50, Verdict::fits},
    {"twice_the_need_exactly_50", 8.333, 16.667, 100, 50, Verdict::fits},
    {"just_over_50_goes_to_60", 8.333, 16.668, 100, 60, Verdict::fits},
    {"a_multiple_of_10_stays", 10.0, 20.0, 100, 60, Verdict::fits},
    {"just_over_a_multiple_goes_up", 10.0, 20.001, 100, 70, Verdict::fits},
    {"four_times_is_not_far_above", 1.0, 1.0, 200, 50, Verdict::fits},
    {"over_four_times_is_far_above", 1.0, 1.0, 201, 50, Verdict::far_above},
    {"the_examples_1000_ms", 8.333, 3.0, 1000, 50, Verdict::far_above},
    {"equal_to_the_need_is_not_too_tight", 8.333, 41.667, 50, 100, Verdict::fits},
    {"below_the_need_is_too_tight", 8.333, 41.668, 50, 110, Verdict::too_tight},
    {"a_slave_slower_than_the_timeout", 5.0, 300.0, 100, 610, Verdict::too_tight},
};

INSTANTIATE_TEST_SUITE_P(Boundaries, TimeoutAdviceRule, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TimeoutAdviceText, OnlyWhenTheTimeoutDoesNotFit) {
  // The need here is 8.333 + 3.0 = 11.333 ms. Its double, 22.666, is under the floor, so the
  // suggestion is 50 for each configured value.
  const auto text = [](long configured) {
    return bench_host::timeout_advice_text(bench_host::advise_timeout(8.333, 3.0, configured),
                                           configured, 8.333, 3.0);
  };
  EXPECT_EQ(text(100), std::nullopt);
  // The optional is asserted first because the lines after it dereference it.
  ASSERT_TRUE(text(1000));
  EXPECT_NE(text(1000)->find("response_timeout_ms 1000 is far above the suggested 50"),
            std::string::npos)
      << *text(1000);
  // The extra wait is the configured value less the suggestion: 1000 - 50 = 950.
  EXPECT_NE(text(1000)->find("950 ms more each round"), std::string::npos) << *text(1000);
  ASSERT_TRUE(text(10));
  // 10 is below the need of 11.333 ms, so this text comes from the other verdict.
  EXPECT_NE(text(10)->find("response_timeout_ms 10 is too tight"), std::string::npos) << *text(10);
}

}  // namespace
}  // namespace bench_host_test
