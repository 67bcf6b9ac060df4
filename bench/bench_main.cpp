// kw_bench's entry point. It is the library's own main, except for CSV.
//
// The library's CSV reporter fixes its columns from the first benchmark it
// prints and aborts on any counter it has not seen, so a suite whose cases
// carry different counters (traverser_steps_per_s, paths, peak_bytes, ...)
// cannot be printed as CSV. Here CSV output, on the console or through
// --benchmark_out, is held back until the run ends and is then printed in
// one batch: the header lists every counter of the suite, and a row leaves
// empty the cells of counters its case does not have.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

class WholeRunCsvReporter final : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override {
    csv_.SetOutputStream(&GetOutputStream());
    csv_.SetErrorStream(&GetErrorStream());
    return csv_.ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& reports) override {
    runs_.insert(runs_.end(), reports.begin(), reports.end());
  }

  void Finalize() override {
    if (!runs_.empty()) csv_.ReportRuns(runs_);
    csv_.Finalize();
    runs_.clear();
  }

 private:
  // The library's reporter still writes the rows, so the format (quoting,
  // column order, aggregates) stays the library's; it is deprecated only in
  // favour of JSON, which we also offer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  benchmark::CSVReporter csv_;
#pragma GCC diagnostic pop
  std::vector<Run> runs_;
};

// The value the library will use for --<flag>: its environment default
// (BENCHMARK_<FLAG>), overridden by the last --<flag>=<value> argument.
// Read before Initialize, which removes the flags it knows from argv.
std::string flag_value(int argc, char** argv, std::string_view flag) {
  std::string env_name = "BENCHMARK_";
  for (const char c : flag.substr(std::strlen("benchmark_"))) {
    env_name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  const char* env = std::getenv(env_name.c_str());
  std::string value = env != nullptr ? env : "";
  const std::string prefix = "--" + std::string(flag) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(prefix)) value = arg.substr(prefix.size());
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const bool csv_display = flag_value(argc, argv, "benchmark_format") == "csv";
  const bool csv_file = !flag_value(argc, argv, "benchmark_out").empty() &&
                        flag_value(argc, argv, "benchmark_out_format") == "csv";

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::unique_ptr<WholeRunCsvReporter> display;
  std::unique_ptr<WholeRunCsvReporter> file;
  if (csv_display) display = std::make_unique<WholeRunCsvReporter>();
  if (csv_file) file = std::make_unique<WholeRunCsvReporter>();
  // A null reporter leaves the library to build the one its flags name.
  benchmark::RunSpecifiedBenchmarks(display.get(), file.get());
  benchmark::Shutdown();
  return 0;
}
