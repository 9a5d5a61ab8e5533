// Seeded random inputs for the readers of every rule's sample record.
#include <gtest/gtest.h>

#include "records/fuzzing.h"
#include "records/samples.h"

namespace {

using namespace qm::rec_samples;

// The texts are built once and handed out by reference. They show records as objects and as
// arrays, and tags by name and by number. Every text is also tried as every type, so most of these
// reads fail, which is allowed as long as there is a message.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = {
      R"({"s":"x","b":true,"u32":4294967295,"u64":18446744073709551615,"f32":0.1,"list":["a"],"map":{"k":"v"},"i32":-5,"f64":1e300,"u8":7})",
      R"(["x",false,1,2,1.5,[],{},0,0.0,0])",
      R"({"name":"x","size":1,"count":null,"tags":["t"],"mode":"reference","flag":true})",
      R"(["x",1,null,[],{"copy":null}])",
      R"({"id":"a","inner":{"x":1,"y":"b"},"more":[{"x":2,"y":"c"},[3,"d"]]})",
      R"({"head":"h","x":1,"y":"y","tail":true})",
      R"({"any":{"b":[1,-2,0.5,null,"\u00e9"]},"ordered":{"z":1,"a":{"y":[]}}})",
      R"({"type":"rect","w":2,"h":3,"color":"green"})",
      R"(["circle",0.5])",
      R"({"op":"draw","id":1,"shape":{"type":1,"w":2,"h":3}})",
      R"({"op":"draw","id":1,"shape":[3,"n"]})",
      R"({"op":"clear","x":[1,2]})",
      R"("reference")",
  };
  return texts;
}

// The fixed default seed makes a run repeatable.
TEST(RecordsFuzz, SeededRandomInputsNeverCrashAndRoundTrip) {
  const std::string problem = qm::rec_fuzz::run<Types, Presence, One, Outer, Flat, Json, Shape, Scene, Mode, Color>(
      corpus(), qm::rec_fuzz::seed(20240601), qm::rec_fuzz::iterations(20000));
  EXPECT_EQ(problem, "");
}

}  // namespace
