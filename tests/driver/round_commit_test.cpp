// A round counts only once it is complete: over real RTU frames, queries in
// mid-round, rounds that fail at each step, and a cached record restored while
// a round is in progress.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "meter_fixture.h"

namespace {

using testing_support::capture_lines;
using testing_support::FakeMeter;
using testing_support::MeterFixture;

// A meter reading: phase A voltage and current, and the last three pairs.
FakeMeter reading(uint32_t ua, uint32_t ia, uint32_t tail) {
  FakeMeter m;
  m.registers[7] = static_cast<uint16_t>(tail);
  m.set_pair(366, ua);
  m.set_pair(372, ia);
  m.set_pair(4096, tail);
  m.set_pair(4144, tail + 1);
  m.set_pair(4192, tail + 2);
  return m;
}

class RoundCommit : public MeterFixture {
 protected:
  void SetUp() override {
    MeterFixture::SetUp();
    // The reading never ages in these tests.
    device->set_monotonic_clock([] { return std::chrono::steady_clock::time_point{}; });
    ASSERT_TRUE(init(R"({"appSetting": {"ct": "10"}})"));
  }

  // Starts a round and answers its first `steps` requests from `meter`; the
  // request after them stays unanswered.
  void start_round(const FakeMeter& meter, int steps) {
    capture_lines([&] {
      std::size_t answered = link->sent.size();
      device->RefreshStatus();
      for (int step = 0; step < steps; ++step) feed(meter.answer(link->sent.at(answered++)));
    });
  }

  // Answers the outstanding request and any that follow it.
  void finish_round(const FakeMeter& meter) {
    capture_lines([&] {
      std::size_t answered = link->sent.size() - 1;
      while (answered < link->sent.size()) feed(meter.answer(link->sent[answered++]));
    });
  }

  float query(const char* name) const { return device->Get_Value(0, name); }
};

TEST_F(RoundCommit, QueriesBetweenStepsAnswerTheLastCompleteRound) {
  run_round(reading(2300000, 50000, 100));  // 230 V, 5 A read: 50 A with the ratio
  const auto first = record_bytes();
  ASSERT_FLOAT_EQ(query("Ia"), 50.0f);

  const FakeMeter next = reading(2200000, 60000, 200);
  capture_lines([&] { device->RefreshStatus(); });
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    capture_lines([&] { feed(next.answer(link->sent.back())); });
    EXPECT_FLOAT_EQ(query("Ia"), 50.0f);
    EXPECT_FLOAT_EQ(query("Ua"), 230.0f);
    EXPECT_EQ(record_bytes(), first);
    EXPECT_EQ(controller->send_sp_calls.size(), 1u);
  }
  capture_lines([&] { feed(next.answer(link->sent.back())); });
  EXPECT_FLOAT_EQ(query("Ia"), 60.0f);
  EXPECT_FLOAT_EQ(query("Ua"), 220.0f);
  ASSERT_EQ(controller->send_sp_calls.size(), 2u);
  EXPECT_EQ(controller->send_sp_calls[1].bytes, record_bytes());
}

// No reply at the n-th request: the last complete round stays published with
// its time and validity, and the next round is exact (scaled once, nothing of
// the broken round left in it).
TEST_F(RoundCommit, RoundFailingAtAnyStepLeavesTheLastCompleteRound) {
  for (int answered = 0; answered <= 4; ++answered) {
    SCOPED_TRACE(answered);
    SetUp();
    run_round(reading(2300000, 50000, 100));
    const auto first = record_bytes();
    const auto first_time = device->last_round_time;

    start_round(reading(2200000, 60000, 200), answered);

    EXPECT_EQ(record_bytes(), first);
    EXPECT_EQ(device->last_round_time, first_time);
    EXPECT_TRUE(device->data_valid);
    EXPECT_FLOAT_EQ(query("Ia"), 50.0f);
    EXPECT_FLOAT_EQ(query("Ua"), 230.0f);
    EXPECT_EQ(controller->send_sp_calls.size(), 1u);
    EXPECT_EQ(controller->history_calls.size(), 1u);

    // The next round starts afresh; a meter answering only phase A's current
    // shows that no field of the broken round survives.
    FakeMeter third;
    third.set_pair(372, 70000);
    run_round(third);
    const auto& r = record();
    EXPECT_EQ(load_u32(r.Ia), 700000u);
    EXPECT_EQ(load_u32(r.Ua), 0u);
    EXPECT_EQ(load_u32(r.r4096_4097), 0u);
    EXPECT_EQ(load_u32(r.r4192_4193), 0u);
    EXPECT_EQ(r.r7_10[0], 0u);
  }
}

// A cached record restored while a round is in progress is published as it
// is; the round, when it completes, applies the ratio to its own readings once.
TEST_F(RoundCommit, RestoreInMidRoundNeitherMixesNorScalesTwice) {
  for (int answered = 1; answered <= 4; ++answered) {
    SCOPED_TRACE(answered);
    SetUp();
    ASSERT_TRUE(init(R"({"appSetting": {"ct": 40}})"));
    const FakeMeter meter = reading(2300000, 50000, 3);  // 5 A read: 200 A
    start_round(meter, answered);

    PMX4410TQ_Data_t cached{};
    store_u32(cached.Ua, 2250000);
    store_u32(cached.Ia, 2000000);
    store_u32(cached.r4192_4193, 77);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&cached);
    capture_lines([&] { ASSERT_TRUE(device->LoadFromCache(bytes, sizeof cached)); });
    ASSERT_EQ(controller->send_sp_calls.size(), 1u);
    EXPECT_EQ(0, std::memcmp(controller->send_sp_calls[0].bytes.data(), bytes, 112))
        << "published as restored, but for the time";
    EXPECT_FLOAT_EQ(query("Ia"), 200.0f);

    finish_round(meter);
    ASSERT_EQ(controller->send_sp_calls.size(), 2u);
    EXPECT_FLOAT_EQ(query("Ia"), 200.0f);
    EXPECT_FLOAT_EQ(query("Ua"), 230.0f);
    EXPECT_EQ(load_u32(record().r4192_4193), 5u * 40u);
  }
}

}  // namespace
