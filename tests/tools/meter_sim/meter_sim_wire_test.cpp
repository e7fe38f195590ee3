// pmx-meter-sim end to end over its pseudo-terminal, with RTU frames built by
// the test's own code: what it serves, what it refuses, how its rounds advance
// and how each fault looks on the wire.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_process.h"
#include "support/rtu_frames.h"

namespace meter_sim_test {
namespace {

// The bus address in nearly every request here. A simulator started without --slave is expected to
// answer to it.
constexpr uint8_t kSlave = 1;

// The steady meter every scenario starts from: 230 V (2300000 = 0x0023, 0x1860)
// and 5 A (50000 = 0x0000, 0xC350) on each phase, every other register 0.
std::vector<uint16_t> steady_registers(uint16_t first, uint16_t count) {
  // Addresses count in 32 bits, so a range that ends at 65535 stops the loop instead of wrapping
  // to 0. Even addresses hold the high half of a pair: 366 gives 0x0023 and 367 gives 0x1860,
  // together 2300000.
  std::vector<uint16_t> values;
  for (uint32_t address = first; address < uint32_t{first} + count; ++address) {
    const bool high_half = address % 2 == 0;
    uint16_t value = 0;
    if (address >= 366 && address <= 371) value = high_half ? 0x0023 : 0x1860;
    if (address >= 372 && address <= 377) value = high_half ? 0x0000 : 0xC350;
    values.push_back(value);
  }
  return values;
}

// The whole expected frame, CRC included, so a comparison with it checks address, function, byte
// count and data at once.
Bytes steady_reply(uint16_t first, uint16_t count) {
  return rtu::read_response(kSlave, steady_registers(first, count));
}

// Owns one simulator and one client per test. Members are destroyed in reverse order of
// declaration: the client closes its line first, then the simulator is stopped, and the scenario
// file goes last, so it exists for as long as the process runs.
class MeterSimWire : public ::testing::Test {
 protected:
  // Puts --scenario in front of the extra options. The file has to be written before the simulator
  // starts, because only its path is handed over.
  void start(const std::string& scenario_json, std::vector<std::string> args = {}) {
    scenario_ = std::make_unique<ScenarioFile>(scenario_json);
    args.insert(args.begin(), {"--scenario", scenario_->path()});
    start_without_scenario(args);
  }

  // The simulator comes first: its constructor returns once the path of the pseudo-terminal is
  // known, and the client opens that path.
  void start_without_scenario(const std::vector<std::string>& args) {
    sim_ = std::make_unique<RunningSimulator>(args);
    client_ = std::make_unique<RtuClient>(sim_->path());
  }

  // For reads that must succeed: an exception reply or a bad CRC makes registers_of throw, which
  // fails the test. Tests that expect a refusal compare the frames of transact instead.
  std::vector<uint16_t> read(uint16_t first, uint16_t count) {
    return registers_of(client_->transact(rtu::read_request(kSlave, first, count)));
  }

  // Reads both halves in one request, so they come from the same round.
  uint32_t read_pair(uint16_t first) { return pair_at(read(first, 2), 0); }

