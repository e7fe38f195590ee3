// The Modbus master driven through a script of requests, replies cut into
// chunks, raw bytes and clock ticks, against a model of its transactions. The
// line's clock stands still except at a late tick and where a script asks for
// a silence before a chunk (a reply trickled byte by byte by a slow adapter):
//  - process_payload sees only the reply to the request on the line, once,
//    when the bytes received for it start with one CRC-valid reply (or, after
//    a silence, the bytes since that silence do);
//  - bytes right after a taken reply (or an exception reply, or a whole reply
//    of another byte count with a good CRC) with no silence are its tail, reported
//    once as "trailing" with their count when the line falls silent or the
//    next request goes out, unless they start another reply of our slave:
//    then neither is taken and the transaction ends as "unsolicited";
//  - a whole valid reply to the request that last ended unanswered, with a
//    byte count the current request cannot have, is dropped as "late" and the
//    reply awaited on;
//  - a transaction ends with at most one link error, of a kind the reference
//    judgement of its bytes allows; a valid reply is taken, an unfinished one
//    waits, a faulty one never reaches process_payload;
//  - after a fault a request is held, not sent, until a tick finds the line
//    quiet; then exactly that request goes out;
//  - bytes with no request and no reply behind them are refused once, then
//    drained.
//
// Input: the slave address setting (1 byte), then operations of one opcode byte
// and their arguments, to the end of the input (see run_operation). With
// PMX_FUZZ_TRACE set in the environment, each hand-over and link error is
// written to standard error, which explains a finding.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "fuzz_support.h"
#include "host/spmodbus.h"
#include "reference_rtu.h"
#include "support/memory_link.h"
#include "support/rtu_frames.h"

namespace {

using fuzz::require;

const bool kTrace = std::getenv("PMX_FUZZ_TRACE") != nullptr;

// One request and what the model saw happen to it. Transaction 0 stands for
// the time before the first request, when no request is behind any byte.
struct Transaction {
  int first = 0;
  int count = 0;         // 0: no request
  bool on_line = false;  // sent (or refused by the line), not held
  std::vector<uint8_t> received;
  // Where silences fell inside `received`, and where the frame after the last
  // late reply dropped starts.
  std::vector<std::size_t> gaps;
  std::vector<std::size_t> late_ends;
  std::size_t frame_start = 0;
  int lates = 0;
  int noise = 0;
  int payloads = 0;
  int link_errors = 0;  // that end the transaction
  std::string last_error;
};

class Model;

class FuzzMaster final : public SPModbus {
 public:
  explicit FuzzMaster(Model& model) : model_(model) {}
  int process_payload(tab_type table, unsigned long length) override;
  int on_error() override {
    ++error_calls;
    return SPModbus::on_error();
  }
  int error_calls = 0;

 private:
  Model& model_;
};

class ModelController final : public ORNController {
 public:
  explicit ModelController(Model& model) : model_(model) {}
  void on_link_error(const ORNVDevice& device, LinkFault kind, const std::string& detail) override;

 private:
  Model& model_;
};

class Model {
 public:
  explicit Model(uint8_t slave_setting)
      : controller_(std::make_shared<ModelController>(*this)),
        link_(std::make_shared<MemoryLink>()),
        master_(*this) {
    slave_ = static_cast<uint8_t>(1 + slave_setting % 247);
    Json::Value settings(Json::objectValue);
    settings["modbusSetting"]["slave_address"] = slave_;
    master_.attach_link(link_);
    require(master_.Init(controller_, 1, settings), "Init refused a valid slave address");
    require(master_.slave_address() == slave_, "slave address setting not applied");
    transactions_.emplace_back();
  }

  void run(fuzz::Script& script) {
    while (!script.done()) {
      run_operation(script);
      require(master_.transaction_pending() == awaiting(current()),
              "transaction_pending disagrees with the model");
      Clock::time_point deadline;
      require(master_.response_deadline(deadline) == awaiting(current()),
              "response_deadline disagrees with the model");
    }
  }

