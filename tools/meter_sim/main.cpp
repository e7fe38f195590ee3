// pmx-meter-sim: a PMX4410TQ three-phase meter on a Modbus RTU line, reading
// what a scenario says and showing the link faults it asks for.
//
// Exit status: 0 after SIGINT, SIGTERM, SIGHUP or --exit-when-idle; 2 for bad
// input (options, scenario, a device that cannot be opened); 1 when the system
// or the line fails.

#include <sys/prctl.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "cli_support.h"
#include "line.h"
#include "line_check.h"
#include "line_speeds.h"
#include "line_taps.h"
#include "meter.h"
#include "scenario.h"
#include "server.h"
#include "site_server.h"
#include "stop_signals.h"
#include "tcp_listener.h"

namespace {

constexpr int kBadInput = 2;
constexpr int kFailure = 1;

// Keeps a complaint on one line of standard error, even when the message has several.
std::string one_line(std::string text) {
  for (char& c : text) c = c == '\n' ? ' ' : c;
  return text;
}

int complain(const std::string& what, int status) {
  std::cerr << "pmx-meter-sim: " << one_line(what) << std::endl;
  return status;
}

}  // namespace

// Works in stages: options, then the site, then scenarios and settings, and only then the line.
// Bad input found early therefore ends the program with status 2 before any line is opened or any
// path printed.
int main(int argc, char** argv) {
  CLI::App app{
      "Simulated PMX4410TQ three-phase meter: a Modbus RTU slave serving the meter's holding "
      "registers 7..10, 366..409, 4096..4097, 4144..4145 and 4192..4193 round by round from a "
      "scenario file."};
  app.name("pmx-meter-sim");

  bool use_pty = false;
  std::string device;
  // -1 means the option was not given, since 0 is a valid request for any free port.
  int tcp_port = -1;
  int slave = 1;
  int baud = 9600;
  std::string parity = "none";
  int stop_bits = 1;
  std::string scenario_path;
  bool pace = false;
  bool verbose = false;
  double exit_when_idle_s = 0.0;
  std::vector<std::string> site_meters;
  std::vector<std::string> dead_slaves;

  CLI::Option* pty_option = app.add_flag(
      "--pty", use_pty,
      "Create a pseudo-terminal and serve on it; its path is the first line on standard output");
  CLI::Option* device_option =
      app.add_option("--device", device, "Serve on this serial device")->type_name("PATH");
  // CLI11 makes an exclusion mutual, so stating it on one of the two options is enough.
  pty_option->excludes(device_option);
  CLI::Option* tcp_option =
      app.add_option("--tcp", tcp_port,
                     "Listen on 127.0.0.1:PORT (0: any free port) for RTU frames over TCP, as "
                     "an Ethernet-serial gateway carries them; HOST:PORT is the first line on "
                     "standard output")
          ->type_name("PORT")
          ->check(CLI::Range(0, 65535));
  tcp_option->excludes(pty_option)->excludes(device_option);
  int modbus_tcp_port = -1;
  app.add_option("--modbus-tcp", modbus_tcp_port,
                 "Listen on 127.0.0.1:PORT (0: any free port) for Modbus TCP, as a gateway "
                 "that turns each request into an RTU transaction; HOST:PORT is the first line "
                 "on standard output")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535))
      ->excludes(pty_option)
      ->excludes(device_option)
      ->excludes(tcp_option);
  app.add_option("--slave", slave, "Modbus address of the meter")
      ->check(CLI::Range(1, 247))
      ->capture_default_str();
  app.add_option("--baud", baud, "Line speed")
      ->check(CLI::IsMember(modbus_rtu::standard_baud_rates()))
      ->capture_default_str();
  app.add_option("--parity", parity, "Parity")
      ->check(CLI::IsMember({"none", "even", "odd"}))
      ->capture_default_str();
  app.add_option("--stop-bits", stop_bits, "Stop bits")
      ->check(CLI::IsMember({1, 2}))
      ->capture_default_str();
  std::string line_text;
  CLI::Option* line_option =
      app.add_option("--line", line_text,
                     "The line settings as SPEED,8PS (such as 19200,8E1), in place of --baud, "
                     "--parity and --stop-bits; on a pseudo-terminal, requests are answered "
                     "only while the client's port is at that speed and those stop bits")
          ->type_name("SPEED,8PS");
  // These exclusions look the options up by name, so --baud, --parity and --stop-bits must have
  // been added to the app before this point.
  line_option->excludes("--baud")->excludes("--parity")->excludes("--stop-bits");
  CLI::Option* slave_option = app.get_option("--slave");
  CLI::Option* scenario_option =
      app.add_option("--scenario", scenario_path,
                     "Scenario file (JSON); without it the meter reads a steady 230 V and 5 A")
          ->type_name("FILE");
  // A vector option would otherwise take every following word as a further value; with extra
  // arguments off, each --meter takes one value and has to be repeated for the next meter.
  CLI::Option* meter_option =
      app.add_option("--meter", site_meters,
                     "Serve a meter at ADDRESS playing SCENARIO (steady without one); repeat "
                     "for several meters on the line")
          ->type_name("ADDRESS[:SCENARIO]")
          ->allow_extra_args(false);
  CLI::Option* dead_option =
      app.add_option("--dead", dead_slaves,
                     "An address that is read and never answered, as a dead meter; repeatable")
          ->type_name("ADDRESS")
          ->allow_extra_args(false);
  meter_option->excludes(slave_option)->excludes(scenario_option);
  dead_option->excludes(slave_option)->excludes(scenario_option);
  int taps = 0;
  // With taps, clients open the parties' pseudo-terminals and not the served one, whose settings
  // then no longer show what a client chose. That is why --line cannot be combined with this
  // option.
  app.add_option("--taps", taps,
                 "Share the line with N more pseudo-terminals, printed after the first: every "
                 "byte any party writes reaches all the others, so a listener on a tap hears the "
                 "master and the meters")
      ->type_name("N")
      ->check(CLI::Range(1, 16))
      ->needs(pty_option)
      ->excludes(line_option);
  app.add_flag("--pace", pace,
               "Hold each reply for the time request and reply take on a real line");
  app.add_flag("--verbose", verbose, "Log each request and reply on standard error");
  // The range starts above zero, so the initial 0.0 can mean that no idle limit was asked for.
  app.add_option("--exit-when-idle", exit_when_idle_s,
                 "Exit (status 0) after this long without a request")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.001, 1000000.0));

  app.set_version_flag("--version", std::string("pmx-meter-sim ") + PMX_VERSION);
  app.footer(
      "Exit status: 0 after SIGINT, SIGTERM, SIGHUP or --exit-when-idle; 1 when the system or "
      "the line fails; 2 for bad input (options, scenario, a device that cannot be opened).");
  bool generate = false;
  // Build steps, not for people: the manual page and the completion script.
  app.add_flag("--man-page", generate)->group("");
  // An empty group name keeps the flag out of the help text while the parser still knows it.
  app.add_flag("--bash-completion", generate)->group("");

  const std::vector<std::string> args(argv + 1, argv + argc);
  // Handled before parsing, because the check after the parse insists on a line to serve and would
  // refuse either flag on its own.
  if (args.size() == 1 && (args[0] == "--man-page" || args[0] == "--bash-completion")) {
    std::cout << (args[0] == "--man-page"
                      ? cli_support::man_page(
                            app, {std::string("pmx4410tq ") + PMX_VERSION,
                                  {{"EXIT STATUS",
                                    "0: stopped by SIGINT, SIGTERM or SIGHUP, or idle for "
                                    "--exit-when-idle.\n1: the system or the line failed.\n2: bad "
                                    "input: options, scenario, a device that cannot be opened."},
                                   {"FILES",
                                    "/usr/share/pmx4410tq/examples/scenarios/: example "
                                    "scenarios.\n/usr/share/doc/pmx4410tq-bench/meter-sim.md: "
                                    "the scenario format."},
                                   {"SEE ALSO", "pmx-host(1), mbpoll(1)"}}})
                      : cli_support::bash_completion(
                            app, {{"--parity", {"none", "even", "odd"}},
                                  {"--baud", modbus_rtu::standard_baud_rate_words()},
                                  {"--stop-bits", {"1", "2"}}}));
    // Output may sit in the buffer until now. Flushing first lets the stream's state show a failed
    // write, such as on a full disk, so the build step gets status 1 and not a cut-off page with
    // status 0.
    std::cout.flush();
    return std::cout ? 0 : kFailure;
  }

  try {
    app.parse(argc, argv);
    // Thrown by hand so that a missing line takes the same path as the parser's own errors. A port
    // of 0 counts as given, since only negative values mean absent.
    if (!use_pty && device.empty() && tcp_port < 0 && modbus_tcp_port < 0)
      throw CLI::RequiredError("--pty or --device, or --tcp or --modbus-tcp");
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help and --version as parse errors with the Success code; app.exit prints
    // their text and returns 0. Other parse errors get status 2 here in place of CLI11's own
    // codes.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    const std::string hint = cli_support::suggestion(app, args);
    return complain(std::string(error.what()) + (hint.empty() ? "" : "; " + hint), kBadInput);
  }

  std::vector<meter_sim::SiteSlave> site;
  try {
    // Has its own handler because a std::invalid_argument here is bad input, status 2; the general
    // std::exception handler further down would turn it into 1.
    site = meter_sim::site_slaves(site_meters, dead_slaves);
  } catch (const std::invalid_argument& error) {
    return complain(error.what(), kBadInput);
  }

  try {
    // The option's range check, 1 to 247, makes this narrowing lossless.
    const auto own_slave = static_cast<uint8_t>(slave);
    // One meter, or a site of several on the line; scenarios are read before
    // the line is opened.
    std::optional<meter_sim::Meter> meter;
    // Exactly one of the two optionals is filled below. The serve lambda tests only `meter` and
    // then dereferences the other without a check, so keep it that way.
    std::optional<meter_sim::SiteMeters> site_meters_served;
    if (site.empty()) {
      meter.emplace(scenario_path.empty() ? meter_sim::steady_scenario()
                                          : meter_sim::load_scenario(scenario_path, own_slave));
    } else {
      site_meters_served.emplace(site);
    }

    meter_sim::ServeOptions options;
    options.slave = own_slave;
    options.line_settings.baud = baud;
    // The option accepts just three words, so whatever is neither "even" nor "odd" is "none".
    options.line_settings.parity = parity == "even" ? 'E' : parity == "odd" ? 'O' : 'N';
    options.line_settings.stop_bits = stop_bits;
    if (!line_text.empty()) {
      const std::optional<meter_sim::LineSettings> told = meter_sim::parse_line_text(line_text);
      if (!told)
        return complain("--line " + line_text +
                            ": must be SPEED,8PS with a standard speed, N, E or O and 1 or 2 stop "
                            "bits, such as 19200,8E1",
                        kBadInput);
      // Replaces speed, parity and stop bits together. Only --line turns the check on; settings
      // given through --baud and its companions leave check_line as it was.
      options.line_settings = *told;
      options.check_line = true;
    }
    options.pace = pace;
    // A paced reply is held to the microsecond; the kernel's default timer
    // slack (50 us) would add to every hold.
    if (pace) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    options.verbose = verbose;
    if (exit_when_idle_s > 0.0) {
      // Rounds to whole milliseconds: 0.5 becomes 500, and the smallest accepted value, 0.001,
      // becomes 1 and not 0.
      options.exit_when_idle = std::chrono::milliseconds(std::llround(exit_when_idle_s * 1000.0));
    }

    // A reader of the path line may go away; that must not kill the meter.
    std::signal(SIGPIPE, SIG_IGN);
    meter_sim::StopSignals stop;
    // Builds the server that fits, calls `ready`, then runs it. The order matters: `ready` may
    // print the path, and a client may write to it at once, so the server has to exist by then.
    // `options` is captured by reference, so changes made after this point still reach the server.
    const auto serve = [&](meter_sim::Line& line, const std::function<void()>& ready) {
      if (meter) {
        meter_sim::Server server(line, *meter, options, stop);
        ready();
        server.run();
      } else {
        meter_sim::SiteServer server(line, *site_meters_served, options, stop);
        ready();
        server.run();
      }
    };
    if (tcp_port >= 0 || modbus_tcp_port >= 0) {
      // Set before serve_tcp is called, so the servers built through the lambda see it as well.
      options.modbus_tcp = modbus_tcp_port >= 0;
      meter_sim::serve_tcp(
          options.modbus_tcp ? modbus_tcp_port : tcp_port, options, stop,
          [](const std::string& address) { std::cout << address << std::endl; },
          [&](meter_sim::Line& line) { serve(line, [] {}); });
      // TCP serving ends here: its address was printed by the callback above, which is why serve
      // was given an empty `ready`.
      return 0;
    }
    // Must be declared before the taps. They keep the line's held slave descriptor without owning
    // it, and locals are destroyed in reverse order, so the relay thread is joined before that
    // descriptor is closed.
    meter_sim::Line line = use_pty ? meter_sim::Line::open_pty()
                                   : meter_sim::Line::open_device(device, options.line_settings);
    std::optional<meter_sim::LineTaps> shared;
    // One more than asked for, because the first party is the master's: --taps 2 creates three
    // pseudo-terminals and prints three paths.
    if (taps > 0) shared.emplace(line, taps + 1);
    serve(line, [&] {
      // Only once the meter is ready to answer: the reader opens the path at once.
      if (shared) {
        // The master's path comes first, then the taps, in the order of the parties. A real device
        // prints nothing, as its path is already known.
        for (const std::string& path : shared->paths()) std::cout << path << '\n';
        std::cout << std::flush;
      } else if (use_pty) {
        std::cout << line.path() << std::endl;
      }
    });
    return 0;
  } catch (const meter_sim::ScenarioError& error) {
    return complain(error.what(), kBadInput);
  } catch (const meter_sim::DeviceError& error) {
    // DeviceError is a std::runtime_error, so its handler has to stay ahead of the std::exception
    // one, or a device that cannot be opened would end with status 1.
    return complain(error.what(), kBadInput);
  } catch (const std::exception& error) {
    // Covers what is left, such as the std::system_error from a pseudo-terminal that could not be
    // created.
    return complain(error.what(), kFailure);
  }
}