  std::unique_ptr<ScenarioFile> scenario_;
  std::unique_ptr<RunningSimulator> sim_;
  std::unique_ptr<RtuClient> client_;
};

TEST_F(MeterSimWire, ServesTheScenarioAsRegisterPairsAndRawRegisters) {
  // Volts and amperes are named by phase, raw registers by decimal address. The raw ones lie in
  // each of the five blocks read below, at an edge where possible: 7 and 10 are the first and last
  // of theirs, 409 the last of the block at 366.
  start(R"({"rounds": [{"Ua": 230.0, "Ub": 229.5, "Uc": 231.2, "Ia": 5.1, "Ib": 4.9, "Ic": 5.0,
                        "registers": {"7": 4660, "10": 65535, "402": 1, "409": 7,
                                      "4097": 2, "4144": 3, "4193": 9}}]})");

  // Registers 8 and 9 are not named in the scenario and read as 0.
  EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 7, 4)),
            rtu::read_response(kSlave, {4660, 0, 0, 65535}));

  // The whole block, 366 to 409. Index 0 is register 366, so a register's index is its address
  // minus 366.
  const std::vector<uint16_t> block = read(366, 44);
  // Ends the test here on a short reply, since the plain indexing further down has no bounds
  // check.
  ASSERT_EQ(block.size(), 44u);
  EXPECT_EQ(pair_at(block, 0), 2300000u);  // Ua
  EXPECT_EQ(pair_at(block, 2), 2295000u);  // Ub
  EXPECT_EQ(pair_at(block, 4), 2312000u);  // Uc
  EXPECT_EQ(pair_at(block, 6), 51000u);    // Ia
  EXPECT_EQ(pair_at(block, 8), 49000u);    // Ib
  EXPECT_EQ(pair_at(block, 10), 50000u);   // Ic
  EXPECT_EQ(block[402 - 366], 1);
  EXPECT_EQ(block[409 - 366], 7);
  // Registers 378 to 401, between the currents and 402, are not named in the scenario.
  for (size_t i = 12; i < 36; ++i) EXPECT_EQ(block[i], 0) << "register " << 366 + i;

  // In each of the three two-register blocks the scenario names one register, and the other must
  // stay 0.
  EXPECT_EQ(read(4096, 2), (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(read(4144, 2), (std::vector<uint16_t>{3, 0}));
  EXPECT_EQ(read(4192, 2), (std::vector<uint16_t>{0, 9}));
  // Inside a block, across two pairs: the low half of Ua and the high half of Ub.
  EXPECT_EQ(read(367, 2), (std::vector<uint16_t>{0x1860, 0x0023}));
}

TEST_F(MeterSimWire, ConvertsVoltsAndAmperesToTenThousandthsRoundingToNearest) {
  // Ua is the largest value a pair can hold: 429496.7295 * 10000 = 4294967295. Ub and Uc sit on
  // either side of the rounding point: 0.6 becomes 1 and 0.4 becomes 0. Ia gives 12345.6, which
  // rounds up to 12346.
  start(R"({"rounds": [{"Ua": 429496.7295, "Ub": 0.00006, "Uc": 0.00004,
                        "Ia": 1.23456, "Ib": 0, "Ic": 12}]})");
  const std::vector<uint16_t> phases = read(366, 12);
  EXPECT_EQ(pair_at(phases, 0), 0xFFFFFFFFu);
  EXPECT_EQ(pair_at(phases, 2), 1u);
  EXPECT_EQ(pair_at(phases, 4), 0u);
  EXPECT_EQ(pair_at(phases, 6), 12346u);
  EXPECT_EQ(pair_at(phases, 8), 0u);
  EXPECT_EQ(pair_at(phases, 10), 120000u);
}

TEST_F(MeterSimWire, RoundsAdvanceOnReadsOfRegister7AndTheLastRepeats) {
  // Values not named in a round carry over from the round before.
  start(R"({"rounds": [{"Ua": 100, "registers": {"7": 10}},
                       {"Ub": 200, "registers": {"7": 11}},
                       {"Ua": 300, "registers": {"402": 5}}]})");

  EXPECT_EQ(read_pair(366), 1000000u) << "before any read of register 7: round 0";
  EXPECT_EQ(read(7, 1), (std::vector<uint16_t>{10})) << "the first read of 7 serves round 0";
  EXPECT_EQ(read_pair(366), 1000000u);
  EXPECT_EQ(read(8, 3), (std::vector<uint16_t>{0, 0, 0})) << "a read without 7 moves nothing";
  EXPECT_EQ(read_pair(366), 1000000u);

  // The second read of register 7 begins round 1, and its own reply already carries that round's
  // value, 11.
  EXPECT_EQ(read(7, 4), (std::vector<uint16_t>{11, 0, 0, 0}));
  // 0x000F4240 is 1000000 and 0x001E8480 is 2000000, in ten-thousandths of a volt.
  EXPECT_EQ(read(366, 4), (std::vector<uint16_t>{0x000F, 0x4240, 0x001E, 0x8480}))
      << "round 1: Ua carried over (100 V), Ub 200 V";

  // The third read of register 7 begins round 2, the last. Each later pass reads 7 again and must
  // find the same values, with those of rounds 0 and 1 still carried over.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass) + " through the last round");
    EXPECT_EQ(read(7, 1), (std::vector<uint16_t>{11})) << "register 7 carried over";
    EXPECT_EQ(read_pair(366), 3000000u);
    EXPECT_EQ(read_pair(368), 2000000u);
    EXPECT_EQ(read(402, 1), (std::vector<uint16_t>{5}));
  }
}

