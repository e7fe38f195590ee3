// The commands of pmx-host. Each returns the program's exit code and
// throws InputError or RuntimeFailure for main to report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/device_session.h"
#include "session/line_options.h"
#include "session/plugin_output.h"

namespace bench_host {

struct RunOptions {
  DeviceOptions device;
  std::string port;       // --port: a tty path
  bool simulate = false;  // --simulate
  std::string scenario;   // its optional scenario file
  bool pace = false;      // --pace: the simulator answers at wire speed
  int rounds = 0;         // 0: until SIGINT or SIGTERM
  double interval_seconds = 1.0;
  std::string history_path;
  std::string events_path;
  bool force = false;  // --force: an existing event file may be replaced
  std::vector<std::string> queries;
  std::string plugin_output = kDefaultPluginLog;
  // Open the port again when it fails; default: on when no --rounds was given.
  std::optional<bool> reconnect;
  std::optional<std::string> rs485;  // --rs485 [WORDS]: over the site's "rs485"
  std::string site_path;             // --site: every meter of the site instead of one device
  std::optional<std::string> trace;  // --trace [FILE]: empty text for standard error
  bool interval_given = false;       // --interval was given: it overrides the site's
};

struct ReplayOptions {
  DeviceOptions device;
  std::string history_path;
  std::string history_out_path;
  std::string events_path;
  bool force = false;
  std::string plugin_output = kDefaultPluginLog;
};

struct CheckOptions {
  DeviceOptions device;
  std::string site_path;     // --site: every meter of a site file, and the site itself
  std::string history_path;  // --history with --site: time-out advice from its ledgers
  bool strict = false;       // findings fail the check
  bool json = false;         // print the tables loaded as JSON instead of the table
  std::string plugin_output = "none";
};

struct HistoryOptions {
  std::string history_path;
  bool csv = false;
  bool json = false;
  std::string show = "rounds";  // rounds, alarms or outages
  std::string from;             // time bounds, inclusive; empty: none
  std::string to;
  std::string meter;  // --meter: one site meter's rows; empty: every row
};

struct ReportOptions {
  std::string history_path;
  std::string output_path;
  std::string from;
  std::string to;
  std::string meter;  // --meter: one site meter's rows; empty: every row
};

struct InspectOptions {
  std::string plugin_path;
  std::optional<std::string> against;  // --against: a root folder, / for this system
  bool json = false;
};

// Where read and write talk: the port, the line in force, the trace.
struct RegisterTarget {
  std::string port;           // --port: a tty, a pseudo-terminal or tcp://HOST:PORT
  std::string settings_path;  // --settings: its modbusSetting; empty: defaults
  LineOptions line;
  std::optional<std::string> trace;  // --trace [FILE]: empty text for standard error
  bool one_based = false;            // --one-based: register 1 is protocol address 0
  std::optional<std::string> rs485;  // --rs485 [WORDS]: the kernel's RS-485 mode on the port
};

struct ReadOptions {
  RegisterTarget target;
  std::vector<std::string> slaves;  // --slave as a list: commas or spaces, ranges
  long first = 0;                   // --register, as given
  int count = 0;                    // registers; 0: one value's worth
  std::string type = "u16";
  std::string word_order = "high-first";
  bool hex = false;
  bool input = false;  // function 4 instead of 3
  // --every: poll every so many seconds; --times: that many polls (without
  // it, until SIGINT or SIGTERM).
  std::optional<double> every;
  std::optional<long> times;
};

struct WriteOptions {
  RegisterTarget target;
  long first = 0;
  std::vector<std::string> values;
  std::string type = "u16";
  std::string word_order = "high-first";
  bool multiple = false;  // function 16 even for one register
  bool yes = false;       // no confirmation asked
};

struct ScanOptions {
  std::string port;
  // Lists as given: commas or spaces between values; empty: all.
  std::vector<std::string> bauds;      // --bauds "9600,19200"
  std::vector<std::string> parities;   // --parities "none even"
  std::vector<std::string> addresses;  // --addresses "1-10,17"
  std::optional<int> timeout_ms;       // replaces the time-out derived per try
  bool all = false;                    // go on after the first meter
  bool json = false;
  std::string write_settings;  // a folder for a settings file per meter found
  std::optional<std::string> trace;
  std::optional<std::string> rs485;  // --rs485 [WORDS]: the kernel's RS-485 mode on the port
};

struct ListenOptions {
  std::string port;                         // --port: a tty, a pseudo-terminal or tcp://HOST:PORT
  std::string from;                         // --from: a capture instead of a port
  std::vector<std::string> settings_paths;  // --settings: one per meter
  std::string site_path;                    // --site: the meters of a site file
  std::string plugin_path;                  // --plugin: feed the heard rounds to its devices
  LineOptions line;                         // --baud, --parity, --stop-bits, --timeout-ms
  bool json = false;
  std::optional<double> duration_seconds;
  std::string save_path;   // --save: keep what is heard as a capture
  bool force = false;      // --force: an existing capture may be replaced
  bool shared_ok = false;  // --shared-ok: listen beside another holder of the port
  std::string plugin_output = kDefaultPluginLog;
};

// Refuses a --trace file that is the run's --history or --events file.
void refuse_trace_over_outputs(const RunOptions& options);

// Polls the meter round by round: over the tty of --port, or over the
// pseudo-terminal of a simulator started for the run.
int run_command(RunOptions options);

// Polls every meter of the site file of --site on one line, each its own
// device through one bus, meter after meter every cycle. A meter that fails
// the site's number of rounds in a row goes offline until a probe finds it
// answering again. Returns the exit status over all meters, as run_command.
int run_site_command(RunOptions options);

// Feeds every stored record of a history to the device's cache restore, oldest
// first. Returns kExitBadInput when the device refused any record.
int replay_command(ReplayOptions options);

// Prints a stored history decoded: a table, CSV or JSON.
int history_command(HistoryOptions options);

// Writes a stored history as one self-contained HTML page with plots.
int report_command(ReportOptions options);

// Runs the settings step only, lints the settings, the rule file and the host
// tables, and prints the alarms armed and the findings (or, with --json, what
// the device loaded). Returns kExitBadInput when the device refused its
// settings, kExitLintFindings with --strict when there are findings. With a
// site file, checks every meter and the site: its line, and one cycle's wire
// time against the interval.
int check_command(CheckOptions options);

// Reads holding (or input) registers from a slave and prints them decoded.
// Returns kExitRuntimeFailure when the slave did not answer as asked.
int read_command(ReadOptions options);

// Writes registers on a slave, after a confirmation on a terminal unless
// --yes; without a terminal and without --yes it refuses (InputError) and
// sends nothing. Returns kExitRuntimeFailure when the slave did not confirm.
int write_command(WriteOptions options);

// Finds what answers on a line: line settings and addresses in order of
// likelihood, the identification block at each. Only reads. Returns
// kExitRuntimeFailure when no meter of this model was found.
int scan_command(ScanOptions options);

// Listens to a line that another master drives, never writing to it: one
// line per transaction heard, the meter's rounds (through the plug-in's
// devices with --plugin), and a summary per slave at the end. A port that
// another program holds is refused (InputError) unless --shared-ok. Returns 0
// when traffic was heard, 3 when nothing was, kExitRuntimeFailure when the
// line failed.
int listen_command(ListenOptions options);

// Prints what a plug-in file asks of the system that loads it, read from the
// file alone; with --against, whether a root folder provides all of it.
// Returns kExitRuntimeFailure when that root lacks a library or a version.
int inspect_command(InspectOptions options);

}  // namespace bench_host
