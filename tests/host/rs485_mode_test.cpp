// The kernel's RS-485 mode: the words that ask for it, the ioctls that set it
// on a driver that records them (and one that keeps less than asked), and the
// termios port that puts it back on every way out.
#include "rs485_mode.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pty_pair.h"
#include "serial_link.h"

namespace {

// One row of the table: with `described` set, the text must parse and describe itself as exactly
// that; with nullptr it must be refused, and `error` need only occur somewhere in the message.
struct ParseCase {
  const char* name;
  const char* text;
  const char* described;  // nullptr: refused
  const char* error;      // a part of the refusal
};

TEST(Rs485Words, TakeEachWordOnceAndNameTheOneThatIsWrong) {
  // The order of the words given does not matter, since the description has an order of its own:
  // level, delay before, delay after, receive. A delay of 0 that was given is still described,
  // while one not given is left out. 1000 and 1001 sit on either side of the longest delay.
  const ParseCase cases[] = {
      {"nothing given: enable alone", "", "enabled", ""},
      {"rts on send", "rts-on-send", "enabled, rts-on-send", ""},
      {"all in another order", "rx-during-tx,delay-after=3,rts-after-send,delay-before=0",
       "enabled, rts-after-send, delay-before=0 ms, delay-after=3 ms, rx-during-tx", ""},
      {"longest delay", "delay-before=1000", "enabled, delay-before=1000 ms", ""},
      {"unknown word", "rts-on-sned", nullptr, "\"rts-on-sned\": unknown; use rts-on-send"},
      {"both levels", "rts-on-send,rts-after-send", nullptr, "give one of rts-on-send and"},
      {"word twice", "delay-after=1,delay-after=2", nullptr, "\"delay-after\" given twice"},
      {"delay too long", "delay-before=1001", nullptr, "0 to 1000"},
      {"delay not a number", "delay-after=2ms", nullptr, "\"delay-after=2ms\": the delay is"},
      {"negative delay", "delay-after=-1", nullptr, "whole number of milliseconds"},
      {"delay without value", "delay-before", nullptr, "delay-before=MS takes the delay"},
      {"empty delay", "delay-before=", nullptr, "whole number of milliseconds"},
      {"flag with a value", "rx-during-tx=1", nullptr, "rx-during-tx takes no value"},
      {"trailing comma", "rts-on-send,", nullptr, "an empty word between commas"},
  };
  for (const ParseCase& c : cases) {
    // A fresh string for each row, so that a message from an earlier refusal cannot satisfy a
    // later one.
    std::string error;
    const std::optional<Rs485Request> request = parse_rs485(c.text, error);
    if (c.described == nullptr) {
      EXPECT_FALSE(request) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the request; a failure here
      // ends the whole table.
      ASSERT_TRUE(request) << c.name << ": " << error;
      EXPECT_EQ(describe_rs485(*request), c.described) << c.name;
    }
  }
}

// One ioctl as the driver saw it.
struct Call {
  enum Kind { get, set } kind;
  // For a get, what the driver held at that moment; for a set, what it was asked for, before
  // `keep` has cut anything from it.
  serial_rs485 mode;
};

// A UART driver that records every ioctl, holds the mode it was given, and
// may keep less of it or refuse a call with an errno.
struct DriverState {
  // Zeroed until a fixture or a test puts a mode here; a set that succeeds replaces it.
  serial_rs485 held{};
  std::vector<Call> calls;
  // An errno value that the call returns directly, with 0 for success. The two are apart so that a
  // driver can answer the read and still refuse the change.
  int get_error = 0;
  int set_error = 0;
  // What the driver makes of a mode it is given.
  std::function<serial_rs485(serial_rs485)> keep = [](serial_rs485 mode) { return mode; };
};

// The driver object is handed over to the code under test and may be destroyed by it. The record
// lives in shared state, so a test can still read the calls afterwards.
class RecordingDriver final : public Rs485Driver {
 public:
  explicit RecordingDriver(std::shared_ptr<DriverState> state) : state_(std::move(state)) {}
  int get(serial_rs485& mode) override {
    // Recorded before the error is looked at, so a refused call counts as well: a refused get
    // leaves one call in the list.
    state_->calls.push_back({Call::get, state_->held});
    // On a refusal the caller's mode is left as it was.
    if (state_->get_error != 0) return state_->get_error;
    mode = state_->held;
    return 0;
  }
  int set(const serial_rs485& mode) override {
    state_->calls.push_back({Call::set, mode});
    if (state_->set_error != 0) return state_->set_error;
    // Reached only by a set that succeeds, so a refused one leaves the held mode unchanged, as a
    // later get would show.
    state_->held = state_->keep(mode);
    return 0;
  }

