// Micro-benchmarks of the hot pieces: envelope encoding, the output tail, the lower-case key
// lookup of the metadata store.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "host_link/message.h"
#include "metadata/metadata.h"
#include "metadata_service/host_intake.h"
#include "userdata/tail.h"

namespace {

// Times three operations with Google Benchmark, each on input built before its loop so that set-up
// stays out of the figures. The two that return a value pass it to DoNotOptimize, or the compiler
// could drop the work.
void EnvelopeEncoding(benchmark::State& state) {
  const vmtools::host_link::Envelope report{
      "vm_userdata_complete", "success",
      std::map<std::string, std::string>{{"status", "success"},
                                         {"exit_code", "0"},
                                         {"output", std::string(4000, 'x') + "<&>\n\t\"é"}}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vmtools::host_link::EncodeEnvelope(report));
  }
  // 4100 is a fixed figure near the report's text size, not the encoded length; a change to the
  // report does not carry over to it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4100);
}
BENCHMARK(EnvelopeEncoding);

void TailBufferWrite(benchmark::State& state) {
  vmtools::userdata::tailBuffer tail(4096);
  const std::string chunk(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    tail.Write(chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// One chunk is an eighth of the 4096 given to the tail, the other sixteen times it.
BENCHMARK(TailBufferWrite)->Arg(512)->Arg(65536);

void LowerCaseKeyLookup(benchmark::State& state) {
  boost::json::object data;
  for (int i = 0; i < 16; ++i) {
    data["Key-" + std::to_string(i)] = "value";
  }
  data["Region"] = "eu-west";
  auto store = std::make_shared<vmmeta::metadata::Store>();
  vmtools::metadata_service::metadataIntake(store).processMetadata(data);
  for (auto _ : state) {
    // Every letter's case differs from the stored "Region", so an exact match would miss.
    benchmark::DoNotOptimize(store->GetValueByKey("rEGION"));
  }
}
BENCHMARK(LowerCaseKeyLookup);

}  // namespace

BENCHMARK_MAIN();
