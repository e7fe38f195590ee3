// Whole polling rounds through the Modbus master with real RTU frames: the
// requests the meter sees, the record it produces, CT scaling, and responses
// that must change nothing.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "meter_fixture.h"

namespace {

using testing_support::Chunking;
using testing_support::FakeMeter;
using testing_support::MeterFixture;

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A meter reading with a distinct value in every field: phase values of a
// normal line, opaque pairs k:k, raw registers A000.., and a last pair of
// all ones so that scaling by 2 wraps.
FakeMeter known_meter() {
  FakeMeter m;
  m.registers[7] = 0x1234;
  m.registers[8] = 0x5678;
  m.registers[9] = 0x9ABC;
  m.registers[10] = 0xDEF0;
  const uint32_t phases[] = {2300000, 2295000, 2312000, 51000, 49000, 50000};
  for (uint16_t i = 0; i < 6; ++i) m.set_pair(static_cast<uint16_t>(366 + 2 * i), phases[i]);
  for (uint16_t k = 6; k < 18; ++k)
    m.set_pair(static_cast<uint16_t>(366 + 2 * k), static_cast<uint32_t>(k) << 16 | k);
  for (uint16_t j = 0; j < 8; ++j)
    m.registers[static_cast<uint16_t>(402 + j)] = static_cast<uint16_t>(0xA000 + j);
  m.set_pair(4096, 100);
  m.set_pair(4144, 100000);
  m.set_pair(4192, 0xFFFFFFFF);
  return m;
}

// Bytes 0..111 of the record for known_meter(), data identifier 0x1234 and CT
// ratio 2, worked out by hand from the register map. The same bytes on every
// architecture.
const char* const kKnownRecordHex =
    "3412000034127856bc9af0de60182300d804230040472300708e0100d07e0100"
    "a08601000c000c000e000e001000100012001200140014001600160018001800"
    "1a001a001c001c001e001e00200020002200220000a001a002a003a004a005a0"
    "06a007a0c8000000400d0300feffffff";

// The packed time as the record keeps it: year (low, high), month, day, hour,
// minute, second.
std::vector<uint8_t> packed_time(const boost::posix_time::ptime& t) {
  const auto d = t.date();
  const auto tod = t.time_of_day();
  const auto year = static_cast<unsigned>(d.year());
  return {static_cast<uint8_t>(year & 0xFF),           static_cast<uint8_t>(year >> 8),
          static_cast<uint8_t>(d.month().as_number()), static_cast<uint8_t>(d.day().as_number()),
          static_cast<uint8_t>(tod.hours()),           static_cast<uint8_t>(tod.minutes()),
          static_cast<uint8_t>(tod.seconds())};
}

class Acquisition : public MeterFixture, public ::testing::WithParamInterface<Chunking> {};

TEST_P(Acquisition, KnownRoundPublishesExactlyTheExpectedRecord) {
  ASSERT_TRUE(init(R"({"appSetting": {"ct": 2}})", 0x1234));
  const std::size_t before = link->sent.size();
  const auto lines = run_round(known_meter(), GetParam());

  const std::vector<std::pair<int, int>> expected_requests = {
      {7, 4}, {366, 44}, {4096, 2}, {4144, 2}, {4192, 2}};
  EXPECT_EQ(requests_since(before), expected_requests);
  EXPECT_EQ(link->sent.front(), rtu::read_request(1, 7, 4)) << "exact request frame";

  ASSERT_EQ(controller->send_sp_calls.size(), 1u);
  const auto& published = controller->send_sp_calls[0];
  EXPECT_EQ(published.id, 5046);
  EXPECT_FALSE(published.urgent);
  ASSERT_EQ(published.bytes.size(), 119u);
  std::vector<uint8_t> expected = from_hex(kKnownRecordHex);
  const auto time = packed_time(device->last_round_time);
  expected.insert(expected.end(), time.begin(), time.end());
  EXPECT_EQ(published.bytes, expected);
  ASSERT_EQ(controller->history_calls.size(), 1u);
  EXPECT_EQ(controller->history_calls[0].bytes, expected) << "stored as published";
  EXPECT_TRUE(controller->link_error_calls.empty());

  // One fixed line per response handled.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "PMX4410TQ::process_payload len"), 5);
}

INSTANTIATE_TEST_SUITE_P(Chunkings, Acquisition,
                         ::testing::Values(Chunking::whole, Chunking::byte_by_byte,
                                           Chunking::halves));

TEST(PackedTime, LayoutOfAKnownTime) {
  const boost::posix_time::ptime t(boost::gregorian::date(2026, 12, 15),
                                   boost::posix_time::time_duration(23, 34, 5));
  EXPECT_EQ(get_ttime(t), 0x0005'2217'0F0C'07EAull);
  EXPECT_EQ(get_ttime(boost::posix_time::ptime()), 0u) << "not a date";
}

class AcquisitionSteps : public MeterFixture {
 protected:
  // Handles one response of the current step directly, as the master would
  // after filling register_table.
  int payload(std::initializer_list<uint16_t> registers,
              SPModbus::tab_type table = SPModbus::tab_holding_registers) {
    std::size_t i = 0;
    for (uint16_t r : registers) device->register_table[i++] = r;
    int result = 0;
    payload_lines = testing_support::capture_lines(
        [&] { result = device->process_payload(table, registers.size()); });
    return result;
  }
  std::vector<std::string> payload_lines;
};

TEST_F(AcquisitionSteps, ResultsAndRequestsOfTheFiveSteps) {
  testing_support::capture_lines([&] { device->RefreshStatus(); });
  EXPECT_EQ(device->poll_step, 1);
  const std::size_t before = link->sent.size();
  const std::vector<uint16_t> block44(44, 0);
  EXPECT_EQ(payload({1, 2, 3, 4}), 1);
  std::size_t i = 0;
  for (uint16_t r : block44) device->register_table[i++] = r;
  int result = 0;
  testing_support::capture_lines(
      [&] { result = device->process_payload(SPModbus::tab_holding_registers, 44); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(payload({0, 1}), 1);
  EXPECT_EQ(payload({0, 2}), 1);
  EXPECT_EQ(device->poll_step, 5);
  EXPECT_EQ(payload({0, 3}), 0);
  EXPECT_EQ(device->poll_step, 5) << "stays at the last step";
  EXPECT_EQ(requests_since(before),
            (std::vector<std::pair<int, int>>{{366, 44}, {4096, 2}, {4144, 2}, {4192, 2}}));
  EXPECT_EQ(controller->send_sp_calls.size(), 1u);
}

struct ScalingCase {
  const char* name;
  int16_t ct;
  uint32_t reading;
  uint32_t scaled;
};

TEST_F(AcquisitionSteps, CtScalingAppliesToCurrentsOnlyAsLow32BitsOfTheProduct) {
  const ScalingCase cases[] = {
      {"ratio 10", 10, 10000, 100000},
      {"ratio 0", 0, 10000, 0},
      {"ratio -1 negates modulo 2^32", -1, 10000, 0xFFFFD8F0u},
      {"overflow keeps low 32 bits", 3, 0x80000000u, 0x80000000u},
  };
  for (const ScalingCase& c : cases) {
    SCOPED_TRACE(c.name);
    device->ct_ratio = c.ct;
    FakeMeter meter;
    for (uint16_t k = 0; k < 18; ++k) meter.set_pair(static_cast<uint16_t>(366 + 2 * k), c.reading);
    meter.set_pair(4096, c.reading);
    meter.set_pair(4144, c.reading);
    meter.set_pair(4192, c.reading);
    run_round(meter);
    const auto& r = record();
    for (const auto* field : {&r.Ua, &r.Ub, &r.Uc}) EXPECT_EQ(load_u32(*field), c.reading);
    for (const auto* field : {&r.Ia, &r.Ib, &r.Ic, &r.r378_379, &r.r400_401, &r.r4096_4097,
                              &r.r4144_4145, &r.r4192_4193})
      EXPECT_EQ(load_u32(*field), c.scaled);
  }
}

TEST_F(AcquisitionSteps, RegisterPairsAndRawRegistersByteOrder) {
  FakeMeter meter;
  meter.registers[366] = 0x0001;
  meter.registers[367] = 0x86A0;
  meter.registers[402] = 0xBEEF;
  run_round(meter);
  const auto bytes = record_bytes();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 16),
            (std::vector<uint8_t>{0xA0, 0x86, 0x01, 0x00}));
  EXPECT_EQ(load_u32(record().Ua), 100000u);
  EXPECT_EQ(bytes[84], 0xEF);
  EXPECT_EQ(bytes[85], 0xBE);
}

TEST_F(AcquisitionSteps, OtherTableKindsChangeNothingAndTheRoundWaits) {
  testing_support::capture_lines([&] { device->RefreshStatus(); });
  const auto record_before = record_bytes();
  const std::size_t sent_before = link->sent.size();
  for (auto kind : {SPModbus::tab_none, SPModbus::tab_input_registers}) {
    EXPECT_EQ(payload({9, 9, 9, 9}, kind), 1);
    EXPECT_EQ(payload_lines, std::vector<std::string>{"PMX4410TQ::process_payload len"});
    EXPECT_EQ(device->poll_step, 1);
    EXPECT_EQ(record_bytes(), record_before);
    EXPECT_EQ(link->sent.size(), sent_before) << "nothing requested";
  }
  EXPECT_EQ(payload({1, 2, 3, 4}), 1) << "the proper response still moves the round on";
  EXPECT_EQ(device->poll_step, 2);
}

TEST_F(AcquisitionSteps, RefreshMidRoundRestartsAndPublishesNothingPartial) {
  testing_support::capture_lines([&] { device->RefreshStatus(); });
  payload({1, 2, 3, 4});
  payload(
      std::initializer_list<uint16_t>{5, 6});  // step 2 with a short table: fields still written
  payload({0, 7});
  EXPECT_EQ(device->poll_step, 4);
  const std::size_t before = link->sent.size();
  testing_support::capture_lines([&] { device->RefreshStatus(); });
  EXPECT_EQ(device->poll_step, 1);
  EXPECT_EQ(requests_since(before), (std::vector<std::pair<int, int>>{{7, 4}}));
  EXPECT_TRUE(controller->send_sp_calls.empty());
}

// A last-block response that arrives after the round is complete has no
// request behind it: it must neither scale the record again nor publish it.
TEST_F(AcquisitionSteps, ResponseAfterTheRoundIsCompleteIsIgnored) {
  device->ct_ratio = 10;
  FakeMeter meter;
  meter.set_pair(372, 10000);
  run_round(meter);
  ASSERT_EQ(controller->send_sp_calls.size(), 1u);
  const auto record_after_round = record_bytes();

  // Straight to process_payload, as a host with a lax master would do.
  EXPECT_EQ(payload({0, 1}), 1);
  EXPECT_EQ(payload_lines, std::vector<std::string>{"PMX4410TQ::process_payload len"});
  // And over the line, after a silence (right behind the last response it
  // would be that one's tail): the master refuses it as unsolicited.
  link->advance(std::chrono::milliseconds(10));
  testing_support::capture_lines([&] { feed(rtu::read_response(1, {0, 1})); });

  EXPECT_EQ(record_bytes(), record_after_round);
  EXPECT_EQ(load_u32(record().Ia), 100000u) << "scaled once";
  EXPECT_EQ(controller->send_sp_calls.size(), 1u) << "published once";
  ASSERT_EQ(controller->link_error_calls.size(), 1u);
  EXPECT_EQ(controller->link_error_calls[0].kind, LinkFault::unsolicited);

  run_round(meter);
  EXPECT_EQ(controller->send_sp_calls.size(), 2u) << "the next round completes as usual";
}

// A bad response on the line hands nothing to the round; the next round works.
TEST_F(AcquisitionSteps, CorruptResponseStopsTheRoundUntilTheNextRefresh) {
  FakeMeter meter;
  meter.set_pair(366, 2300000);
  const auto lines = testing_support::capture_lines([&] {
    device->RefreshStatus();
    auto bad = meter.answer(link->sent.back());
    bad.back() ^= 0xFF;
    feed(bad);
    // A bad CRC may be noise: the master waits out the response time-out.
    link->advance(device->response_timeout());
    device->check_response_timeout(link->now());
  });
  EXPECT_EQ(device->poll_step, 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SPModbus get error"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "PMX4410TQ::process_payload len"), 0);
  run_round(meter);
  ASSERT_EQ(controller->send_sp_calls.size(), 1u);
  EXPECT_EQ(load_u32(record().Ua), 2300000u);
}

}  // namespace