TEST_F(MeterSimWire, FaultsWaitForTheFirstRoundAndRepeatWithTheLastRound) {
  // A fault given only by name falls on block 7, so "crc" spoils the reply that opens the round,
  // while the exception waits for the first read of block 366.
  start(R"({"rounds": [{}, {"fault": ["crc", {"kind": "exception", "block": 366, "code": 4}]}]})");

  EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 366, 2)), steady_reply(366, 2))
      << "round 1's faults do not touch reads before its round begins";
  // The first read of register 7 begins round 0, which has no faults, so this read and the next
  // one are answered properly.
  EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 7, 4)), steady_reply(7, 4));
  EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 366, 2)), steady_reply(366, 2));

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass) + " through the last round");
    // This read begins round 1 on the first pass. On the second pass it begins the last round
    // again, which must bring both faults back.
    const Bytes start_of_round = client_->transact(rtu::read_request(kSlave, 7, 4));
    const Bytes good = steady_reply(7, 4);
    EXPECT_NE(start_of_round, good);
    // Drops the two CRC bytes from both frames and compares the rest.
    EXPECT_EQ(Bytes(start_of_round.begin(), start_of_round.end() - 2),
              Bytes(good.begin(), good.end() - 2))
        << "only the CRC is wrong";
    EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 366, 44)),
              rtu::exception_response(kSlave, 4));
    EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 366, 44)), steady_reply(366, 44))
        << "a fault shows once per round";
  }
}

TEST_F(MeterSimWire, ReadsASteadyMeterWithoutScenarioAndStopsCleanly) {
  start_without_scenario({});
  EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 366, 12)), steady_reply(366, 12));
  EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 7, 4)), steady_reply(7, 4));

  // Status 0 means the program handled SIGTERM and exited by itself; had the signal killed it,
  // stop() would report -15.
  const Finished finished = sim_->stop();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, "") << "standard output holds nothing but the path line";
  EXPECT_EQ(finished.err, "");
}

TEST_F(MeterSimWire, AnswersOnlyItsOwnAddressOnAPacedLine) {
  // Ua is 231 V so that the reply differs from the steady meter's: 2310000 = 0x0023, 0x3F70.
  start(R"({"rounds": [{"Ua": 231}]})",
        {"--slave", "17", "--pace", "--baud", "19200", "--parity", "even", "--stop-bits", "2"});

  const Bytes request_for_1 = rtu::read_request(1, 366, 2);
  // Uses send rather than transact, which would throw when no reply comes.
  client_->send(request_for_1);
  EXPECT_TRUE(client_->silent_for(300ms)) << "a request for slave 1 is not ours";
  EXPECT_EQ(client_->transact(rtu::read_request(17, 366, 2)),
            rtu::read_response(17, {0x0023, 0x3F70}))
      << "the next request for us is answered, not taken for slave 1's reply";
  EXPECT_EQ(client_->transact(rtu::read_request(17, 7, 4)), rtu::read_response(17, {0, 0, 0, 0}));
}

// Requests the meter refuses, with the exception code of the refusal.
struct Refusal {
  const char* name;
  Bytes request;
  Bytes reply;
};

