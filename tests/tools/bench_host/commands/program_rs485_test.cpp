// pmx-host with --rs485 on a port without the kernel's RS-485 mode: a
// pseudo-terminal refuses it as a USB adapter does, in one line, exit 2, and
// nothing reaches the line. Bad words and gateways are refused before any
// port is opened.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pty_pair.h"
#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

// Runs the host program once per table row and compares its exit status and the exact end of its
// error output. One table gives valid RS-485 options on a pseudo-terminal and also watches the
// other end for stray bytes; the other gives options that must fail on their own text or target.
// Both tables mix command-line use with a site file, so the two ways of setting the mode are held
// to the same behaviour.
const std::string kExamples = PMX_EXAMPLES_DIR;

// The name only labels failure messages; args goes to run_host unchanged.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;  // --port PTY follows
};

TEST(ProgramRs485, APortWithoutTheKernelModeIsOneRefusalAndNothingIsSent) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok()) << "no pseudo-terminal available";
  ScratchDir dir;
  // The site file carries both the port and the mode, so the site case below passes neither on its
  // command line.
  const std::string site = dir.write(
      "site.json", "{\"port\": \"" + pty.slave_path() +
                       "\", \"rs485\": \"rts-on-send\", \"meters\": [{\"name\": \"a\", "
                       "\"settings\": \"" +
                       kExamples + "/settings/mode1.json\", \"data_id\": 1, \"workdir\": \"" +
                       kExamples + "\"}]}");
  // Ends with its newline because it is compared with everything up to the end of the error
  // output.
  const std::string refusal =
      "pmx-host: " + pty.slave_path() +
      " has no kernel RS-485 mode (TIOCGRS485: Inappropriate ioctl for device); a USB RS-485 "
      "adapter switches the direction itself, so RS-485 mode is not needed there\n";
  // The cases differ in command and in RS-485 words, yet all must give the same refusal. The plain
  // run matters most: it reconnects by default, and must not treat this refusal as a lost port to
  // retry.
  const CommandCase cases[] = {
      {"read, the mode alone", {"read", "--register", "0", "--rs485", "--port", pty.slave_path()}},
      {"write",
       {"write", "--register", "0", "--value", "1", "--yes", "--rs485",
        "rts-on-send,delay-before=1", "--port", pty.slave_path()}},
      {"scan",
       {"scan", "--bauds", "9600", "--parities", "none", "--addresses", "1", "--rs485",
        "rts-after-send", "--port", pty.slave_path()}},
      {"run, reconnecting by default",
       {"run", "--settings", kExamples + "/settings/mode1.json", "--workdir", kExamples,
        "--plugin-output", "none", "--rs485", "rx-during-tx", "--port", pty.slave_path()}},
      {"run of a site with rs485", {"run", "--site", site, "--plugin-output", "none"}},
  };
  for (const CommandCase& c : cases) {
    const ProgramResult result = run_host(c.args, dir.path(), 60s);
    EXPECT_EQ(result.status, 2) << c.name << ": " << result.err;
    // Earlier lines, such as the one on plug-in output, are skipped by searching for the first
    // message that names a device. Comparing from there to the end means a repeated refusal or any
    // later line fails the case.
    const std::size_t line = result.err.find("pmx-host: /dev/");
    EXPECT_NE(line, std::string::npos) << c.name << ": " << result.err;
    // substr would throw on npos, which would end the test before the remaining cases ran.
    if (line != std::string::npos) {
      EXPECT_EQ(result.err.substr(line), refusal) << c.name;
    }
    // Checked after the host has ended. The same pseudo-terminal serves every case.
    EXPECT_FALSE(pty.master_readable()) << c.name << ": something was sent";
  }
}

TEST(ProgramRs485, BadWordsAndGatewaysAreRefusedBeforeThePortIsOpened) {
  ScratchDir dir;
  struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const std::string settings = kExamples + "/settings/mode1.json";
  // The targets are not usable serial ports, so an error about the option rather than about
  // opening shows which check came first. In the site case 5000 is over the 1000 ms limit.
  const BadCase cases[] = {
      {"unknown word",
       {"read", "--register", "0", "--port", "/dev/null", "--rs485", "rts-on-sned"},
       "pmx-host: --rs485: \"rts-on-sned\": unknown; use rts-on-send, rts-after-send, "
       "delay-before=MS, delay-after=MS, rx-during-tx\n"},
      {"gateway",
       {"scan", "--port", "tcp://127.0.0.1:1", "--rs485", "rts-on-send"},
       "pmx-host: --rs485: tcp://127.0.0.1:1 is a gateway: its serial side switches the RS-485 "
       "direction itself, set on the gateway; nothing sent\n"},
      {"site key",
       {"check", "--site",
        dir.write("bad.json",
                  "{\"rs485\": \"delay-after=5000\", \"meters\": [{\"name\": \"a\", "
                  "\"settings\": \"" +
                      settings + "\", \"data_id\": 1}]}")},
       "bad.json: rs485: \"delay-after=5000\": the delay is a whole number of milliseconds, 0 to "
       "1000\n"},
  };
  for (const BadCase& c : cases) {
    const ProgramResult result = run_host(c.args, dir.path(), 60s);
    EXPECT_EQ(result.status, 2) << c.name << ": " << result.err;
    const std::string error = c.error;
    // Guards the subtraction below: with output shorter than the expected text the unsigned
    // difference would wrap and substr would throw.
    ASSERT_GE(result.err.size(), error.size()) << c.name << ": " << result.err;
    // Only the tail is compared, so the site case can expect "bad.json: ..." whatever directory is
    // printed before it.
    EXPECT_EQ(result.err.substr(result.err.size() - error.size()), error) << c.name;
  }
}

}  // namespace
}  // namespace bench_host_test