  // Called from the master's hand-over.
  int on_payload(SPModbus::tab_type table, unsigned long length) {
    require(feeding_ >= 0, "process_payload outside process");
    const auto t = static_cast<std::size_t>(feeding_);
    require(t == current(), "process_payload for a transaction that is no longer outstanding");
    Transaction& tx = transactions_[t];
    require(tx.count > 0 && tx.on_line, "process_payload with no request on the line");
    require(tx.payloads == 0, "a second process_payload for one request");
    require(tx.link_errors == 0, "process_payload after the transaction failed");
    if (kTrace) std::fprintf(stderr, "transaction %zu: %d registers handed over\n", t, tx.count);
    require(table == SPModbus::tab_holding_registers, "process_payload with a table other than 1");
    require(length == static_cast<unsigned long>(tx.count),
            "process_payload length differs from the registers requested");
    const std::vector<uint16_t> got(
        master_.register_table.begin(),
        master_.register_table.begin() + static_cast<std::ptrdiff_t>(tx.count));
    // Without a silence the reply starts the frame; after one it may start
    // at the silence. What follows it in the bytes received is its tail.
    std::vector<std::size_t> tails;
    bool valid_reply = false;
    for (const std::size_t start : frame_starts(tx)) {
      const reference::Verdict v = judge(tx, start, tx.count);
      if (v.kind != reference::Verdict::Kind::complete) continue;
      valid_reply = true;
      if (got ==
          reference::registers_of(tx.received.data() + start, static_cast<uint16_t>(tx.count))) {
        require(!second_reply_behind(tx, start + v.length),
                "a reply taken with another reply of our slave right behind it");
        tails.push_back(tx.received.size() - start - v.length);
      }
    }
    require(valid_reply,
            "process_payload without a valid reply at the start of the bytes received");
    require(!tails.empty(), "register_table differs from the reply's registers");
    // A tail closing in this step that may be empty has gone unreported.
    if (tail_may_be_empty_) tail_closed();
    require(!tail_open(), "a reply taken while the last one's tail was open");
    tail_counts_ = tails;
    tail_transaction_ = t;
    tail_after_fault_ = false;
    unanswered_count_ = 0;
    ++tx.payloads;
    ++payloads_in_call_;

    // As the driver does: the next request goes out from inside the hand-over.
    if (next_request_count_ != 0) request(next_request_first_, next_request_count_);
    return 1;
  }