 private:
  std::shared_ptr<DriverState> state_;
};

// Compares the flags and the two delays field by field; the kernel structure has further members,
// which take no part in the comparison.
bool same_mode(const serial_rs485& a, const serial_rs485& b) {
  return a.flags == b.flags && a.delay_rts_before_send == b.delay_rts_before_send &&
         a.delay_rts_after_send == b.delay_rts_after_send;
}

class Rs485ModeOnDriver : public testing::Test {
 protected:
  void SetUp() override {
    // The driver's own mode: off, yet with settings of its own that nothing
    // asked for must leave as they are.
    before_.flags = SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS;
    // The two delays differ from each other and from zero, so a swapped or cleared delay is
    // noticed by same_mode.
    before_.delay_rts_before_send = 4;
    before_.delay_rts_after_send = 7;
    state_->held = before_;
  }

  // Takes words through the parser and on to a new driver over the current `state_`. Callers pass
  // words that parse; a null result therefore means that the driver's side was refused, with the
  // reason in `error`. A test that swaps `state_` must do so before calling this.
  std::unique_ptr<Rs485Mode> apply(const std::string& words, std::string& error) {
    std::string parse_error;
    const std::optional<Rs485Request> request = parse_rs485(words, parse_error);
    EXPECT_TRUE(request) << parse_error;
    return Rs485Mode::apply(std::make_unique<RecordingDriver>(state_), *request, "/dev/ttyS1",
                            error);
  }

