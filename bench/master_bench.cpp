// The master's hot path: one read transaction of 44 registers (the request,
// then the reply fed to process()) with the reply whole, in two halves and one
// byte at a time; and CRC-16 throughput.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/spmodbus.h"
#include "meter_rig.h"
#include "modbus_rtu.h"
#include "support/rtu_frames.h"

namespace {

class BenchMaster final : public SPModbus {
 public:
  int process_payload(tab_type, unsigned long length) override {
    benchmark::DoNotOptimize(register_table[length - 1]);
    return 1;
  }
};

enum class Cut { whole = 0, halves = 1, bytewise = 2 };

// Argument: how the reply is cut.
void BM_MasterTransaction44(benchmark::State& state) {
  const auto cut = static_cast<Cut>(state.range(0));
  BenchMaster master;
  master.attach_link(std::make_shared<bench::LastRequestLink>());
  std::vector<uint16_t> registers(44);
  for (std::size_t i = 0; i < registers.size(); ++i)
    registers[i] = static_cast<uint16_t>(0x1000 + i);
  std::vector<uint8_t> reply = rtu::read_response(1, registers);
  const std::size_t half = reply.size() / 2;

  int handed = 0;
  for (auto _ : state) {
    master.modbus_read_registers(366, 44);
    switch (cut) {
      case Cut::whole:
        handed += master.process(reply.data(), reply.size());
        break;
      case Cut::halves:
        handed += master.process(reply.data(), half);
        handed += master.process(reply.data() + half, reply.size() - half);
        break;
      case Cut::bytewise:
        for (auto& byte : reply) handed += master.process(&byte, 1);
        break;
    }
  }
  if (handed != static_cast<int>(state.iterations())) state.SkipWithError("a reply was refused");
  state.SetLabel(cut == Cut::whole ? "whole" : cut == Cut::halves ? "halves" : "bytewise");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["transactions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MasterTransaction44)->ArgName("cut")->DenseRange(0, 2);

// Argument: bytes per CRC.
void BM_Crc16(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(modbus_rtu::crc16(bytes.data(), bytes.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
// 6: a request's body; 91: the body of a 44-register reply.
BENCHMARK(BM_Crc16)->ArgName("bytes")->Arg(6)->Arg(91)->Arg(256)->Arg(4096)->Arg(65536);

// The bitwise CRC of the test frames, for scale.
void BM_Crc16Bitwise(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(rtu::crc16_bitwise(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Crc16Bitwise)->ArgName("bytes")->Arg(91)->Arg(4096);

}  // namespace
