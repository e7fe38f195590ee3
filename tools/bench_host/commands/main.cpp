// pmx-host: the bench host. Loads the meter plug-in as the controller's host
// does and drives it over a serial line or a simulator, replays its history, or
// shows what its settings step loaded.
#include <sys/prctl.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "cli_support.h"
#include "commands/build_identity.h"
#include "commands/command_checks.h"
#include "commands/commands.h"
#include "history/history_view.h"
#include "input_file.h"
#include "line_speeds.h"
#include "registers/register_values.h"
#include "shared/bench_error.h"

namespace {

using namespace bench_host;

// Shared by run, replay and check. The parser keeps references to the fields of options and fills
// them during parse(), so the struct has to outlive the parse. --settings is required here; run
// and check lift that afterwards because a site file can stand in for it, while replay keeps it.
void add_device_options(CLI::App& command, DeviceOptions& options) {
  command
      .add_option("--settings", options.settings_path,
                  "The device's settings (JSON), as the host hands them over")
      ->type_name("FILE")
      ->required();
  command
      .add_option("--plugin", options.plugin_path,
                  "The plug-in file (default: pmx4410tq.so beside pmx-host, else "
                  "../lib/pmx/plugins/pmx4410tq.so relative to it)")
      ->type_name("PATH");
  command.add_option("--data-id", options.data_id, "The device's data identifier (default 1)")
      ->type_name("N")
      ->check(CLI::Range(0u, UINT32_MAX));
  command
      .add_option("--host-tables", options.host_tables_path,
                  "The host's alarm levels, alarm values and change-report settings (JSON)")
      ->type_name("FILE");
  command
      .add_option("--workdir", options.workdir,
                  "Directory to run the settings step in: the plug-in looks for its rule files "
                  "under ./ini/ there (default: the current directory)")
      ->type_name("DIR");
}

// The line options: over the settings' modbusSetting for run, read and write.
// With `slaves`, --slave takes a list into it.
void add_line_options(CLI::App& command, LineOptions& line,
                      std::vector<std::string>* slaves = nullptr) {
  // The two forms of --slave bind to different places: the list form stores its words in *slaves
  // as typed, without a check here, and leaves line.slave alone; the single form fills line.slave
  // and is checked during the parse.
  if (slaves != nullptr) {
    command
        .add_option("--slave", *slaves,
                    "Slave addresses, 1 to 247, separated by commas or spaces, with ranges, such "
                    "as 1-3,7: each is read in turn (modbusSetting slave_address)")
        ->type_name("LIST");
  } else {
    // A list here is a slip from read's --slave: say so, not "not in range".
    const std::string name = command.get_name();
    // The name is captured by value, because the parser runs this check long after the function
    // has returned. The search for a dash starts at the second character: 1-3 is reported as a
    // list, while -3 passes on to the range check and is refused there.
    const CLI::Validator one_slave(
        [name](std::string& text) -> std::string {
          if (text.find_first_of(", ") == std::string::npos &&
              text.find('-', 1) == std::string::npos)
            return {};
          return name + " takes one slave address, 1 to 247, not a list: " + text;
        },
        "");
    // Checks run in the order they are added and the first message is the one shown, so the list
    // check has to stand before the range check.
    command
        .add_option("--slave", line.slave, "Slave address, 1 to 247 (modbusSetting slave_address)")
        ->type_name("N")
        ->check(one_slave)
        ->check(CLI::Range(1, 247));
  }
  // The speeds in the help text, in the check and in the completion script all come from
  // modbus_rtu functions, not from a list kept here.
  command
      .add_option(
          "--baud", line.baud,
          "Line speed: " + modbus_rtu::standard_baud_rates_text() + " (modbusSetting baud_rate)")
      ->type_name("N")
      ->check(CLI::IsMember(modbus_rtu::standard_baud_rates()));
  command.add_option("--parity", line.parity, "none, even or odd (modbusSetting parity)")
      ->type_name("WORD")
      ->check(CLI::IsMember({"none", "even", "odd"}));
  // The allowed values stand here and once more, as words, in the completion table near the end of
  // main(), and so do those of --parity. Change them together.
  command.add_option("--stop-bits", line.stop_bits, "1 or 2 (modbusSetting stop_bits)")
      ->type_name("N")
      ->check(CLI::IsMember({1, 2}));
  command
      .add_option("--timeout-ms", line.timeout_ms,
                  "Response time-out, 10 to 60000 ms (modbusSetting response_timeout_ms)")
      ->type_name("MS")
      ->check(CLI::Range(10, 60000));
}

// --rs485: the kernel's RS-485 mode on a board's UART, for the commands that
// drive the line (never listen, which changes nothing on the port).
void add_rs485_option(CLI::App& command, std::optional<std::string>& rs485) {
  // Zero or one word is taken, so --rs485 may stand alone. Several settings go into one word
  // joined by commas, such as rts-on-send,delay-before=2; a second word would not be taken as part
  // of it.
  command
      .add_option("--rs485", rs485,
                  "Switch a board UART's RS-485 transceiver through the kernel's RS-485 mode "
                  "while the port is open, and put the mode found back on closing: rts-on-send "
                  "or rts-after-send (the RTS level while sending), delay-before=MS, "
                  "delay-after=MS, rx-during-tx, separated by commas; nothing given changes "
                  "only the enable flag. Not for USB adapters, which switch direction themselves")
      ->expected(0, 1)
      ->type_name("[WORDS]");
}

// The options that read and write have in common. read passes its slaves vector and so takes a
// list; write passes none, so its --slave is a single checked address.
void add_register_target_options(CLI::App& command, RegisterTarget& target,
                                 std::vector<std::string>* slaves = nullptr) {
  command
      .add_option("--port", target.port,
                  "The serial line: a tty, a pseudo-terminal, or a gateway: tcp://HOST:PORT (RTU "
                  "frames) or modbus-tcp://HOST:PORT (Modbus TCP)")
      ->type_name("DEVICE")
      ->required();
  // Optional, unlike in add_device_options(): here the file serves just for the line, and the line
  // options added next can give its values directly.
  command
      .add_option("--settings", target.settings_path,
                  "Take the line from this settings file's modbusSetting (JSON)")
      ->type_name("FILE");
  add_line_options(command, target.line, slaves);
  add_rs485_option(command, target.rs485);
  command
      .add_option("--trace", target.trace,
                  "Write every frame sent and received, with the time since the start, the "
                  "slave, the function and the verdict, to FILE (default: standard error)")
      ->expected(0, 1)
      ->type_name("[FILE]");
  command.add_flag("--one-based", target.one_based,
                   "Count registers from 1, as mbpoll does (default: protocol addresses from 0, "
                   "as in the register map)");
}

// fallback goes into the help text alone; destination is not set from it. The value used when the
// option is absent is the one destination already holds, so the text passed here has to match
// that.
void add_plugin_output_option(CLI::App& command, std::string& destination, const char* fallback) {
  command
      .add_option("--plugin-output", destination,
                  std::string("Where the plug-in's own diagnostic lines go: a file (appended to), "
                              "- for standard output as the plug-in writes them, or none "
                              "(default: ") +
                      fallback + ")")
      ->type_name("FILE|-|none");
}

// The short form, set as a footer of the help. kExitStatusPage tells the same codes at length for
// the manual page, and listen has a footer of its own, so a change to a code has to be made in
// each place.
constexpr const char kExitStatus[] =
    "Exit status: 0 success (run: every round completed; a run stopped by Ctrl-C counts the "
    "rounds it finished); 1 a failure while running (the line, the event log or the history; "
    "read and write: the slave did not answer as asked; scan: no meter found); 2 bad input; 3 run: "
    "some rounds failed, listen: nothing heard; 4 "
    "run: no round completed; "
    "5 check --strict: findings.";

// The exit status table, for the manual page.
constexpr const char kExitStatusPage[] =
    "0: success. For run: every round that ended completed; Ctrl-C or SIGTERM ends a run "
    "cleanly and the round it cut short is not counted.\n"
    "1: a failure while running: the line failed, the event log or the history could not be "
    "written; read and write: no reply in time, an exception or a reply that does not fit the "
    "request; write: the confirmation was declined; scan: no meter of this model was found.\n"
    "2: bad input: options, settings, host tables, scenario, rule file, plug-in, port, "
    "an existing event log without --force; in replay, a stored record the device refused; "
    "write without --yes when standard input is not a terminal. Nothing is sent then.\n"
    "3: run: some rounds failed (time-out, CRC, exception reply, ...); listen: nothing was "
    "heard.\n"
    "4: run: no round completed.\n"
    "5: check --strict: the lint found something.";

// Goes to the manual page only. The names are plain text and do not follow the code, so a changed
// log name or folder has to be changed here too.
constexpr const char kFilesPage[] =
    "pmx-host-plugin.log: the plug-in's own diagnostic lines during run and replay, appended "
    "to in the directory pmx-host was started in, unless --plugin-output names another place.\n"
    "./ini/: the plug-in looks for its rule file here, relative to --workdir.\n"
    "/usr/share/pmx4410tq/examples/: example settings, rule files, host tables and scenarios.\n"
    "/usr/share/doc/pmx4410tq-bench/: the guide to the bench host and the simulator.";

}  // namespace

