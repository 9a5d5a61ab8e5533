// The job request's framing, the runner table and the checks of a request's inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_job/jobs.h"
#include "python_job/helpers.h"

namespace qm::python_job {
namespace {

using test::frame;

// Folds the result into one string so cases can be compared directly: an accepted body gives "", a
// refused one gives its message. The message is copied out, so it outlives the parsed result.
std::string error_of(std::string_view body) {
  auto parsed = parse_job_request(body);
  return parsed ? "" : parsed.error().message;
}

TEST(JobRequest, CutsTheInputsInHeaderOrder) {
  // The middle input has zero bytes on purpose: it must still take its place in the list, so that
  // "12" lands on c. The parsed inputs are string views, and this named body stays alive while
  // they are compared.
  const std::string body = test::job_body(7, "/py", "unirig", {{"a", "xyz"}, {"b", ""}, {"c", "12"}});
  auto parsed = parse_job_request(body);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->header.token, 7u);
  EXPECT_EQ(parsed->header.interpreter, "/py");
  EXPECT_EQ(parsed->header.runner, "unirig");
  EXPECT_EQ(parsed->inputs, (std::vector<std::string_view>{"xyz", "", "12"}));
}

TEST(JobRequest, FramingFaults) {
  const std::string header = R"({"token":1,"interpreter":"p","runner":"r","inputs":[{"name":"a","bytes":3}]})";
  struct Case {
    std::string body;
    std::string error;
  };
  // The four-byte length prefix is big-endian: 00 01 00 01 is 65537, one past the largest header.
  // Literals with embedded zeros need an explicit length, or the string would stop at the first
  // one. The shared header claims three input bytes, so "ab" is one short and "abcd" one over.
  const std::vector<Case> cases = {
      {"", "empty job request"},
      {std::string("\0\0\0", 3), "empty job request"},
      {std::string("\0\0\0\x05", 4) + "{}", "bad job request"},
      {std::string("\0\x01\0\x01", 4) + std::string(65537, ' '), "bad job request"},
      {frame("{"), "bad job request: "},
      {frame(R"({"token":"1","interpreter":"p","runner":"r","inputs":[]})"), "bad job request: invalid type"},
      {frame(R"({"interpreter":"p","runner":"r","inputs":[]})"), "bad job request: missing field `token`"},
      {frame(header, "ab"), "the job's inputs are shorter than the request says"},
      {frame(header, "abcd"), "the job request has bytes no input claims"},
  };
  for (const auto& c : cases) {
    std::string error = error_of(c.body);
    EXPECT_TRUE(error.starts_with(c.error)) << "got \"" << error << "\" want \"" << c.error << "\"";
    EXPECT_FALSE(error.empty());
  }
}

TEST(JobRequest, HeaderOfTheLargestLengthIsAccepted) {
  std::string header = R"({"token":1,"interpreter":"p","runner":"r","inputs":[]})";
  // JSON allows trailing spaces, so padding changes the header's length without changing its
  // meaning.
  header += std::string(kMaxHeaderBytes - header.size(), ' ');
  ASSERT_EQ(header.size(), 65536u);
  EXPECT_EQ(error_of(frame(header)), "");
  EXPECT_EQ(error_of(frame(header + " ")), "bad job request");
}

TEST(Runners, TableOrderAndLookups) {
  std::vector<std::string> keys;
  for (const auto& r : builtin_runners()) keys.push_back(r.key);
  // The order is compared as well as the names, so adding, removing or moving a runner means
  // editing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"unirig", "triposplat", "anigen", "hi3d", "hunyuan3d", "hy-nomas",
                                            "matrix-game", "wevisone", "unimate", "fish-speech", "aitoolkit-klein-4b",
                                            "aitoolkit-klein-9b", "triposg", "uniforge3d", "infinisplat",
                                            "infinisplat-panorama"}));
  auto wevisone = find_runner("wevisone");
  ASSERT_TRUE(wevisone);
  EXPECT_EQ(wevisone->model_id, "wevisone-vl-2b");
  EXPECT_EQ(wevisone->time_limit.count(), 900);
  EXPECT_EQ(wevisone->max_output_bytes, 268435456u);
  auto matrix = find_runner("matrix-game");
  ASSERT_TRUE(matrix);
  // This limit is 2 GiB, one more than a signed 32-bit integer can hold.
  EXPECT_EQ(find_input_spec(*matrix, "guide.video")->max_bytes, 2147483648u);
  auto panorama = find_runner("infinisplat-panorama");
  ASSERT_TRUE(panorama);
  EXPECT_EQ(panorama->script_file, "infinisplat_runner.py");
  EXPECT_EQ(find_input_spec(*panorama, "panorama.png")->max_bytes, 134217728u);
  auto splat = find_runner("infinisplat");
  ASSERT_TRUE(splat);
  EXPECT_TRUE(find_input_spec(*splat, "image_8.png"));
  EXPECT_FALSE(find_input_spec(*splat, "image_9.png"));
  for (const auto& r : builtin_runners()) EXPECT_FALSE(r.script.empty()) << r.key;

  // Lookups are case-sensitive, and the message repeats the key as it was sent.
  auto unknown = find_runner("Unirig");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unirig is not a Python job the app runs");
}

TEST(Runners, InputChecks) {
  // Returns "" when the inputs pass. The lookup is tested with EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  auto check = [](const std::string& key, std::vector<JobInput> inputs) {
    auto runner = find_runner(key);
    EXPECT_TRUE(runner);
    auto status = check_job_inputs(*runner, JobHeader{1, "p", key, std::move(inputs)});
    return status ? std::string() : status.error().message;
  };
  // This is 64 MiB. The limit is inclusive: exactly this size passes and one byte more is refused.
  const std::uint64_t image_max = 67108864;
  // Numbered pictures may leave gaps, so image_3.png is fine without image_2.png, but none of them
  // stands in for image.png, as the next case shows.
  EXPECT_EQ(check("uniforge3d", {{"image.png", 1}, {"image_3.png", 1}}), "");
  EXPECT_EQ(check("uniforge3d", {{"image_2.png", 1}}), "the job needs image.png");
  EXPECT_EQ(check("triposg", {{"image.png", image_max}}), "");
  EXPECT_EQ(check("triposg", {{"image.png", image_max + 1}}), "image.png is too large");
  EXPECT_EQ(check("uniforge3d", {{"image.png", 1}, {"image_4.png", image_max + 1}}), "image_4.png is too large");
  EXPECT_EQ(check("triposg", {{"image.png", 1}, {"image.png", 1}}), "image.png was sent twice");
  EXPECT_EQ(check("uniforge3d", {{"image.png", 1}, {"image_2.png", 1}, {"image_2.png", 1}}),
            "image_2.png was sent twice");
  EXPECT_EQ(check("triposg", {{"image.png", 1}, {"Image.png", 1}}), "Image.png is not an input of triposg");
  EXPECT_EQ(check("hi3d", {{"image.png", 1}, {"mesh.bin", 1}}), "");
}

}  // namespace
}  // namespace qm::python_job