// An exception reply repeats the function code with its top bit set: 3 becomes 0x83 and 0x2B
// becomes 0xAB.
Bytes exception_to(uint8_t function, uint8_t code) {
  return rtu::with_crc({kSlave, static_cast<uint8_t>(function | 0x80u), code});
}

// GoogleTest finds this overload by argument type and prints the row's name in messages instead of
// the raw bytes of the struct.
void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

// Not built on MeterSimWire, because each test starts two simulators, one after the other.
class MeterSimRefusals : public ::testing::TestWithParam<Refusal> {};

// The same whether the simulator plays one meter or a site of them.
TEST_P(MeterSimRefusals, AnswerWithTheExceptionCode) {
  const std::vector<std::string> servings[] = {{}, {"--meter", std::to_string(kSlave)}};
  // Both objects end with each pass, so the first simulator has been stopped before the second
  // starts. The size in the messages tells the two apart: 0 for one meter, 2 for a site.
  for (const std::vector<std::string>& serving : servings) {
    RunningSimulator sim(serving);
    RtuClient client(sim.path());
    EXPECT_EQ(client.transact(GetParam().request), GetParam().reply) << serving.size();
    EXPECT_EQ(client.transact(rtu::read_request(kSlave, 7, 4)), steady_reply(7, 4))
        << "the meter keeps answering after a refusal" << serving.size();
  }
}

// Code 1 refuses the function, 2 the address range and 3 the register count. The ranges just miss
// a block: 8 to 11 runs one past register 10, 409 to 410 one past 409, and 4096 to 4145 starts and
// ends in served blocks but crosses the gap between them. Count126 is one above the Modbus limit
// of 125; it would also run past the block, so its code 3 shows that the count is judged before
// the range. The write at 0x10D5 covers 4309 and 4310, one past the writable area.
INSTANTIATE_TEST_SUITE_P(
    IllegalReads, MeterSimRefusals,
    ::testing::Values(
        Refusal{"PastBlock7", rtu::read_request(kSlave, 8, 4), exception_to(3, 2)},
        Refusal{"Register11", rtu::read_request(kSlave, 11, 1), exception_to(3, 2)},
        Refusal{"Register6", rtu::read_request(kSlave, 6, 2), exception_to(3, 2)},
        Refusal{"Register0", rtu::read_request(kSlave, 0, 1), exception_to(3, 2)},
        Refusal{"Register365", rtu::read_request(kSlave, 365, 2), exception_to(3, 2)},
        Refusal{"Register410", rtu::read_request(kSlave, 410, 1), exception_to(3, 2)},
        Refusal{"PastBlock366", rtu::read_request(kSlave, 409, 2), exception_to(3, 2)},
        Refusal{"AcrossTheGapTo4096", rtu::read_request(kSlave, 4096, 50), exception_to(3, 2)},
        Refusal{"Register4098", rtu::read_request(kSlave, 4098, 1), exception_to(3, 2)},
        Refusal{"Register4194", rtu::read_request(kSlave, 4194, 1), exception_to(3, 2)},
        Refusal{"NoRegisters", rtu::read_request(kSlave, 7, 0), exception_to(3, 3)},
        Refusal{"Count126", rtu::read_request(kSlave, 366, 126), exception_to(3, 3)},
        Refusal{"ReadCoils", rtu::with_crc({kSlave, 0x01, 0, 7, 0, 4}), exception_to(1, 1)},
        Refusal{"InputRegisterOutsideTheBlocks", rtu::with_crc({kSlave, 0x04, 0, 11, 0, 1}),
                exception_to(4, 2)},
        Refusal{"WriteOutsideTheWritableArea", rtu::with_crc({kSlave, 0x06, 0, 7, 0x12, 0x34}),
                exception_to(6, 2)},
        Refusal{"WritePastTheWritableArea",
                rtu::with_crc({kSlave, 0x10, 0x10, 0xD5, 0, 2, 4, 0, 1, 0, 2}),
                exception_to(16, 2)},
        Refusal{"WriteOfNoRegisters", rtu::with_crc({kSlave, 0x10, 0x10, 0xCC, 0, 0, 0}),
                exception_to(16, 3)},
        // Requests longer than the four bytes libmodbus frames for codes it
        // does not know: the whole request is answered, and the read after it
        // shows that none of its bytes were taken for a new request.
        Refusal{"Diagnostics", rtu::with_crc({kSlave, 0x08, 0, 0, 0xA5, 0x37}), exception_to(8, 1)},
        Refusal{"ReadDeviceIdentification", rtu::with_crc({kSlave, 0x2B, 0x0E, 0x01, 0x00}),
                exception_to(0x2B, 1)}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return row.param.name; });