// Builds the whole command tree, serves the two generator options, parses, then hands the filled
// options to one command and returns its exit status. Every subcommand is set up whichever one is
// asked for, and the generators are given the complete tree. The option structs are locals of
// main, so the references the parser holds stay valid until the end.
int main(int argc, char** argv) {
  // A reader that goes away (pmx-host check | head) is a write error to report,
  // not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // The line's silences are timed to the microsecond (1.75 ms at high speed);
  // the kernel's default timer slack (50 us) would stretch every one.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  CLI::App app{"Bench host for the pmx4410tq meter plug-in", "pmx-host"};
  // Exactly one subcommand per call. The dispatch at the end relies on it: whatever is not tested
  // for there must be check.
  app.require_subcommand(1);
  app.footer(kExitStatus);
  // The text is made only when --version is asked for. The parser then throws, and the handler
  // after parse() prints it and returns success.
  app.set_version_flag("--version", [] { return version_text("pmx-host", PMX_VERSION); });
  bool print_man = false;
  bool print_completion = false;
  // Build steps, not for people: the manual page and the completion script.
  app.add_flag("--man-page", print_man)->group("");
  app.add_flag("--bash-completion", print_completion)->group("");

  RunOptions run;
  CLI::App* run_cmd = app.add_subcommand("run", "Poll the meter round by round");
  add_device_options(*run_cmd, run.device);
  run_cmd
      ->add_option("--port", run.port,
                   "The meter's serial line: a tty such as /dev/ttyUSB0, a pseudo-terminal, or "
                   "tcp://HOST:PORT for an Ethernet-serial gateway that carries RTU frames, or "
                   "modbus-tcp://HOST:PORT for one that speaks Modbus TCP")
      ->type_name("DEVICE");
  // The pointer is kept so that --pace can be tied to this option. The scenario may be left out,
  // which is why main later counts the option instead of looking at run.scenario.
  CLI::Option* simulate =
      run_cmd
          ->add_option("--simulate", run.scenario,
                       "Poll a pmx-meter-sim started for the run, playing SCENARIO if given")
          ->expected(0, 1)
          ->type_name("[SCENARIO]");
  run_cmd
      ->add_flag("--pace", run.pace,
                 "With --simulate: the simulator holds each reply as long as request and reply "
                 "take on a real line at the settings' speed")
      ->needs(simulate);
  run_cmd->add_option("--rounds", run.rounds, "Stop after N rounds (default: until interrupted)")
      ->type_name("N")
      ->check(CLI::Range(1, INT_MAX));
  // The upper end, 86400 s, is one day. Whether the option was typed is noted separately after the
  // parse, because a typed 1 looks the same as the default of 1.
  run_cmd
      ->add_option("--interval", run.interval_seconds,
                   "Seconds from the start of one round to the start of the next; 0 starts "
                   "each round as soon as the last is over (default 1)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 86400.0));
  run_cmd
      ->add_option("--history", run.history_path,
                   "Store each round's record in this SQLite file (created if missing)")
      ->type_name("FILE");
  run_cmd
      ->add_option("--events", run.events_path,
                   "Write events as JSON lines to this file, - for standard output")
      ->type_name("FILE");
  run_cmd
      ->add_option("--query", run.queries,
                   "After each round ask the device for these values (Ua Ub Uc Ia Ib Ic)")
      ->type_name("NAME");
  run_cmd->add_flag("--force", run.force, "Replace an existing --events file");
  add_line_options(*run_cmd, run.device.line);
  add_rs485_option(*run_cmd, run.rs485);
  add_plugin_output_option(*run_cmd, run.plugin_output, kDefaultPluginLog);
  run_cmd->footer(kExitStatus);
  // A site names each meter's settings, tables, data identifier and folder.
  CLI::Option* site = run_cmd
                          ->add_option("--site", run.site_path,
                                       "Poll every meter of a site file (JSON) on one line, each "
                                       "its own device, in a fixed order every cycle")
                          ->type_name("FILE");
  // get_option() throws for a name that was never added, so this loop has to follow
  // add_device_options(). With the rule in place, a single --data-id or --workdir beside --site is
  // refused instead of being applied to every meter or ignored.
  for (const char* option : {"--settings", "--data-id", "--host-tables", "--workdir"})
    run_cmd->get_option(option)->excludes(site);
  // With --settings still required, --site could never be used, as the two exclude each other. The
  // requirement for a run without a site is checked by hand in the dispatch.
  run_cmd->get_option("--settings")->required(false);

  // Two flags rather than one give three states: reconnect, do not reconnect, and not said. In the
  // last case main leaves run.reconnect as it was, so the command can tell that nothing was asked.
  bool reconnect = false;
  bool no_reconnect = false;
  CLI::Option* reconnect_flag = run_cmd->add_flag(
      "--reconnect", reconnect,
      "When the port fails or the gateway closes the connection, open it again after a wait "
      "growing from 0.5 s to 30 s; rounds missed meanwhile fail as link_down (default without "
      "--rounds)");
  CLI::Option* no_reconnect_flag = run_cmd->add_flag(
      "--no-reconnect", no_reconnect, "End the run when the port fails (default with --rounds)");
  // Excluding works both ways, so naming it on one flag is enough, and at most one of the two
  // variables can be true after the parse.
  reconnect_flag->excludes(no_reconnect_flag);
  run_cmd
      ->add_option("--trace", run.trace,
                   "Write every frame sent and received, with the time since the start, the "
                   "slave, the function and the verdict judged from the bytes, to FILE "
                   "(default: standard error)")
      ->expected(0, 1)
      ->type_name("[FILE]");

  ReadOptions read;
  CLI::App* read_cmd = app.add_subcommand(
      "read", "Read holding or input registers from a slave and print them decoded");
  add_register_target_options(*read_cmd, read.target, &read.slaves);
  read_cmd->add_option("--register", read.first, "The first register")->type_name("N")->required();
  // 125 registers is the most that one Modbus read request can ask for. A 32-bit type takes two
  // registers a value, so --type f32 --count 4 means two values, while 3 is not a whole number of
  // them; the parser does not test that.
  read_cmd
      ->add_option("--count", read.count,
                   "How many registers, a whole number of values (default: one value)")
      ->type_name("N")
      ->check(CLI::Range(1, 125));
  read_cmd->add_option("--type", read.type, "How to decode: u16 (default), i16, u32, i32, f32")
      ->type_name("TYPE")
      ->check(CLI::IsMember(value_type_names()));
  read_cmd
      ->add_option("--word-order", read.word_order,
                   "Which register of a 32-bit value holds its high half: high-first (default, "
                   "as the meter) or low-first")
      ->type_name("ORDER")
      ->check(CLI::IsMember({"high-first", "low-first"}));
  read_cmd->add_flag("--hex", read.hex, "Show the registers in hexadecimal as well");
  // Nothing here ties --times to --every or limits their values: both go to read_command() as
  // given.
  read_cmd
      ->add_option("--every", read.every,
                   "Poll: read every listed slave every so many seconds, each line stamped, "
                   "until Ctrl-C (or --times polls), then count the replies and faults")
      ->type_name("SECONDS");
  read_cmd->add_option("--times", read.times, "With --every: this many polls, then stop")
      ->type_name("N");
  read_cmd->add_flag("--input", read.input,
                     "Read input registers (function 4) instead of holding registers (function 3)");
  read_cmd->footer(kExitStatus);

  WriteOptions write;
  CLI::App* write_cmd = app.add_subcommand(
      "write", "Write holding registers on a slave, after a confirmation unless --yes");
  add_register_target_options(*write_cmd, write.target);
  write_cmd->add_option("--register", write.first, "The first register")
      ->type_name("N")
      ->required();
  write_cmd
      ->add_option("--value", write.values,
                   "The value to write; several values go to consecutive registers")
      ->type_name("VALUE")
      ->required();
  write_cmd->add_option("--type", write.type, "How to encode: u16 (default), i16, u32, i32, f32")
      ->type_name("TYPE")
      ->check(CLI::IsMember(value_type_names()));
  write_cmd
      ->add_option("--word-order", write.word_order,
                   "Which register of a 32-bit value gets its high half: high-first (default) "
                   "or low-first")
      ->type_name("ORDER")
      ->check(CLI::IsMember({"high-first", "low-first"}));
  write_cmd->add_flag("--multiple", write.multiple,
                      "Use function 16 even for one register (default: function 6 for one)");
  write_cmd->add_flag("--yes", write.yes, "Write without asking for a confirmation");
  write_cmd->footer(kExitStatus);

  ScanOptions scan;
  CLI::App* scan_cmd =
      app.add_subcommand("scan", "Find what answers on a line: speed, framing and address");
  scan_cmd
      ->add_option("--port", scan.port,
                   "The serial line: a tty, a pseudo-terminal, or tcp://HOST:PORT for an "
                   "Ethernet-serial gateway that carries RTU frames, or modbus-tcp://HOST:PORT "
                   "for one that speaks Modbus TCP; through a gateway the scan tries each "
                   "address once, at the gateway's serial settings")
      ->type_name("DEVICE")
      ->required();
  // The speeds, parities and addresses are kept as typed: the parser neither splits a list such as
  // 1-10,17 nor checks its entries.
  scan_cmd
      ->add_option("--bauds", scan.bauds,
                   "Only these speeds, separated by commas or spaces, such as 9600,19200")
      ->type_name("LIST");
  scan_cmd
      ->add_option("--parities", scan.parities,
                   "Only these parities, separated by commas or spaces: none, even, odd")
      ->type_name("LIST");
  scan_cmd
      ->add_option("--addresses", scan.addresses,
                   "Only these addresses, separated by commas or spaces, with ranges, such as "
                   "1-10,17")
      ->type_name("LIST");
  scan_cmd
      ->add_option("--timeout-ms", scan.timeout_ms,
                   "Time-out of each try, 10 to 60000 ms (default: the wire time of the try at "
                   "its speed plus 50 ms; through a gateway, at 1200 baud)")
      ->type_name("MS")
      ->check(CLI::Range(10, 60000));
  add_rs485_option(*scan_cmd, scan.rs485);
  scan_cmd->add_flag("--all", scan.all, "Go on after the first meter of this model");
  scan_cmd->add_flag("--json", scan.json, "Print the result as JSON");
  scan_cmd
      ->add_option("--write-settings", scan.write_settings,
                   "Write a settings file for each meter found into this folder (created if "
                   "missing), and a site file when there are several; a file there already "
                   "refuses the scan before it starts")
      ->type_name("DIR");
  scan_cmd
      ->add_option("--trace", scan.trace,
                   "Write every frame sent and received to FILE (default: standard error)")
      ->expected(0, 1)
      ->type_name("[FILE]");
  scan_cmd->footer(kExitStatus);

  ReplayOptions replay;
  CLI::App* replay_cmd =
      app.add_subcommand("replay", "Restore every stored record of a history through the device");
  // Here --settings stays required: replay has no --site to take its place.
  add_device_options(*replay_cmd, replay.device);
  replay_cmd->add_option("--history", replay.history_path, "The history to replay (SQLite)")
      ->type_name("FILE")
      ->required();
  replay_cmd
      ->add_option("--history-out", replay.history_out_path,
                   "Store the records the device stores again in this SQLite file (default: "
                   "nowhere; never the history being replayed)")
      ->type_name("FILE");
  replay_cmd
      ->add_option("--events", replay.events_path,
                   "Write events as JSON lines to this file, - for standard output")
      ->type_name("FILE");
  replay_cmd->add_flag("--force", replay.force, "Replace an existing --events file");
  add_plugin_output_option(*replay_cmd, replay.plugin_output, kDefaultPluginLog);
  replay_cmd->footer(kExitStatus);

  CheckOptions check;
  CLI::App* check_cmd = app.add_subcommand(
      "check",
      "Run the settings step only: show the alarms armed and lint the settings, the rule file "
      "and the host tables");
  add_device_options(*check_cmd, check.device);
  // A site file names each meter's settings instead.
  check_cmd->get_option("--settings")->required(false);
  // The names are looked up as this runs, so the device options have to be added first. Unlike for
  // run, main does not ask for --settings afterwards when --site is absent; check_command() gets
  // the options as they are.
  check_cmd
      ->add_option("--site", check.site_path,
                   "Check every meter of this site file (JSON) and the site: one line, and "
                   "one cycle's wire time against the interval")
      ->type_name("FILE")
      ->excludes("--settings")
      ->excludes("--data-id")
      ->excludes("--host-tables")
      ->excludes("--workdir");
  check_cmd
      ->add_option("--history", check.history_path,
                   "With --site: judge each meter's response time-out by the longest response "
                   "of its last run stored in this history (opened read-only)")
      ->type_name("FILE")
      ->needs("--site");
  check_cmd->add_flag("--strict", check.strict, "Fail (exit status 5) when there are findings");
  check_cmd->add_flag("--json", check.json,
                      "Print what the device loaded as JSON, with the findings, instead of the "
                      "table");
  add_plugin_output_option(*check_cmd, check.plugin_output, "none");
  check_cmd->footer(kExitStatus);

  HistoryOptions history;
  CLI::App* history_cmd =
      app.add_subcommand("history", "Print a stored history decoded, as a table, CSV or JSON");
  history_cmd->add_option("FILE", history.history_path, "The history (SQLite)")->required();
  CLI::Option* csv_flag = history_cmd->add_flag("--csv", history.csv, "Comma-separated values");
  CLI::Option* json_flag =
      history_cmd->add_flag("--json", history.json, "One JSON object with every kind of row");
  // history_command() tests json first, so without this rule a --csv beside --json would be
  // dropped silently.
  csv_flag->excludes(json_flag);
  // The parser takes any word here; in main, history_table_kinds() only feeds completion. The word
  // reaches history_table() as typed, and is not looked at when --json is given.
  history_cmd
      ->add_option("--show", history.show,
                   "Which rows a table or CSV shows: rounds (default), alarms, outages, ledgers")
      ->type_name("WHAT");
  // Both times are kept as text and turned into a range by parse_time_range() inside the command,
  // so a wrong time is found after the parse, not by it.
  history_cmd
      ->add_option("--from", history.from,
                   "Only rows at or after this local time (YYYY-MM-DD[THH[:MM[:SS]]])")
      ->type_name("TIME");
  history_cmd->add_option("--meter", history.meter, "Only the rows of this meter of a site")
      ->type_name("NAME");
  history_cmd
      ->add_option("--to", history.to,
                   "Only rows up to this local time, inclusive at the precision given")
      ->type_name("TIME");

  // The same positional file and the same --from, --to and --meter filters as history, bound to a
  // struct of its own. The output file has no default and must be named.
  ReportOptions report;
  CLI::App* report_cmd = app.add_subcommand(
      "report", "Write a stored history as one self-contained HTML page with plots");
  report_cmd->add_option("FILE", report.history_path, "The history (SQLite)")->required();
  report_cmd->add_option("-o,--output", report.output_path, "The HTML file to write")
      ->type_name("FILE")
      ->required();
  report_cmd->add_option("--from", report.from, "Only rounds at or after this local time")
      ->type_name("TIME");
  report_cmd->add_option("--meter", report.meter, "Only the rows of this meter of a site")
      ->type_name("NAME");
  report_cmd->add_option("--to", report.to, "Only rounds up to this local time, inclusive")
      ->type_name("TIME");

  InspectOptions inspect;
  CLI::App* inspect_cmd = app.add_subcommand("inspect",
                                             "Show what a plug-in file needs from the system that "
                                             "loads it, and whether a root provides it");
  inspect_cmd->add_option("PLUGIN", inspect.plugin_path, "The plug-in file, of any architecture")
      ->type_name("FILE")
      ->required();
  // When it is absent, inspect_command() skips the comparison and a readable plug-in gives 0; with
  // it, a root that lacks something gives 1.
  inspect_cmd
      ->add_option("--against", inspect.against,
                   "A userland root folder (/ for this system): does it provide every library "
                   "and symbol version the plug-in needs?")
      ->type_name("ROOT");
  inspect_cmd->add_flag("--json", inspect.json, "Print JSON");

  ListenOptions listen;
  CLI::App* listen_cmd = app.add_subcommand(
      "listen",
      "Listen to a line that another master drives, never writing to it, through an adapter "
      "of its own: transactions, the meter's rounds and a summary per slave");
  // Neither --port nor --from is marked required, because exactly one of them has to be given;
  // listen_command() checks that itself, as it does --settings against --site.
  listen_cmd
      ->add_option("--port", listen.port,
                   "The line: a tty or pseudo-terminal of its own (a second adapter on the line; "
                   "refused while another program, such as the master, has it open; its "
                   "settings are put back at the end), or tcp://HOST:PORT for an RTU-over-TCP "
                   "gateway")
      ->type_name("DEVICE");
  listen_cmd->add_flag(
      "--shared-ok", listen.shared_ok,
      "Listen on a port that another program has open, leaving its settings as they are (a "
      "--baud, --parity or --stop-bits that differs from them is refused); each byte goes to "
      "one reader, so either may miss some");
  listen_cmd->add_option("--from", listen.from, "Analyse a capture kept with --save instead")
      ->type_name("FILE");
  // By default a vector option takes every word that follows. With extra arguments off, each
  // --settings takes one file, and the order on the command line is kept, which matters because
  // the first file sets the line.
  listen_cmd
      ->add_option("--settings", listen.settings_paths,
                   "A meter's settings (JSON); the first gives the line. Repeat per meter")
      ->type_name("FILE")
      ->allow_extra_args(false);
  listen_cmd->add_option("--site", listen.site_path, "The meters of a site file (JSON)")
      ->type_name("FILE");
  listen_cmd
      ->add_option("--plugin", listen.plugin_path,
                   "Feed each heard round to a device of this plug-in, to show its values, CT "
                   "scaling and alarms (needs --settings or --site)")
      ->type_name("PATH");
  add_line_options(*listen_cmd, listen.line);
  // add_line_options() has just added --slave, which would choose one slave where listen hears
  // them all. It is taken out again and the other line options stay, so this has to come after
  // that call.
  listen_cmd->remove_option(listen_cmd->get_option("--slave"));
  listen_cmd->add_flag("--json", listen.json, "Print JSON lines instead of text");
  // Fractions are accepted: 1.5 becomes 1500000 microseconds in listen_command(). The upper end is
  // 365 days of 86400 s. Without the option the optional stays empty, which means no end and is
  // not the same as 0.
  listen_cmd
      ->add_option("--duration", listen.duration_seconds,
                   "Stop after this many seconds (default: until Ctrl-C)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 31536000.0));
  listen_cmd->add_option("--save", listen.save_path, "Keep what is heard in a capture file")
      ->type_name("FILE");
  listen_cmd->add_flag("--force", listen.force, "Replace an existing --save file");
  add_plugin_output_option(*listen_cmd, listen.plugin_output, kDefaultPluginLog);
  // listen has a footer of its own, because its 3 means silence on the line and it has no 4 or 5.
  listen_cmd->footer(
      "Exit status: 0 traffic was heard; 1 the line failed; 2 bad input (options, settings, "
      "a corrupt capture, a port another program holds); 3 nothing was heard before the end.");

  // The generators run before the parse: they need no subcommand.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Only a call with this one word counts. Anything more goes to the parser, which insists on a
  // subcommand.
  if (args.size() == 1 && (args[0] == "--man-page" || args[0] == "--bash-completion")) {
    // Both generators are given app, so they have to run after the last option is added. The
    // completion table lists the words an option accepts under the option's name alone, with no
    // command named, so options that share a name share their words.
    const std::string text =
        args[0] == "--man-page"
            ? cli_support::man_page(app, {std::string("pmx4410tq ") + PMX_VERSION,
                                          {{"EXIT STATUS", kExitStatusPage},
                                           {"FILES", kFilesPage},
                                           {"SEE ALSO", "pmx-meter-sim(1), mbpoll(1)"}}})
            : cli_support::bash_completion(app,
                                           {{"--query", meter_value_names()},
                                            {"--plugin-output", {"-", "none"}},
                                            {"--show", history_table_kinds()},
                                            {"--type", value_type_names()},
                                            {"--word-order", {"high-first", "low-first"}},
                                            {"--parity", {"none", "even", "odd"}},
                                            {"--parities", {"none", "even", "odd"}},
                                            {"--stop-bits", {"1", "2"}},
                                            {"--baud", modbus_rtu::standard_baud_rate_words()}});
    std::fputs(text.c_str(), stdout);
    // fputs() may only fill the buffer; the flush shows whether the text really got out, so a
    // build step sees a full disk as a failure.
    return std::fflush(stdout) == 0 ? kExitOk : kExitRuntimeFailure;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive as exceptions, with the code for success; exit() prints
    // their text. Real errors are printed here instead and give 2, the documented status, rather
    // than the parser's own number.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    const std::string hint = cli_support::suggestion(app, args);
    // The hint names the word that was wrong: one line says it all.
    std::fprintf(stderr, "pmx-host: %s\n", hint.empty() ? e.what() : hint.c_str());
    return kExitBadInput;
  }

  // InputError and FileRefused mean bad input and give 2; anything else derived from
  // std::exception gives 1. Handlers are tried in order, so the general one has to stay last.
  try {
    if (run_cmd->parsed()) {
      // A bare --simulate names no scenario, so only the count tells it from no --simulate at all.
      run.simulate = run_cmd->count("--simulate") > 0;
      if (reconnect) run.reconnect = true;
      if (no_reconnect) run.reconnect = false;
      run.interval_given = run_cmd->count("--interval") > 0;
      // --site is tested first, so the demand for --settings falls only on a run with a single
      // meter. That demand throws the error used for bad input and so ends with status 2.
      if (!run.site_path.empty()) return run_site_command(run);
      if (run.device.settings_path.empty()) throw InputError("--settings is required");
      return run_command(run);
    }
    if (read_cmd->parsed()) return read_command(read);
    if (scan_cmd->parsed()) return scan_command(scan);
    if (write_cmd->parsed()) return write_command(write);
    if (replay_cmd->parsed()) return replay_command(replay);
    if (history_cmd->parsed()) return history_command(history);
    if (report_cmd->parsed()) return report_command(report);
    if (inspect_cmd->parsed()) return inspect_command(inspect);
    if (listen_cmd->parsed()) return listen_command(listen);
    // No test for check: the parser lets exactly one subcommand through, so it is the one left. A
    // new command needs its own test above this line, or asking for it would run check.
    return check_command(check);
  } catch (const InputError& e) {
    std::fprintf(stderr, "pmx-host: %s\n", e.what());
    return kExitBadInput;
  } catch (const tool_input::FileRefused& e) {
    std::fprintf(stderr, "pmx-host: %s\n", tool_input::one_line(e.what()).c_str());
    return kExitBadInput;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pmx-host: %s\n", e.what());
    return kExitRuntimeFailure;
  }
}