  // Called from the controller.
  void on_link_error(LinkFault fault, const std::string& detail) {
    const std::string kind = link_fault_name(fault);
    require(!detail.empty(), "link error " + kind + " without detail");
    const std::size_t t = feeding_ >= 0 ? static_cast<std::size_t>(feeding_) : current();
    Transaction& tx = transactions_[t];
    if (kTrace) std::fprintf(stderr, "transaction %zu: %s: %s\n", t, kind.c_str(), detail.c_str());
    if (fault == LinkFault::drained) {
      require(settling_before_, "bytes drained on a clean line");
      return;
    }
    if (fault == LinkFault::trailing) {
      require(tail_open(), "trailing reported with no reply's tail open");
      // After a fault the requests made meanwhile are held, so the tail of an
      // answer that ended its request in a fault may close under a later one.
      require(t == tail_transaction_ || tail_after_fault_,
              "trailing reported for another transaction");
      const std::size_t bytes = std::strtoul(detail.c_str(), nullptr, 10);
      require(bytes > 0 &&
                  std::find(tail_counts_.begin(), tail_counts_.end(), bytes) != tail_counts_.end(),
              "trailing reported with another count than the bytes after the reply");
      tail_counts_.clear();
      return;
    }
    if (fault == LinkFault::noise) {
      require(feeding_ >= 0 && awaiting(t) && tx.on_line, "noise reported outside a reply");
      require(!tx.gaps.empty(), "noise reported on a transaction whose bytes had no silence");
      ++tx.noise;
      return;
    }
    if (fault == LinkFault::late) {
      require(feeding_ >= 0 && awaiting(t) && tx.on_line, "late reported outside a reply");
      require(unanswered_count_ > 0 && unanswered_count_ != tx.count,
              "late reported with no earlier request it could answer");
      bool whole_earlier_reply = false;
      for (const std::size_t start : frame_starts(tx)) {
        const reference::Verdict v = judge(tx, start, unanswered_count_);
        whole_earlier_reply =
            whole_earlier_reply || (v.kind == reference::Verdict::Kind::complete &&
                                    v.length == tx.received.size() - start);
      }
      require(whole_earlier_reply,
              "late reported for bytes that are not exactly the earlier reply");
      unanswered_count_ = 0;
      ++tx.lates;
      tx.late_ends.push_back(tx.received.size());
      tx.frame_start = tx.received.size();
      return;
    }
    ++tx.link_errors;
    tx.last_error = kind;
    require(tx.link_errors == 1, "a second link error (" + kind + ") for one transaction");
    if (fault == LinkFault::unsolicited) {
      require(feeding_ >= 0, "unsolicited reported outside process");
      require(tx.count == 0 || tx.payloads == 1 || !tx.on_line || reply_then_second_reply(tx),
              "unsolicited reported while a reply was still awaited");
      require(!tail_open() || tail_may_be_empty_,
              "unsolicited reported for bytes of a reply's tail");
      // A reply refused for the second reply behind it leaves its request
      // unanswered, as any fault that ends a waiting transaction does.
      if (tx.count > 0 && tx.on_line && tx.payloads == 0) unanswered_count_ = tx.count;
      return;
    }
    require(tx.count > 0 && tx.on_line && tx.payloads == 0,
            kind + " for a transaction that was not waiting");
    unanswered_count_ = tx.count;
    if (fault == LinkFault::exception || fault == LinkFault::bad_length)
      open_answer_tail(tx, t, fault);
    if (fault == LinkFault::timeout) {
      require(ticking_, "timeout reported outside the clock tick");
      for (const std::size_t start : frame_starts(tx)) {
        const reference::Verdict v = judge(tx, start, tx.count);
        require(v.kind != reference::Verdict::Kind::complete ||
                    (!tx.gaps.empty() && v.length < tx.received.size() - start),
                "a valid reply ended in a time-out");
      }
      return;
    }
    if (fault != LinkFault::exception && fault != LinkFault::bad_length) {
      // Frames that may be noise are judged at the deadline.
      require(ticking_, kind + " reported before the deadline");
    }
    if (tx.gaps.empty()) {
      const reference::Verdict v = judge(tx, tx.frame_start, tx.count);
      require(v.kind == reference::Verdict::Kind::fault && v.fault == kind,
              "link error " + kind + " where the reference finds " +
                  (v.fault.empty() ? std::string("no fault") : v.fault));
      return;
    }
    // Split at its silences, any frame of the bytes received may have ended it.
    require(fault_between_silences(tx, kind),
            "link error " + kind + " where no frame between silences has that fault");
  }

 private:
  using Clock = SPModbus::Clock;

  std::size_t current() const { return transactions_.size() - 1; }

  // Where the reply to `tx` may start in its bytes: at the start of its frame
  // or, where a silence split the bytes, at a silence after it.
  // The bytes at `at` start another reply from our slave: its address, then
  // function 3 or its exception form.
  bool second_reply_behind(const Transaction& tx, std::size_t at) const {
    return tx.received.size() >= at + 2 && tx.received[at] == slave_ &&
           (tx.received[at + 1] & 0x7F) == 0x03;
  }
  // A whole reply with another reply of our slave right behind it: neither
  // is taken.
  bool reply_then_second_reply(const Transaction& tx) const {
    for (const std::size_t start : frame_starts(tx)) {
      const reference::Verdict v = judge(tx, start, tx.count);
      if (v.kind == reference::Verdict::Kind::complete && second_reply_behind(tx, start + v.length))
        return true;
    }
    return false;
  }

