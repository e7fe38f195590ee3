// The Modbus master driven through a script of requests, replies cut into
// chunks, raw bytes and clock ticks, against a model of its transactions. The
// line's clock stands still between ticks, so every byte of a transaction is
// one frame:
//  - process_payload sees only the reply to the request on the line, once,
//    when the bytes received for it are exactly one CRC-valid reply;
//  - a transaction ends with at most one link error, of a kind the reference
//    judgement of its bytes allows; a valid reply is taken, an unfinished one
//    waits, a faulty one never reaches process_payload;
//  - after a fault a request is held, not sent, until a tick finds the line
//    quiet; then exactly that request goes out;
//  - bytes with no request behind them are refused once, then drained.
//
// Input: the slave address setting (1 byte), then operations of one opcode byte
// and their arguments, to the end of the input (see run_operation). With
// PMX_FUZZ_TRACE set in the environment, each hand-over and link error is
// written to standard error, which explains a finding.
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
    const reference::Verdict v = reference::inspect(tx.received.data(), tx.received.size(), slave_,
                                                    static_cast<uint16_t>(tx.count));
    require(v.kind == reference::Verdict::Kind::complete && v.length == tx.received.size(),
            "process_payload without exactly one valid reply in the bytes received");
    const std::vector<uint16_t> expected =
        reference::registers_of(tx.received.data(), static_cast<uint16_t>(tx.count));
    const std::vector<uint16_t> got(
        master_.register_table.begin(),
        master_.register_table.begin() + static_cast<std::ptrdiff_t>(tx.count));
    require(got == expected, "register_table differs from the reply's registers");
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
    require(fault != LinkFault::noise, "noise reported on a line whose clock never moved");
    ++tx.link_errors;
    tx.last_error = kind;
    require(tx.link_errors == 1, "a second link error (" + kind + ") for one transaction");
    const reference::Verdict v = reference::inspect(tx.received.data(), tx.received.size(), slave_,
                                                    static_cast<uint16_t>(tx.count));
    if (fault == LinkFault::unsolicited) {
      require(feeding_ >= 0, "unsolicited reported outside process");
      const bool idle = tx.count == 0 || tx.payloads == 1 || !tx.on_line;
      const bool trailing =
          v.kind == reference::Verdict::Kind::complete && tx.received.size() > v.length;
      require(idle || trailing, "unsolicited reported while a reply was still awaited");
      return;
    }
    require(tx.count > 0 && tx.on_line && tx.payloads == 0,
            kind + " for a transaction that was not waiting");
    if (fault == LinkFault::timeout) {
      require(ticking_, "timeout reported outside the clock tick");
      require(v.kind != reference::Verdict::Kind::complete, "a valid reply ended in a time-out");
    } else if (fault == LinkFault::exception || fault == LinkFault::bad_length) {
      require(v.kind == reference::Verdict::Kind::fault && v.fault == kind,
              "link error " + kind + " where the reference finds " +
                  (v.fault.empty() ? std::string("no fault") : v.fault));
    } else {
      // Frames that may be noise are judged at the deadline.
      require(ticking_, kind + " reported before the deadline");
      require(v.kind == reference::Verdict::Kind::fault && v.fault == kind,
              "link error " + kind + " where the reference finds " +
                  (v.fault.empty() ? std::string("no fault") : v.fault));
    }
  }

 private:
  using Clock = SPModbus::Clock;

  std::size_t current() const { return transactions_.size() - 1; }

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
  void run_operation(fuzz::Script& script) {
    const uint8_t op = script.byte();
    switch (op & 7u) {
      case 0: {
        const int first = script.word();
        request(first, script.byte() % 128);
        break;
      }
      case 1:
        reply(script);
        break;
      case 2: {
        std::vector<uint8_t> raw = script.bytes(script.byte() % 64);
        feed(raw);
        break;
      }
      case 3: {
        const std::vector<uint8_t> frame = rtu::exception_response(slave_, script.byte());
        feed_in_chunks(frame, script.byte());
        break;
      }
      case 4:
        link_->advance(std::chrono::hours(24));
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
    const bool sent = master_.modbus_read_registers(first, count);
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
  void reply(fuzz::Script& script) {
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
    feed_in_chunks(frame, script.byte());
  }

  void feed_in_chunks(const std::vector<uint8_t>& frame, uint8_t chunk) {
    const std::size_t size = chunk == 0 ? frame.size() : chunk;
    for (std::size_t at = 0; at < frame.size(); at += size) {
      const std::size_t end = at + size < frame.size() ? at + size : frame.size();
      feed(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                frame.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }

  void feed(std::vector<uint8_t> chunk) {
    const std::size_t t = current();
    const Transaction before = transactions_[t];
    const bool listening = awaiting(t) && before.on_line;
    if (listening) {
      transactions_[t].received.insert(transactions_[t].received.end(), chunk.begin(), chunk.end());
    }
    settling_before_ = master_.line_settling();

    feeding_ = static_cast<long>(t);
    payloads_in_call_ = 0;
    const int handed = master_.process(chunk.data(), chunk.size());
    feeding_ = -1;

    const Transaction& after = transactions_[t];
    require(handed == payloads_in_call_, "process returned another number than it handed over");
    if (chunk.empty()) {
      require(after.payloads == before.payloads && after.link_errors == before.link_errors,
              "an empty chunk changed something");
      return;
    }
    if (!listening) {
      require(after.payloads == before.payloads, "bytes with no request on the line were taken");
      return;
    }
    const reference::Verdict v = reference::inspect(after.received.data(), after.received.size(),
                                                    slave_, static_cast<uint16_t>(after.count));
    if (v.kind == reference::Verdict::Kind::complete && after.received.size() == v.length) {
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
    ticking_ = true;
    const bool timed_out = master_.check_response_timeout(now);
    ticking_ = false;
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