TEST_F(MeterSimWire, ReadsInputRegistersAsHoldingRegisters) {
  start(R"({"rounds": [{"Ua": 230.5, "registers": {"4096": 1, "4097": 2}}]})");
  // One block holds converted phase values and the other raw registers; function 4 must return
  // what function 3 returned for both.
  for (uint16_t first : {uint16_t{366}, uint16_t{4096}}) {
    const std::vector<uint16_t> holding = read(first, 2);
    // Function 4 is framed by hand: address high byte, address low byte, then a count of 2.
    EXPECT_EQ(registers_of(
                  client_->transact(rtu::with_crc({kSlave, 0x04, static_cast<uint8_t>(first >> 8),
                                                   static_cast<uint8_t>(first & 0xFF), 0, 2}))),
              holding)
        << first;
  }
}

// The writable area keeps what functions 6 and 16 wrote, through the rounds,
// for reads of both kinds.
TEST_F(MeterSimWire, KeepsWrittenRegistersAcrossRounds) {
  start(R"({"rounds": [{}, {"Ua": 100}]})");
  // Writes 7 to register 0x10CC, which is 4300.
  const Bytes single = rtu::with_crc({kSlave, 0x06, 0x10, 0xCC, 0x00, 0x07});
  EXPECT_EQ(client_->transact(single), single) << "function 6 echoes the request";
  // Writes 1, 2 and 0xFFFF to three registers from 0x10D3, which is 4307, so the last lands on
  // 4309. The reply repeats only the start address and the count, not the data.
  const Bytes multiple = rtu::with_crc({kSlave, 0x10, 0x10, 0xD3, 0, 3, 6, 0, 1, 0, 2, 0xFF, 0xFF});
  EXPECT_EQ(client_->transact(multiple), rtu::with_crc({kSlave, 0x10, 0x10, 0xD3, 0, 3}));
  // The values are not needed; the two reads only move the meter through round 0 into round 1.
  read(7, 4);
  read(7, 4);  // round 1
  // Index 0 is register 4300, so the function 16 values stand at 7 to 9, and registers 4301 to
  // 4306 were not written and stay 0.
  std::vector<uint16_t> expected(10, 0);
  expected[0] = 7;
  expected[7] = 1;
  expected[8] = 2;
  expected[9] = 0xFFFF;
  EXPECT_EQ(read(4300, 10), expected);
  EXPECT_EQ(registers_of(client_->transact(rtu::with_crc({kSlave, 0x04, 0x10, 0xCC, 0, 10}))),
            expected);
}

// A fault in round 1 and how it must show on the wire.
struct FaultCase {
  const char* name;
  const char* fault_json;
  uint16_t first;
  uint16_t count;
  enum class Shows { kCorruptCrc, kOtherSlave, kException6, kNothing, kLateReply, kSplitReply };
  Shows shows;
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
  *out << fault.name;
}

// MeterSimWire is a plain fixture, so the parameter interface is added beside it to give access to
// GetParam().
class MeterSimFaults : public MeterSimWire, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MeterSimFaults, ShowOnTheFirstReadOfTheirBlockInTheirRound) {
  const FaultCase& fault = GetParam();
  // The faulty round stands between two clean ones, so the test can see both that the fault waits
  // for its round and that it does not outlast it.
  start(std::string(R"({"rounds": [{}, {"fault": )") + fault.fault_json + "}, {}]}");
  const Bytes request = rtu::read_request(kSlave, fault.first, fault.count);
  const Bytes good = steady_reply(fault.first, fault.count);

  EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 7, 4)), steady_reply(7, 4));
  // Round 1 begins with the second read of register 7. For a fault on block 7 that read is the
  // request under test itself, so an extra one here would use the fault up.
  if (fault.first != 7) {
    EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 7, 4)), steady_reply(7, 4));
  }
  // Sent without waiting for the reply, because some cases check for silence first.
  client_->send(request);

  using Shows = FaultCase::Shows;
  switch (fault.shows) {
    case Shows::kCorruptCrc: {
      const std::optional<Bytes> reply = client_->receive();
      // Has to end the test when nothing arrived, since the lines below dereference the reply.
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->size(), good.size());
      EXPECT_EQ(Bytes(reply->begin(), reply->end() - 2), Bytes(good.begin(), good.end() - 2));
      EXPECT_NE(*reply, good) << "the CRC must be wrong";
      break;
    }
    case Shows::kOtherSlave:
      EXPECT_EQ(client_->receive(),
                rtu::read_response(9, steady_registers(fault.first, fault.count)))
          << "a well-formed reply from slave 9";
      break;
    case Shows::kException6:
      EXPECT_EQ(client_->receive(), rtu::exception_response(kSlave, 6));
      break;
    case Shows::kNothing:
      EXPECT_TRUE(client_->silent_for(300ms));
      break;
    case Shows::kLateReply:
      // The fault delays the reply by 1000 ms, so 100 ms of silence leaves a wide margin. The wait
      // consumes no bytes, and receive then allows up to 10 s for the frame.
      EXPECT_TRUE(client_->silent_for(100ms)) << "the reply comes late";
      EXPECT_EQ(client_->receive(), good);
      break;
    case Shows::kSplitReply:
      EXPECT_EQ(client_->receive(), good) << "the pieces join into the whole reply";
      break;
  }

  // Once per round: the next read of the block is answered properly, and so is
  // the fault-free round after.
  if (fault.first != 7) {
    EXPECT_EQ(client_->transact(request), good);
  }
  // Begins round 2. When the request is itself a read of block 7, it repeats this last round,
  // which has no fault.
  EXPECT_EQ(client_->transact(rtu::read_request(kSlave, 7, 4)), steady_reply(7, 4));
  EXPECT_EQ(client_->transact(request), good);
}

// The block in the JSON is the start of a block, not the first register of the read:
// SplitOnPartOf366 reads 370 to 381 and still meets the fault on 366.
INSTANTIATE_TEST_SUITE_P(
    EachKind, MeterSimFaults,
    ::testing::Values(
        FaultCase{"CrcOnBlock7ByName", R"("crc")", 7, 4, FaultCase::Shows::kCorruptCrc},
        FaultCase{"WrongSlaveOn366", R"({"kind": "wrong_slave", "block": 366, "slave": 9})", 366,
                  44, FaultCase::Shows::kOtherSlave},
        FaultCase{"ExceptionOn4096", R"({"kind": "exception", "block": 4096, "code": 6})", 4096, 2,
                  FaultCase::Shows::kException6},
        FaultCase{"NoReplyOn4192", R"({"kind": "no_reply", "block": 4192})", 4192, 2,
                  FaultCase::Shows::kNothing},
        FaultCase{"LateOn4144", R"({"kind": "late", "block": 4144, "delay_ms": 1000})", 4144, 2,
                  FaultCase::Shows::kLateReply},
        FaultCase{"SplitOnPartOf366",
                  R"({"kind": "split", "block": 366, "pieces": 5, "pause_ms": 20})", 370, 12,
                  FaultCase::Shows::kSplitReply}),
    [](const ::testing::TestParamInfo<FaultCase>& row) { return row.param.name; });

}  // namespace
}  // namespace meter_sim_test