  static std::vector<std::size_t> frame_starts(const Transaction& tx) {
    std::vector<std::size_t> starts{tx.frame_start};
    for (const std::size_t gap : tx.gaps)
      if (gap > tx.frame_start && gap < tx.received.size()) starts.push_back(gap);
    return starts;
  }

  reference::Verdict judge(const Transaction& tx, std::size_t from, int count) const {
    return reference::inspect(tx.received.data() + from, tx.received.size() - from, slave_,
                              static_cast<uint16_t>(count));
  }

  // Some frame of `tx`'s bytes that starts and ends at a silence, a late reply
  // dropped or the ends has the fault `kind`.
  bool fault_between_silences(const Transaction& tx, const std::string& kind) const {
    std::vector<std::size_t> bounds{0, tx.received.size()};
    bounds.insert(bounds.end(), tx.gaps.begin(), tx.gaps.end());
    bounds.insert(bounds.end(), tx.late_ends.begin(), tx.late_ends.end());
    for (const std::size_t from : bounds) {
      for (const std::size_t to : bounds) {
        if (to <= from) continue;
        const reference::Verdict v = reference::inspect(tx.received.data() + from, to - from,
                                                        slave_, static_cast<uint16_t>(tx.count));
        if (v.kind == reference::Verdict::Kind::fault && v.fault == kind) return true;
      }
    }
    return false;
  }

  bool tail_open() const { return !tail_counts_.empty(); }

  // An exception reply, or a whole reply with a good CRC and another byte
  // count, is our slave's answer though not the one asked for: the bytes
  // behind it are its tail, as behind a reply taken.
  void open_answer_tail(const Transaction& tx, std::size_t t, LinkFault fault) {
    std::vector<std::size_t> tails;
    for (const std::size_t start : frame_starts(tx)) {
      const uint8_t* at = tx.received.data() + start;
      const std::size_t left = tx.received.size() - start;
      std::size_t length = 0;
      if (fault == LinkFault::exception) {
        const reference::Verdict v = judge(tx, start, tx.count);
        if (v.kind == reference::Verdict::Kind::fault && v.fault == "exception") length = v.length;
      } else if (left >= 3 && at[0] == slave_ && at[1] == 0x03) {
        const std::size_t claimed = 5u + at[2];
        if (left >= claimed && reference::crc_matches(at, claimed)) length = claimed;
      }
      if (length > 0) tails.push_back(left - length);
    }
    if (tails.empty()) return;
    if (tail_may_be_empty_) tail_closed();
    require(!tail_open(), "an answer taken while the last one's tail was open");
    tail_counts_ = tails;
    tail_transaction_ = t;
    tail_after_fault_ = true;
  }

  // The master is about to close an open tail: an empty one goes unreported,
  // any other must be reported by the time the step is over.
  // Where the reply may have started at more than one place, the tail may
  // be empty or not: then either is accepted.
  void tail_may_close() {
    tail_may_be_empty_ =
        std::find(tail_counts_.begin(), tail_counts_.end(), 0) != tail_counts_.end();
  }
  // The step that closed the tail is over: true when it was reported as it
  // had to be.
  bool tail_closed() {
    if (tail_may_be_empty_) tail_counts_.clear();
    tail_may_be_empty_ = false;
    return !tail_open();
  }

  // A silence on the line before the next byte: the clock moves on.
  void silence(std::chrono::milliseconds gap) {
    require(gap > master_.frame_silence(), "a silence shorter than the frame silence");
    link_->advance(gap);
    silence_before_next_byte_ = true;
  }

