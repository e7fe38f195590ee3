// The master through a Modbus TCP gateway: against a libmodbus TCP server,
// and against a gateway that sends a late reply to an earlier request first.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/recording_master.h"
#include "line_pump.h"
#include "mbap.h"
#include "support/rtu_frames.h"

namespace {

// The master is set up to address this unit, and the hand-written gateway further down builds its
// replies under the same number.
constexpr int kUnit = 7;
// Holding registers 0 to 199 exist, so the read of one register at 199 reaches the last of them.
constexpr int kRegisterCount = 200;

// Neighbouring addresses differ by 3, so a reply shifted by one register fails the comparison:
// address 7 holds 0x2015, address 8 holds 0x2018.
uint16_t register_value(int address) {
  return static_cast<uint16_t>(0x2000 + address * 3);
}

// The port a listening socket was given.
int port_of(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  // The kernel reports the port in network byte order.
  return ntohs(address.sin_port);
}

// A libmodbus Modbus TCP server on an ephemeral loopback port, serving one
// connection in a thread of its own.
class LibmodbusTcpServer {
 public:
  // A failed step returns early and leaves `port_` at -1 with no thread started, which the test
  // detects through port(). Port 0 lets the kernel choose a free one, so it has to be read back
  // from the listening socket.
  LibmodbusTcpServer() {
    context_ = modbus_new_tcp("127.0.0.1", 0);
    mapping_ = modbus_mapping_new(0, 0, kRegisterCount, 0);
    if (context_ == nullptr || mapping_ == nullptr) return;
    for (int i = 0; i < kRegisterCount; ++i) mapping_->tab_registers[i] = register_value(i);
    listener_ = modbus_tcp_listen(context_, 1);
    if (listener_ < 0) return;
    port_ = port_of(listener_);
    // The socket already listens here, so a client may connect before serve() gets to its accept:
    // the connection waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~LibmodbusTcpServer() {
    stop_ = true;
    // The thread uses the context, the mapping and the listener, so it has to end before they are
    // released.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
    if (context_ != nullptr) modbus_free(context_);
  }
  LibmodbusTcpServer(const LibmodbusTcpServer&) = delete;
  LibmodbusTcpServer& operator=(const LibmodbusTcpServer&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    if (modbus_tcp_accept(context_, &listener_) < 0) return;
    // modbus_receive gives up after 200 ms without a request, so the loop gets to look at `stop_`
    // again on an idle connection.
    modbus_set_indication_timeout(context_, 0, 200000);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      const int length = modbus_receive(context_, query);
      if (length > 0) {
        modbus_reply(context_, query, length, mapping_);
      } else if (length < 0 && errno != ETIMEDOUT) {
        // A time-out only means that no request came; another error, such as the client closing
        // the connection, ends the service.
        break;
      }
    }
    // This closes the accepted connection only. The listener is closed by the destructor.
    modbus_close(context_);
  }

  modbus_t* context_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listener_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs one transaction through the host's line pump; the limit only guards
// against a hang.
void transact(RecordingMaster& master, int first, int count) {
  // A failed ASSERT leaves this helper but not the calling test, which is why the callers check
  // the payloads themselves.
  ASSERT_TRUE(master.modbus_read_registers(first, count));
  LinePump pump(master, *master.link());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ASSERT_NE(pump.pump(give_up), LinePump::End::line_failed) << master.link()->failure();
  // An end other than line_failed does not prove that an answer came, so the transaction itself is
  // checked too.
  ASSERT_FALSE(master.transaction_pending()) << "no answer from the gateway";
}

// Uses EXPECT because ASSERT needs a function returning void. The controller is handed back so
// that the test can look at the link errors it recorded.
std::shared_ptr<RecordingController> open_master(RecordingMaster& master, int port) {
  auto controller = std::make_shared<RecordingController>();
  Json::Value settings;
  settings["modbusSetting"]["slave_address"] = kUnit;
  EXPECT_TRUE(master.Init(controller, 1, settings));
  master.port_name = "modbus-tcp://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(master.OpenPort()) << master.port_error();
  return controller;
}

TEST(MasterOverModbusTcp, ReadsFromALibmodbusServer) {
  LibmodbusTcpServer server;
  ASSERT_GT(server.port(), 0) << "no listening socket";
  RecordingMaster master;
  const auto controller = open_master(master, server.port());
  // The spans are a short read, one in the middle, the 125 registers that Modbus allows at most in
  // one read, and the last register alone. The server accepts a single connection, so all four
  // have to travel over it.
  const std::pair<int, int> reads[] = {{7, 4}, {100, 44}, {0, 125}, {199, 1}};
  for (const auto& [first, count] : reads) {
    transact(master, first, count);
    ASSERT_FALSE(master.payloads.empty()) << first;
    std::vector<uint16_t> expected;
    for (int i = 0; i < count; ++i) expected.push_back(register_value(first + i));
    EXPECT_EQ(master.payloads.back().registers, expected) << first;
  }
  EXPECT_EQ(master.payloads.size(), 4u);
  EXPECT_TRUE(controller->link_error_calls.empty());
}

// A gateway that answers each request with a reply under the transaction
// number before it, then the right reply, in one write: the late one never
// reaches the master.
TEST(MasterOverModbusTcp, AReplyToAnEarlierTransactionIsDropped) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  // The port stays 0 from the initialisation above, so bind picks a free one and port_of() finds
  // it out.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread gateway([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    // A read request is 12 bytes in Modbus TCP: 7 of header with the unit, then the function, the
    // address and the count in 5.
    uint8_t request[12];
    for (int i = 0; i < 2; ++i) {
      // TCP may deliver the request in pieces; MSG_WAITALL gathers all 12 bytes, and a closed
      // connection gives fewer and ends the loop.
      if (::recv(connection, request, sizeof request, MSG_WAITALL) != 12) break;
      const uint16_t transaction = static_cast<uint16_t>(request[0] << 8 | request[1]);
      // Both replies have the same unit, function and register count, so only the transaction
      // number tells them apart. Were the stale one taken, the payload would hold 0xDEAD and
      // 0xBEEF.
      const std::vector<uint8_t> stale_rtu = rtu::read_response(kUnit, {0xDEAD, 0xBEEF});
      const std::vector<uint8_t> right_rtu = rtu::read_response(kUnit, {0x0001, 0x0002});
      // The cast keeps the number in 16 bits: the one before 0 is 65535.
      std::vector<uint8_t> both = mbap::from_rtu(stale_rtu.data(), stale_rtu.size(),
                                                 static_cast<uint16_t>(transaction - 1));
      const std::vector<uint8_t> right =
          mbap::from_rtu(right_rtu.data(), right_rtu.size(), transaction);
      both.insert(both.end(), right.begin(), right.end());
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program.
      if (::send(connection, both.data(), both.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(connection);
  });
  RecordingMaster master;
  const auto controller = open_master(master, port_of(listener));
  for (int i = 0; i < 2; ++i) {
    transact(master, 7, 2);
    // One payload per request: a stale reply passed on as well would raise the count.
    ASSERT_EQ(master.payloads.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(master.payloads.back().registers, (std::vector<uint16_t>{1, 2}));
  }
  EXPECT_TRUE(controller->link_error_calls.empty());
  // Closing the master's end first releases a gateway still waiting in recv, so the join can
  // return.
  master.ClosePort();
  gateway.join();
  ::close(listener);
}

}  // namespace
