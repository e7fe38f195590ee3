// pmx-meter-sim read by mbpoll, a Modbus master built on libmodbus that shares
// no code with the simulator's checks.

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sim_process.h"

namespace meter_sim_test {
namespace {

// "[366]: \t2300000" lines of mbpoll's output, by reference.
std::map<int, long long> values_printed(const std::string& out) {
  std::map<int, long long> values;
  // Only a bracketed number, a colon and a number match, so the rest of mbpoll's output is
  // skipped. "[366]: \t2300000" gives key 366 and value 2300000.
  const std::regex line(R"(\[(\d+)\]:\s*(-?\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    values[std::stoi((*it)[1])] = std::stoll((*it)[2]);
  }
  return values;
}

class MeterSimMbpoll : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so poll() never meets the sim_
    // that is still null.
    if (access(PMX_MBPOLL, X_OK) != 0)
      GTEST_SKIP() << "mbpoll is not installed (Debian package mbpoll)";
    sim_ = std::make_unique<RunningSimulator>(
        std::vector<std::string>{"--scenario", scenario_.path()});
  }

  // One poll of slave 1 at 9600 8N1 with 0-based references; `type` is mbpoll's -t.
  Finished poll(const std::string& type, int first, int count) {
    // -0 makes the reference the address on the wire, so 366 is not shifted by one; -B takes the
    // high half of a 32-bit value first; -1 polls once and exits, where mbpoll would otherwise go
    // on polling.
    return run_program(PMX_MBPOLL, {"-m", "rtu",
                                    "-a", "1",
                                    "-b", "9600",
                                    "-P", "none",
                                    "-t", type,
                                    "-0", "-B",
                                    "-r", std::to_string(first),
                                    "-c", std::to_string(count),
                                    "-o", "5",
                                    "-1", sim_->path()});
  }

  ScenarioFile scenario_{
      R"({"rounds": [{"Ua": 230.0, "Ub": 229.5, "Uc": 231.2, "Ia": 5.1, "Ib": 4.9, "Ic": 5.0,
                      "registers": {"7": 4660, "402": 1}}]})"};
  // Declared after scenario_, so it is destroyed first and the simulator goes before its scenario
  // file object.
  std::unique_ptr<RunningSimulator> sim_;
};

// Six 32-bit values cover twelve registers, hence every other reference. 230.0 V is 2300000, or
// 0x0023 and 0x1860; with the halves swapped mbpoll would print another number.
TEST_F(MeterSimMbpoll, ReadsPhaseValuesAsPairsWithTheHighHalfFirst) {
  const Finished finished = poll("4:int", 366, 6);
  EXPECT_EQ(values_printed(finished.out), (std::map<int, long long>{{366, 2300000},
                                                                    {368, 2295000},
                                                                    {370, 2312000},
                                                                    {372, 51000},
                                                                    {374, 49000},
                                                                    {376, 50000}}))
      << finished.out << finished.err;
}

// Registers 8 to 10 are not set in the scenario and read as 0. The last poll shows that the line
// still serves a new client after a refusal.
TEST_F(MeterSimMbpoll, ReadsRawRegistersAndIsRefusedOutsideTheMap) {
  const Finished raw = poll("4", 7, 4);
  EXPECT_EQ(values_printed(raw.out), (std::map<int, long long>{{7, 4660}, {8, 0}, {9, 0}, {10, 0}}))
      << raw.out << raw.err;

  const Finished refused = poll("4", 410, 1);
  EXPECT_TRUE(values_printed(refused.out).empty()) << refused.out;
  EXPECT_NE(refused.err.find("Illegal data address"), std::string::npos) << refused.err;

  const Finished again = poll("4", 402, 1);
  EXPECT_EQ(values_printed(again.out), (std::map<int, long long>{{402, 1}}))
      << "one client after another on the same line: " << again.out << again.err;
}

}  // namespace
}  // namespace meter_sim_test