  bool awaiting(std::size_t t) const {
    const Transaction& tx = transactions_[t];
    return tx.count > 0 && tx.payloads == 0 && tx.link_errors == 0;
  }

  // A request on the line has been answered or ended, or a held one went out.
  void note_sent_frames() {
    Transaction& tx = transactions_[current()];
    if (link_->sent.size() == frames_seen_) return;
    require(link_->sent.size() == frames_seen_ + 1, "more than one frame for one request");
    require(tx.count > 0 && !tx.on_line, "a frame went out with no request held");
    require(link_->sent.back() == rtu::read_request(slave_, static_cast<uint16_t>(tx.first),
                                                    static_cast<uint16_t>(tx.count)),
            "the frame sent is not the function 3 request asked for");
    tx.on_line = true;
    frames_seen_ = link_->sent.size();
  }

  // Opcodes, by the low three bits:
  //   0 request: first (2 bytes), count (1 byte, 0..127; 0, 126 and 127 are refused)
  //   1 reply to the request outstanding: how (1 byte), registers (2 bytes each),
  //     chunk size (1 byte, 0 for whole)
  //   2 raw bytes: length (1 byte, up to 63), the bytes, fed as one chunk
  //   3 exception reply: code (1 byte), chunk size (1 byte)
  //   4 clock tick past every deadline; 5 clock tick before every deadline
  //   6 request sent from inside the next hand-overs: first (2), count (1, 0 = none)
  //   7 the line refuses (or accepts again) the frames sent
  // With bit 3 set, a silence comes before each chunk of 1-3 (a slow adapter's
  // trickle): 20 ms with bit 4 set, else 6 ms, both above the frame silence
  // and far below the response time-out.
  void run_operation(fuzz::Script& script) {
    const uint8_t op = script.byte();
    const std::chrono::milliseconds gap((op & 8u) == 0 ? 0 : (op & 16u) != 0 ? 20 : 6);
    switch (op & 7u) {
      case 0: {
        const int first = script.word();
        request(first, script.byte() % 128);
        break;
      }
      case 1:
        reply(script, gap);
        break;
      case 2: {
        std::vector<uint8_t> raw = script.bytes(script.byte() % 64);
        if (gap.count() > 0 && !raw.empty()) silence(gap);
        feed(raw);
        break;
      }
      case 3: {
        const std::vector<uint8_t> frame = rtu::exception_response(slave_, script.byte());
        feed_in_chunks(frame, script.byte(), gap);
        break;
      }
      case 4:
        silence(std::chrono::hours(24));
        tick(link_->clock);
        break;
      case 5:
        tick(Clock::time_point{});
        break;
      case 6:
        next_request_first_ = script.word();
        next_request_count_ = script.byte() % 128;
        break;
      case 7:
        link_->refuse_send = !link_->refuse_send;
        break;
    }
  }

  void request(int first, int count) {
    const bool valid = count >= 1 && count <= SPModbus::kMaxReadCount && first + count <= 65536;
    const std::size_t sent_before = link_->sent.size();
    const bool was_pending = master_.transaction_pending();
    const bool was_settling = master_.line_settling();
    settling_before_ = was_settling;
    // A request that goes out ends the last reply's tail.
    const bool goes_out = valid && !was_settling;
    if (goes_out) tail_may_close();
    const bool sent = master_.modbus_read_registers(first, count);
    if (goes_out)
      require(tail_closed(), "trailing bytes not reported when the next request went out");
    if (!valid) {
      require(!sent, "a request outside the register space was accepted");
      require(link_->sent.size() == sent_before, "a refused request reached the line");
      require(master_.transaction_pending() == was_pending, "a refused request changed the state");
      return;
    }
    Transaction tx;
    tx.first = first;
    tx.count = count;
    transactions_.push_back(tx);
    frames_seen_ = sent_before;
    const bool abandoned = was_pending && !was_settling;
    if (link_->sent.size() == sent_before && !link_->refuse_send) {
      require(was_settling && !abandoned, "a request was held on a clean line");
      require(sent, "a held request was refused");
      return;
    }
    if (link_->refuse_send && link_->sent.size() == sent_before && sent) {
      require(was_settling, "a refused frame reported as sent");
      return;  // held: the line is not even asked yet
    }
    if (link_->refuse_send) {
      require(!sent, "request result disagrees with the line");
      transactions_.back().on_line = true;
      return;
    }
    note_sent_frames();
    require(sent, "request result disagrees with the line");
  }