  std::shared_ptr<DriverState> state_ = std::make_shared<DriverState>();
  serial_rs485 before_{};
};

TEST_F(Rs485ModeOnDriver, ChangesOnlyWhatIsGivenThenPutsBackWhatWasThere) {
  std::string error;
  std::unique_ptr<Rs485Mode> mode = apply("rts-on-send,delay-before=2", error);
  ASSERT_TRUE(mode) << error;
  // The expected mode starts from the one found, so what the words leave out must survive:
  // delay-after stays 7 and the two flags for receiving and bus termination stay set. Asking for
  // rts-on-send must clear the rts-after-send level that was there.
  serial_rs485 asked = before_;
  asked.flags =
      SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS;
  asked.delay_rts_before_send = 2;
  // The count is asserted first because the lines below index into the calls.
  ASSERT_EQ(state_->calls.size(), 3u);
  EXPECT_EQ(state_->calls[0].kind, Call::get);
  EXPECT_EQ(state_->calls[1].kind, Call::set);
  EXPECT_TRUE(same_mode(state_->calls[1].mode, asked))
      << describe_rs485_mode(state_->calls[1].mode);
  EXPECT_EQ(state_->calls[2].kind, Call::get) << "the mode set is read back";
  EXPECT_TRUE(same_mode(mode->in_force(), asked));

  // An explicit restore reports its result, 0 for success, and makes the fourth call.
  EXPECT_EQ(mode->restore(), 0);
  ASSERT_EQ(state_->calls.size(), 4u);
  EXPECT_EQ(state_->calls[3].kind, Call::set);
  EXPECT_TRUE(same_mode(state_->calls[3].mode, before_)) << "the driver's own mode goes back";
  // Destroying the object after a restore must add no call, or a mode set by someone else in the
  // meantime would be overwritten.
  mode.reset();
  EXPECT_EQ(state_->calls.size(), 4u) << "put back once, not again on destruction";
}

TEST_F(Rs485ModeOnDriver, PutsBackWhenItGoesOutOfScopeByAnException) {
  try {
    std::string error;
    const std::unique_ptr<Rs485Mode> mode = apply("", error);
    ASSERT_TRUE(mode) << error;
    // Unwinding destroys `mode` before the handler is entered, so the put-back is already on
    // record when the calls are counted: get, set, get, set.
    throw std::runtime_error("the line failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(state_->calls.size(), 4u);
  EXPECT_TRUE(same_mode(state_->calls[1].mode,
                        [&] {
                          serial_rs485 asked = before_;
                          // The flag is added with |= and nothing is cleared: without a level
                          // among the words, the driver's own rts-after-send stays, as do the
                          // delays 4 and 7.
                          asked.flags |= SER_RS485_ENABLED;
                          return asked;
                        }()))
      << "the enable flag alone is changed";
  EXPECT_TRUE(same_mode(state_->calls[3].mode, before_));
  EXPECT_TRUE(same_mode(state_->held, before_));
}

TEST_F(Rs485ModeOnDriver, ADriverThatKeepsLessIsRefusedNamingTheFieldAndPutBack) {
  struct KeepCase {
    const char* name;
    const char* words;
    // Stands in for one way a driver may cut a mode down; it is copied into the state before the
    // words are applied.
    std::function<serial_rs485(serial_rs485)> keep;
    const char* error;
  };
  const KeepCase cases[] = {
      {"delay clamped", "delay-before=500",
       [](serial_rs485 m) {
         // 500 becomes 100, and the message must give both numbers. The literal is unsigned
         // because std::min needs both arguments of one type.
         m.delay_rts_before_send = std::min(m.delay_rts_before_send, 100u);
         return m;
       },
       "/dev/ttyS1: the driver kept delay-before=100 ms where 500 ms was asked"},
      {"after-send delay dropped", "delay-after=20",
       [](serial_rs485 m) {
         m.delay_rts_after_send = 0;
         return m;
       },
       "kept delay-after=0 ms where 20 ms was asked"},
      {"enable dropped", "",
       [](serial_rs485 m) {
         // The cast takes the complement in the unsigned 32-bit type of the flags.
         m.flags &= ~static_cast<uint32_t>(SER_RS485_ENABLED);
         return m;
       },
       "kept RS-485 mode off where it was enabled"},
      {"polarity its own", "rts-on-send",
       [](serial_rs485 m) {
         // One level is cleared as the other is set, so the driver ends with a single level that
         // is not the one asked, a different refusal from having neither.
         m.flags =
             (m.flags & ~static_cast<uint32_t>(SER_RS485_RTS_ON_SEND)) | SER_RS485_RTS_AFTER_SEND;
         return m;
       },
       "kept rts-after-send where rts-on-send was asked"},
      {"no receive while sending", "rx-during-tx",
       [](serial_rs485 m) {
         m.flags &= ~static_cast<uint32_t>(SER_RS485_RX_DURING_TX);
         return m;
       },
       "kept rx-during-tx off where it was asked"},
  };
  for (const KeepCase& c : cases) {
    // New state for each row, so the calls count from zero. It replaces the state that SetUp
    // filled, hence the found mode is put in again.
    state_ = std::make_shared<DriverState>();
    state_->held = before_;
    const serial_rs485 found = state_->held;
    state_->keep = c.keep;
    std::string error;
    EXPECT_FALSE(apply(c.words, error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    ASSERT_EQ(state_->calls.size(), 4u) << c.name << ": get, set, read-back, put back";
    EXPECT_EQ(state_->calls[3].kind, Call::set) << c.name;
    // This checks the mode sent back and not the one held, because `keep` cuts the put-back too.
    // In the row that drops the after-send delay, the driver is sent 7 again but holds 0.
    EXPECT_TRUE(same_mode(state_->calls[3].mode, found)) << c.name;
  }
}

// The read-back is judged by the words given: a level that the driver adds when none was asked for
// is no reason to refuse.
TEST_F(Rs485ModeOnDriver, WhatTheDriverChangesUnaskedIsItsOwnBusiness) {
  // Newer kernels pick an RTS level when enabling a mode that has none.
  state_->held.flags = 0;
  state_->keep = [](serial_rs485 m) {
    if ((m.flags & (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND)) == 0)
      m.flags |= SER_RS485_RTS_ON_SEND;
    return m;
  };
  std::string error;
  const std::unique_ptr<Rs485Mode> mode = apply("delay-after=1", error);
  ASSERT_TRUE(mode) << error;
  // The mode in force is the one read back. It shows the level the driver added, the delay of 4
  // that was found there and the delay of 1 that was asked.
  EXPECT_EQ(describe_rs485_mode(mode->in_force()),
            "enabled, rts-on-send, delay-before=4 ms, delay-after=1 ms");
}

TEST_F(Rs485ModeOnDriver, RefusalsNameThePortTheCallAndTheError) {
  struct ErrorCase {
    const char* name;
    int get_error;
    int set_error;
    const char* words;
    std::size_t calls;  // ioctls made: nothing set means nothing to put back
    const char* error;
  };
  // ENOTTY on either call and ENOSYS on the read give the wording that there is no such mode;
  // EINVAL, EPERM and EIO get other messages. A refused set makes two calls, get and set: there is
  // neither a read-back nor a put-back.
  const ErrorCase cases[] = {
      {"no mode: get refused (USB adapter, pseudo-terminal)", ENOTTY, 0, "", 1,
       "/dev/ttyS1 has no kernel RS-485 mode (TIOCGRS485: Inappropriate ioctl for device); a USB "
       "RS-485 adapter switches the direction itself, so RS-485 mode is not needed there"},
      {"no mode: get not passed on (an emulator)", ENOSYS, 0, "", 1,
       "/dev/ttyS1 has no kernel RS-485 mode (TIOCGRS485: Function not implemented); a USB"},
      {"no mode: set refused (a 16550 on an older kernel)", 0, ENOTTY, "", 2,
       "/dev/ttyS1 has no kernel RS-485 mode (TIOCSRS485: Inappropriate ioctl for device)"},
      {"delay refused", 0, EINVAL, "delay-before=900", 2,
       "/dev/ttyS1: the driver refuses RS-485 mode enabled, delay-before=900 ms (TIOCSRS485: "
       "Invalid argument)"},
      {"not permitted", 0, EPERM, "rts-on-send", 2, "(TIOCSRS485: Operation not permitted)"},
      {"read refused", EIO, 0, "", 1,
       "/dev/ttyS1: cannot read the RS-485 mode (TIOCGRS485: Input/output error)"},
  };
  for (const ErrorCase& c : cases) {
    state_ = std::make_shared<DriverState>();
    state_->get_error = c.get_error;
    state_->set_error = c.set_error;
    std::string error;
    EXPECT_FALSE(apply(c.words, error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(state_->calls.size(), c.calls) << c.name;
  }
}

// The termios port with a recording driver beneath it, on a pseudo-terminal.
class Rs485OnPort : public Rs485ModeOnDriver {
 protected:
  // The base comes first, as it fills `before_` and the held mode. The port is only made here; the
  // tests open it themselves.
  void SetUp() override {
    Rs485ModeOnDriver::SetUp();
    ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal available";
    std::string error;
    const std::optional<Rs485Request> request = parse_rs485("rts-on-send", error);
    ASSERT_TRUE(request) << error;
    // A local copy lets the lambda share ownership of the state instead of reaching through the
    // fixture. Drivers made by the factory write to the same record, so the calls of several opens
    // add up.
    const std::shared_ptr<DriverState> state = state_;
    port_ = make_serial_port({pty_.slave_path(), 9600, ParityNone, 1}, request,
                             [state](int) { return std::make_unique<RecordingDriver>(state); });
  }

  // The kinds of the calls made so far: "gsg" for get, set, get.
  std::string kinds() const {
    std::string text;
    for (const Call& call : state_->calls) text += call.kind == Call::get ? 'g' : 's';
    return text;
  }
  // Three things must hold: the last call was a set, it carried the mode found at the start, and
  // the driver really holds that mode now.
  bool last_put_back() const {
    return !state_->calls.empty() && state_->calls.back().kind == Call::set &&
           same_mode(state_->calls.back().mode, before_) && same_mode(state_->held, before_);
  }

  // Declared before the port so that it is destroyed after it: the port can still put its mode
  // back and close while the terminal exists.
  PtyPair pty_;
  std::unique_ptr<SerialLink> port_;
};

TEST_F(Rs485OnPort, EachOpenSetsTheModeAndEachWayOutPutsItBack) {
  std::string error;
  // A stop: the port is closed.
  ASSERT_TRUE(port_->open(error)) << error;
  EXPECT_EQ(kinds(), "gsg");
  EXPECT_EQ(state_->held.flags & SER_RS485_ENABLED, static_cast<uint32_t>(SER_RS485_ENABLED));
  port_->close();
  EXPECT_EQ(kinds(), "gsgs");
  EXPECT_TRUE(last_put_back());

  // A failed line: the far end hangs up, the owner closes and opens again.
  ASSERT_TRUE(port_->open(error)) << error;
  // With the master gone, receive reports a lost line as -1. The mode must still go back when the
  // owner closes, even though the line has failed.
  pty_.close_master();
  unsigned char buffer[16];
  EXPECT_EQ(port_->receive(buffer, sizeof buffer, std::chrono::milliseconds(100)), -1);
  port_->close();
  // The record was not cleared between the two opens, so it holds both rounds of get, set, get,
  // set.
  EXPECT_EQ(kinds(), "gsgsgsgs");
  EXPECT_TRUE(last_put_back());
}

TEST_F(Rs485OnPort, AnExceptionThatDropsTheOpenPortPutsTheModeBack) {
  try {
    std::string error;
    ASSERT_TRUE(port_->open(error)) << error;
    // Moving the port into a local makes the unwinding destroy it while open, with no call to
    // close; its destructor has to put the mode back.
    const std::unique_ptr<SerialLink> dropped = std::move(port_);
    throw std::runtime_error("a command failed with the port open");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(kinds(), "gsgs");
  EXPECT_TRUE(last_put_back());
}

TEST_F(Rs485OnPort, APortThatKeepsLessIsNotOpenedAndSaysSo) {
  // Asking for rts-on-send has cleared the other level, so dropping this one leaves neither. The
  // mode found has rts-after-send, which this lambda does not touch, so the put-back is held in
  // full.
  state_->keep = [](serial_rs485 m) {
    m.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_ON_SEND);
    return m;
  };
  std::string error;
  EXPECT_FALSE(port_->open(error));
  EXPECT_FALSE(port_->is_open());
  // Lets a caller tell a refused RS-485 mode from other reasons for a failed open.
  EXPECT_TRUE(port_->mode_refused());
  EXPECT_NE(
      error.find(pty_.slave_path() + ": the driver kept neither rts-on-send nor rts-after-send "
                                     "where rts-on-send was asked; RS-485 mode not used"),
      std::string::npos)
      << error;
  // The refusal comes after the set and the read-back, so the old mode has to be put back before
  // open returns.
  EXPECT_EQ(kinds(), "gsgs");
  EXPECT_TRUE(last_put_back());
}

TEST(Rs485OnPseudoTerminal, HasNoKernelModeAndThePortStaysClosed) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok()) << "no pseudo-terminal available";
  std::string error;
  // No driver factory is given here, so the answer comes from the system itself and not from a
  // recording driver.
  const auto port =
      make_serial_port({pty.slave_path(), 9600, ParityNone, 1}, parse_rs485("", error));
  EXPECT_FALSE(port->open(error));
  EXPECT_FALSE(port->is_open());
  EXPECT_TRUE(port->mode_refused());
  // ENOTTY from the kernel; under an emulator that does not pass the ioctl
  // on (the arm64 suite under qemu-user), ENOSYS: the same refusal.
  const std::string kernel = pty.slave_path() +
                             " has no kernel RS-485 mode (TIOCGRS485: "
                             "Inappropriate ioctl for device); ";
  const std::string emulator = pty.slave_path() +
                               " has no kernel RS-485 mode (TIOCGRS485: "
                               "Function not implemented); ";
  const std::string advice =
      "a USB RS-485 adapter switches the direction itself, so RS-485 mode is not needed there";
  // The whole message is compared, so either form must end with the advice on USB adapters.
  EXPECT_TRUE(error == kernel + advice || error == emulator + advice) << error;
  // Without the mode asked, the same port opens as ever.
  EXPECT_TRUE(make_serial_port({pty.slave_path(), 9600, ParityNone, 1})->open(error)) << error;
}

}  // namespace
