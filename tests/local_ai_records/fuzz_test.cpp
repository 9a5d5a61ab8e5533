// Seeded random inputs for the readers of the local-model records and the pool lines.
#include <gtest/gtest.h>

#include "local_ai/records/records.h"
#include "local_ai_records/corpus.h"
#include "records/fuzzing.h"

namespace {

using namespace qm::local_ai;

// Feeds mutated corpus texts to the record readers and checks that whatever is accepted survives
// being written and read again. The first test hands all record types to a shared runner, which
// returns an empty text when it found no problem; the second drives the two pool line readers
// itself.
TEST(LocalAiRecordsFuzz, SeededRandomInputsNeverCrashAndRoundTrip) {
  const std::string problem =
      qm::rec_fuzz::run<GenerateRequest, DecideRequest, PoolStartRequest, ImportRequest, DownloadRequest,
                        CustomFileDownload, ModelRuntime, pool::ToChild, pool::FromChild>(
          qm::local_ai_records_corpus::texts(), qm::rec_fuzz::seed(7), qm::rec_fuzz::iterations(20000));
  EXPECT_EQ(problem, "");
}

TEST(LocalAiRecordsFuzz, PoolLineReadersTakeAnyLine) {
  qm::rec_fuzz::Mutator mutator(qm::local_ai_records_corpus::texts(), qm::rec_fuzz::seed(11));
  for (int i = 0, n = qm::rec_fuzz::iterations(20000); i < n; ++i) {
    const std::string line = mutator.next();
    // Most mutated lines may be refused; only an accepted one must come back equal.
    if (auto message = pool::read_child_message(line); message.ok()) {
      EXPECT_EQ(pool::read_child_message(pool::child_message_line(message.value())).value(), message.value()) << line;
    }
    // This reader returns an optional, so the whole optional is compared and a failed second read
    // shows up as a mismatch.
    if (auto message = pool::parse_child_line(line)) {
      EXPECT_EQ(pool::parse_child_line(pool::parent_message_line(*message)), message) << line;
    }
  }
}

}  // namespace