  // A reply to the request outstanding (4 registers when there is none),
  // possibly spoiled, cut into chunks.
  void reply(fuzz::Script& script, std::chrono::milliseconds gap) {
    const uint8_t how = script.byte();
    const int asked = transactions_[current()].count;
    int count = asked > 0 ? asked : 4;
    if ((how & 3u) == 2) count = script.byte() % 126;  // a reply of another length
    std::vector<uint16_t> registers;
    for (int i = 0; i < count; ++i) registers.push_back(script.word());
    std::vector<uint8_t> frame = rtu::read_response(slave_, registers);
    if ((how & 3u) == 1) {
      const std::size_t bit = script.byte() % (8 * frame.size());
      frame[bit / 8] = static_cast<uint8_t>(frame[bit / 8] ^ (1u << (bit % 8)));
    } else if ((how & 3u) == 3) {
      const std::vector<uint8_t> extra = script.bytes(1 + script.byte() % 8);
      frame.insert(frame.end(), extra.begin(), extra.end());
    }
    if ((how & 4u) != 0) frame.resize(frame.size() / 2);
    feed_in_chunks(frame, script.byte(), gap);
  }

  // `gap`: a silence before each chunk, none if zero.
  void feed_in_chunks(const std::vector<uint8_t>& frame, uint8_t chunk,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    const std::size_t size = chunk == 0 ? frame.size() : chunk;
    for (std::size_t at = 0; at < frame.size(); at += size) {
      const std::size_t end = at + size < frame.size() ? at + size : frame.size();
      if (gap.count() > 0) silence(gap);
      feed(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                frame.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }

  void feed(std::vector<uint8_t> chunk) {
    const std::size_t t = current();
    const Transaction before = transactions_[t];
    const bool listening = awaiting(t) && before.on_line;
    const bool new_frame = silence_before_next_byte_ && !chunk.empty();
    if (!chunk.empty()) silence_before_next_byte_ = false;
    // A silence ends the last reply's tail; without one, bytes join it.
    const bool closes_tail = new_frame && tail_open();
    if (closes_tail) tail_may_close();
    bool late_expected = false;
    if (listening) {
      Transaction& tx = transactions_[t];
      if (new_frame && tx.received.size() > tx.frame_start) tx.gaps.push_back(tx.received.size());
      tx.received.insert(tx.received.end(), chunk.begin(), chunk.end());
      if (tx.gaps.empty() && unanswered_count_ > 0 && unanswered_count_ != tx.count) {
        const reference::Verdict v = judge(tx, tx.frame_start, unanswered_count_);
        late_expected = v.kind == reference::Verdict::Kind::complete &&
                        v.length == tx.received.size() - tx.frame_start;
      }
    } else if (tail_open() && !new_frame) {
      for (std::size_t& bytes : tail_counts_) bytes += chunk.size();
    }
    settling_before_ = master_.line_settling();

    feeding_ = static_cast<long>(t);
    payloads_in_call_ = 0;
    const int handed = master_.process(chunk.data(), chunk.size());
    feeding_ = -1;

    const Transaction& after = transactions_[t];
    require(handed == payloads_in_call_, "process returned another number than it handed over");
    if (closes_tail)
      require(tail_closed(), "trailing bytes not reported when the line fell silent");
    if (chunk.empty()) {
      require(after.payloads == before.payloads && after.link_errors == before.link_errors,
              "an empty chunk changed something");
      return;
    }
    if (!listening) {
      require(after.payloads == before.payloads, "bytes with no request on the line were taken");
      return;
    }
    if (after.noise > before.noise)
      require(after.payloads == 1, "noise reported without the reply it came before");
    if (!after.gaps.empty()) {
      // Split at its silences: a reply that is exactly the bytes since one of
      // them is taken, unless the bytes before it ended the transaction.
      for (const std::size_t start : frame_starts(after)) {
        const reference::Verdict v = judge(after, start, after.count);
        if (v.kind == reference::Verdict::Kind::complete &&
            v.length == after.received.size() - start)
          require(after.payloads == 1 || after.link_errors == 1,
                  "a valid reply after a silence was not handed over");
      }
      return;
    }
    require((after.lates > before.lates) == late_expected,
            late_expected ? "the earlier request's whole reply was not dropped as late"
                          : "late reported for bytes that are not the earlier reply");
    const reference::Verdict v = judge(after, after.frame_start, after.count);
    if (v.kind == reference::Verdict::Kind::complete &&
        second_reply_behind(after, after.frame_start + v.length)) {
      require(after.payloads == 0 && after.link_errors == 1 && after.last_error == "unsolicited",
              "a reply with another reply of our slave right behind it was not refused");
    } else if (v.kind == reference::Verdict::Kind::complete) {
      require(after.payloads == 1, "a valid reply was not handed over");
    } else if (v.kind == reference::Verdict::Kind::incomplete) {
      require(after.payloads == 0 && after.link_errors == 0,
              "an unfinished reply was taken or refused");
    } else {
      require(after.payloads == before.payloads, "a faulty reply was handed over");
    }
  }

  void tick(Clock::time_point now) {
    const std::size_t t = current();
    const bool was_awaiting = awaiting(t) && transactions_[t].on_line;
    const bool late = now != Clock::time_point{};
    const int errors_before = transactions_[t].link_errors;
    settling_before_ = master_.line_settling();
    if (late) tail_may_close();
    ticking_ = true;
    const bool timed_out = master_.check_response_timeout(now);
    ticking_ = false;
    if (late) require(tail_closed(), "trailing bytes not reported when the line fell silent");
    require(timed_out == (was_awaiting && late), "time-out verdict disagrees with the model");
    require(transactions_[t].link_errors == errors_before + (timed_out ? 1 : 0),
            "a time-out was not reported exactly once");
    if (!timed_out && !link_->refuse_send) note_sent_frames();
    if (!timed_out && link_->refuse_send && awaiting(t) && !transactions_[t].on_line &&
        !master_.line_settling())
      transactions_[t].on_line = true;
  }

  std::shared_ptr<ModelController> controller_;
  std::shared_ptr<MemoryLink> link_;
  FuzzMaster master_;
  uint8_t slave_ = 1;
  std::vector<Transaction> transactions_;
  long feeding_ = -1;
  int payloads_in_call_ = 0;
  bool ticking_ = false;
  bool settling_before_ = false;
  std::size_t frames_seen_ = 0;
  int next_request_first_ = 0;
  int next_request_count_ = 0;
  bool silence_before_next_byte_ = false;
  // The open tail of the last reply taken: its byte count so far (one for
  // each place the reply may have started), and whose it is.
  std::vector<std::size_t> tail_counts_;
  bool tail_may_be_empty_ = false;
  std::size_t tail_transaction_ = 0;
  bool tail_after_fault_ = false;
  // The request that last ended without its reply, until a reply is taken.
  int unanswered_count_ = 0;
};

int FuzzMaster::process_payload(tab_type table, unsigned long length) {
  return model_.on_payload(table, length);
}

void ModelController::on_link_error(const ORNVDevice&, LinkFault kind, const std::string& detail) {
  model_.on_link_error(kind, detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Script script(data, size);
  Model model(script.byte());
  model.run(script);
  return 0;
}
