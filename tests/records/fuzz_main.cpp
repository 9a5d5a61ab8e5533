// libFuzzer entry: every input goes through the readers of the sample records (or, built for the
// local-model records, of those); a problem aborts so the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "records/fuzzing.h"

#ifdef QM_FUZZ_SAMPLES
#include "records/samples.h"
#define QM_FUZZ_TYPES                                                                                            \
  qm::rec_samples::Types, qm::rec_samples::Presence, qm::rec_samples::Outer, qm::rec_samples::Flat,               \
      qm::rec_samples::Json, qm::rec_samples::Shape, qm::rec_samples::Scene, qm::rec_samples::Mode
#else
#include "local_ai/records/records.h"
#define QM_FUZZ_TYPES                                                                                          \
  qm::local_ai::GenerateRequest, qm::local_ai::DecideRequest, qm::local_ai::PoolStartRequest,                  \
      qm::local_ai::ImportRequest, qm::local_ai::DownloadRequest, qm::local_ai::CustomFileDownload,            \
      qm::local_ai::ModelRuntime, qm::local_ai::pool::ToChild, qm::local_ai::pool::FromChild
#endif

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string problem = qm::rec_fuzz::check_all<QM_FUZZ_TYPES>(input);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
#ifndef QM_FUZZ_SAMPLES
  (void)qm::local_ai::pool::parse_child_line(input);
  (void)qm::local_ai::pool::read_child_message(input);
#endif
  return 0;
}
