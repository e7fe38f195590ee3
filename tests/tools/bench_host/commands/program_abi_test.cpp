// The host's binary contract, end to end: a plug-in built from the baseline's
// host headers (tests/abi) is loaded into today's pmx-host and must run every
// round exactly as the plug-in built from today's headers does.
#include <gtest/gtest.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

// The events of a run with what depends on the clock taken out: the host's
// times, and the record's time stamp (its last 7 bytes).
std::vector<Json::Value> timeless_events(const std::string& jsonl) {
  std::vector<Json::Value> events = json_lines(jsonl);
  for (Json::Value& e : events) {
    e.removeMember("host_time");
    e.removeMember("time");
    if (e.isMember("hex")) {
      const std::string hex = e["hex"].asString();
      e["hex"] = hex.substr(0, hex.size() >= 14 ? hex.size() - 14 : 0);
    }
  }
  return events;
}

TEST(HostContract, APlugInBuiltFromTheBaselineHeadersRunsAsTodaysDoes) {
  ScratchDir dir;
  std::vector<std::vector<Json::Value>> runs;
  for (const std::string& plugin : {kPlugin, std::string(PMX_BASELINE_PLUGIN)}) {
    SCOPED_TRACE(plugin);
    const std::string events = "events-" + std::to_string(runs.size()) + ".jsonl";
    // A phase lost and recovered, and a failed block, so that alarms, rule
    // checks and the fault path all reach the plug-in.
    const ProgramResult result = run_host(
        {"run", "--settings", kExamples + "/settings/mode1.json", "--workdir", kExamples,
         "--simulate", kExamples + "/scenarios/phase_c_loss.json", "--rounds", "8", "--interval",
         "0.02", "--plugin", plugin, "--plugin-output", "none", "--events", events},
        dir.path(), 30s);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("8 rounds, 8 completed, 0 failed"), std::string::npos) << result.err;
    runs.push_back(timeless_events(read_file(dir.file(events))));
  }
  ASSERT_FALSE(runs[0].empty());
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (std::size_t i = 0; i < runs[0].size(); ++i)
    EXPECT_EQ(runs[0][i], runs[1][i]) << "event " << i;
}

}  // namespace
}  // namespace bench_host_test
