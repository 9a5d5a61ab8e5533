// The checkpoint reader: torch's zip layout and state-dictionary pickle, and the refusals of
// anything else (other globals, compressed or damaged members, ranges past the storage).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "local_mesh/fixture.h"
#include "local_mesh/torch_checkpoint.h"
#include "support/temp_dir.h"

namespace qm::local_mesh {
namespace {

using ::testing::HasSubstr;
using namespace test;

// Builds archives on disk, opens them with Checkpoint::open and checks either the tensors that
// come back or the refusal message. Ordinary files come from write_checkpoint, unusual pickles
// from the pickle pieces joined by write_zip, and broken zip directories from raw bytes made with
// le() and zip64_tail(). Tests that succeed read their values through read_all, which sizes its
// buffer by the tensor's own element count before converting to floats. The refusals all come from
// open itself, so a bad file is turned down before a caller can ask for values.
std::vector<float> read_all(const CheckpointTensor& t) {
  std::vector<float> out(static_cast<size_t>(t.elements()));
  EXPECT_TRUE(checkpoint_tensor_to_f32(t, out));
  return out;
}

TEST(TorchCheckpoint, ReadsTensorsInFileOrderWithTheirShapes) {
  qm::test::TempDir dir{"qm-mesh-ckpt"};
  const auto path = dir / "model.ckpt";
  // "b.weight" is stored ahead of "a.bias" so that sorting by name would show up as a failure. The
  // empty shape of "scalar" stands for one element, not none.
  write_checkpoint(path, {{"b.weight", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"a.bias", {3}, {-1, 0.5f, 7}}, {"scalar", {}, {42}}});
  auto ckpt = Checkpoint::open(path);
  ASSERT_TRUE(ckpt) << ckpt.message();
  ASSERT_EQ(ckpt->tensors().size(), 3u);
  EXPECT_EQ(ckpt->tensors()[0].name, "b.weight");
  EXPECT_EQ(ckpt->tensors()[0].shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(read_all(ckpt->tensors()[0]), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ckpt->tensors()[1].name, "a.bias");
  EXPECT_EQ(read_all(ckpt->tensors()[1]), (std::vector<float>{-1, 0.5f, 7}));
  EXPECT_EQ(read_all(ckpt->tensors()[2]), (std::vector<float>{42}));
}

TEST(TorchCheckpoint, FollowsOffsetsAndStridesOfViews) {
  qm::test::TempDir dir{"qm-mesh-ckpt"};
  const auto path = dir / "model.ckpt";
  // Storage 0..11 as a 3 × 4 matrix; "t" is its transpose (strides 1, 4), "tail" starts at 6.
  std::vector<float> storage(12);
  for (int i = 0; i < 12; ++i) storage[i] = static_cast<float>(i);
  // Both tensors are views of storage "0". An element sits at offset plus index times stride: row
  // 1 of "t" is 1, 1 + 4, 1 + 8, giving 1, 5, 9. The last element of "tail" is 6 + 1 × 3 + 2 × 1 =
  // 11, exactly the end of the storage.
  const std::string pkl = pickle::proto() +
                          pickle::ordered_dict({{pickle::unicode("t"), pickle::tensor("0", 12, 0, {4, 3}, {1, 4})},
                                                {pickle::unicode("tail"), pickle::tensor("0", 12, 6, {2, 3}, {3, 1})}}) +
                          pickle::stop();
  write_zip(path, {{"m/data.pkl", pkl}, {"m/data/0", floats_bytes(storage)}});
  auto ckpt = Checkpoint::open(path);
  ASSERT_TRUE(ckpt) << ckpt.message();
  EXPECT_EQ(read_all(ckpt->tensors()[0]), (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
  EXPECT_EQ(read_all(ckpt->tensors()[1]), (std::vector<float>{6, 7, 8, 9, 10, 11}));
}

TEST(TorchCheckpoint, ConvertsHalfStorages) {
  qm::test::TempDir dir{"qm-mesh-ckpt"};
  const auto path = dir / "model.ckpt";
  // 1.0, -2.0 and 0.5 in IEEE half precision; 1.0 and 3.0 in bfloat16.
  const std::string half("\x00\x3c\x00\xc0\x00\x38", 6);
  // Stored low byte first: 80 3f is 0x3f80, the upper half of the 32-bit float 0x3f800000, which
  // is 1.0. In the same way 0x4040 stands for 0x40400000, which is 3.0.
  const std::string bf16("\x80\x3f\x40\x40", 4);
  // The storage class named in the pickle selects the conversion; both element types are two bytes
  // wide, so the size alone could not tell them apart.
  const std::string pkl =
      pickle::proto() +
      pickle::ordered_dict({{pickle::unicode("h"), pickle::tensor("0", 3, 0, {3}, {1}, "HalfStorage")},
                            {pickle::unicode("b"), pickle::tensor("1", 2, 0, {2}, {1}, "BFloat16Storage")}}) +
      pickle::stop();
  write_zip(path, {{"m/data.pkl", pkl}, {"m/data/0", half}, {"m/data/1", bf16}});
  auto ckpt = Checkpoint::open(path);
  ASSERT_TRUE(ckpt) << ckpt.message();
  EXPECT_EQ(read_all(ckpt->tensors()[0]), (std::vector<float>{1.0f, -2.0f, 0.5f}));
  EXPECT_EQ(read_all(ckpt->tensors()[1]), (std::vector<float>{1.0f, 3.0f}));
}

TEST(TorchCheckpoint, RefusesWhatAStateDictionaryDoesNotHold) {
  qm::test::TempDir dir{"qm-mesh-ckpt"};
  // The arguments are storage key, the storage's element count, offset, shape and strides. This
  // one fits the two floats of the storage below exactly, and the bad variants each depart from it
  // in some number.
  const std::string good_tensor = pickle::tensor("0", 2, 0, {2}, {1});
  const std::string storage = floats_bytes({1, 2});
  struct Case {
    std::string what;
    std::vector<ZipMember> members;
    std::string message;
  };
  // A complete call: the global, a tuple of arguments, then "R", the operation that would apply
  // one to the other. The expected message names the global, so the refusal happens at the name.
  const std::string os_call = pickle::proto() + pickle::global("os", "system") + pickle::tuple({pickle::unicode("true")}) +
                              "R" + pickle::stop();
  // Names the global without calling it, which is already enough to be refused.
  const std::string builtin_eval = pickle::proto() + pickle::global("builtins", "eval") + pickle::stop();
  // The operation 0x93 takes module and name from the two strings pushed before it, so this is a
  // second route to a global and needs the same check.
  const std::string stack_global = pickle::proto() + pickle::unicode("subprocess") + pickle::unicode("Popen") + "\x93" +
                                   pickle::stop();
  // Valid in itself. The cases below spoil it from outside, by cutting its end off, marking its
  // member as compressed or leaving its storage out.
  const std::string ok_pickle =
      pickle::proto() + pickle::ordered_dict({{pickle::unicode("w"), good_tensor}}) + pickle::stop();
  // Offset 1 with two elements reaches index 2, while the storage holds only indexes 0 and 1.
  const std::string past_storage =
      pickle::proto() + pickle::ordered_dict({{pickle::unicode("w"), pickle::tensor("0", 2, 1, {2}, {1})}}) + pickle::stop();
  // Strides whose reach wraps past 2^64 and comes back inside the storage.
  const std::string wrapping_strides =
      pickle::proto() +
      pickle::ordered_dict({{pickle::unicode("w"), pickle::tensor("0", 2, 0, {2, 2, 4}, {INT64_MAX, INT64_MAX, 1})}}) +
      pickle::stop();
  // A broadcast view (stride 0) whose element count does not count in 64 bits.
  const std::string countless = pickle::proto() +
                                pickle::ordered_dict({{pickle::unicode("w"),
                                                       pickle::tensor("0", 2, 0, {1 << 30, 1 << 30, 1 << 30}, {0, 0, 0})}}) +
                                pickle::stop();
  // A list put inside itself, and tuples nested a million deep: refused without a crash or a leak.
  const std::string self_holding = pickle::proto() + "]" + std::string("q\x00" "h\x00" "a", 5) + pickle::stop();
  // An empty tuple, then a million operations that each wrap the top of the stack in a one-element
  // tuple. Reading or freeing such a value by recursion could exhaust the call stack.
  const std::string deep = pickle::proto() + ")" + std::string(1'000'000, '\x85') + pickle::stop();
  // The pickle claims 9 floats, 36 bytes, while the member holds 8 bytes. The view agrees with the
  // claimed count, so only a comparison with the member's real size finds this.
  const std::string numel_too_big =
      pickle::proto() + pickle::ordered_dict({{pickle::unicode("w"), pickle::tensor("0", 9, 0, {9}, {1})}}) + pickle::stop();
  // The wrapping strides reach 2 × (2^63 - 1) + 3 = 2^64 + 1, which in 64 bits becomes 1 and would
  // look as if it were inside the two-element storage. The broadcast view has 2^90 elements, yet
  // its zero strides keep it on the first one, so the range check alone would let it through and
  // the element count needs a check of its own.
  std::vector<Case> cases = {
      {"a call of os.system", {{"m/data.pkl", os_call}}, "not a PyTorch checkpoint: it names os.system"},
      {"builtins", {{"m/data.pkl", builtin_eval}}, "not a PyTorch checkpoint: it names builtins.eval"},
      {"stack global", {{"m/data.pkl", stack_global}}, "not a PyTorch checkpoint: it names subprocess.Popen"},
      {"an unknown opcode", {{"m/data.pkl", pickle::proto() + "i" + pickle::stop()}},
       "not a PyTorch checkpoint: an unsupported pickle operation"},
      {"a truncated pickle", {{"m/data.pkl", ok_pickle.substr(0, ok_pickle.size() - 5)}},
       "not a PyTorch checkpoint: the pickle ends too early"},
      {"a list at the top", {{"m/data.pkl", pickle::proto() + "]" + pickle::stop()}},
       "not a PyTorch checkpoint: the pickle is not a dictionary"},
      {"no pickle", {{"m/data/0", storage}}, "not a PyTorch checkpoint: no data.pkl"},
      {"a compressed pickle", {{"m/data.pkl", ok_pickle, true}, {"m/data/0", storage}},
       "not a PyTorch checkpoint: a compressed member (m/data.pkl)"},
      {"no storage", {{"m/data.pkl", ok_pickle}}, "the checkpoint has no storage for w"},
      {"a view past the storage", {{"m/data.pkl", past_storage}, {"m/data/0", storage}},
       "the checkpoint's tensor w runs past its storage"},
      {"a storage shorter than its count", {{"m/data.pkl", numel_too_big}, {"m/data/0", storage}},
       "the checkpoint's storage for w is too short"},
      {"strides that wrap", {{"m/data.pkl", wrapping_strides}, {"m/data/0", storage}},
       "the checkpoint's tensor w runs past its storage"},
      {"too many elements", {{"m/data.pkl", countless}, {"m/data/0", storage}}, "the checkpoint's tensor w is too large"},
      {"a list inside itself", {{"m/data.pkl", self_holding}}, "not a PyTorch checkpoint: the pickle is not a dictionary"},
      {"deep nesting", {{"m/data.pkl", deep}}, "not a PyTorch checkpoint: the pickle is not a dictionary"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "bad.ckpt";
    write_zip(path, c.members);
    auto ckpt = Checkpoint::open(path);
    ASSERT_FALSE(ckpt) << c.what;
    // Comparing the full message makes sure that a case fails for its own reason and not at some
    // earlier check.
    EXPECT_EQ(ckpt.message(), c.message) << c.what;
  }
}

TEST(TorchCheckpoint, RefusesFilesThatAreNotWholeArchives) {
  qm::test::TempDir dir{"qm-mesh-ckpt"};
  const auto path = dir / "model.ckpt";
  write_checkpoint(path, {{"w", {4}, {1, 2, 3, 4}}});
  std::string bytes;
  {
    // The inner block closes the reading stream before the same path is written again.
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto write_bytes = [&](const std::string& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << b;
  };
  // A download cut short loses the directory at the end.
  write_bytes(bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(Checkpoint::open(path).message(), "not a PyTorch checkpoint: no zip directory");
  // One flipped byte inside the storage fails its checksum.
  std::string damaged = bytes;
  // The floats can be found in the file as they are because the member is stored uncompressed.
  const auto at = damaged.find(floats_bytes({1, 2, 3, 4}));
  // Without this stop, a failed search would wrap npos + 1 to 0 and damage the first byte of the
  // file instead of the storage.
  ASSERT_NE(at, std::string::npos);
  // Flipping one bit keeps every length and offset intact, so only the checksum can tell.
  damaged[at + 1] ^= 0x40;
  write_bytes(damaged);
  EXPECT_THAT(Checkpoint::open(path).message(), HasSubstr("the checkpoint is damaged"));
  // A checksum recorded as 0 was not computed: the member is taken as it is.
  const std::string pkl = pickle::proto() +
                          pickle::ordered_dict({{pickle::unicode("w"), pickle::tensor("0", 2, 0, {2}, {1})}}) + pickle::stop();
  write_zip(path, {{"m/data.pkl", pkl, false, true}, {"m/data/0", floats_bytes({5, 6}), false, true}});
  auto unchecked = Checkpoint::open(path);
  ASSERT_TRUE(unchecked) << unchecked.message();
  EXPECT_EQ(read_all(unchecked->tensors()[0]), (std::vector<float>{5, 6}));
  // An empty file gets a message of its own, apart from that of a longer file without a directory.
  write_bytes("");
  EXPECT_EQ(Checkpoint::open(path).message(), "not a PyTorch checkpoint: the file is too short");
  // A file that cannot be opened reports the system's reason instead of being called a bad
  // checkpoint.
  EXPECT_THAT(Checkpoint::open(dir / "missing.ckpt").message(), HasSubstr("No such file or directory"));
}

// Little-endian bytes of an integer, for archives put together by hand.
std::string le(uint64_t v, int bytes) {
  std::string out;
  // The lowest byte goes first: le(46, 4) gives 2e 00 00 00. The width must stay at 8 or below,
  // since shifting a 64-bit value by 64 or more is undefined.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// An end-of-directory record saying "look in the zip64 record", with its 20-byte locator in front.
std::string zip64_tail(uint64_t record_at) {
  // The widths add up to 4 + 4 + 8 + 4 = 20 bytes, and record_at is the claimed position of the
  // zip64 record in the file.
  const std::string locator = le(0x07064b50, 4) + le(0, 4) + le(record_at, 8) + le(1, 4);
  // This record takes 22 bytes, so the whole tail is 42. Eleven bytes of filler in front make the
  // 53-byte file of the first case below.
  const std::string end = le(0x06054b50, 4) + le(0, 4) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) +
                          le(0xFFFFFFFF, 4) + le(0, 2);
  return locator + end;
}

// Directory fields that point outside the file, in files too short for what they claim: each is
// refused by name, never read past the end (the first is 53 bytes, a zip64 locator aiming far away).
TEST(TorchCheckpoint, RefusesDirectoriesThatPointOutsideTheFile) {
  qm::test::TempDir dir{"qm-mesh-ckpt"};
  // 56 bytes in all. The case that needs real fields keeps the first 32 and appends three 8-byte
  // values for entry count, directory size and directory offset, which comes to 56 again.
  const std::string zip64_record = le(0x06064b50, 4) + std::string(52, '\0');
  struct Case {
    std::string what;
    std::string bytes;
    std::string message;
  };
  // Several numbers are picked to wrap. A record at UINT64_MAX plus its 56 bytes comes to 55, and
  // a directory at UINT64_MAX - 10 plus its 46 bytes comes to 35; both would look inside the file
  // if the sum were compared with its size. The record at 61 would end at 117 in a file of 102
  // bytes. The last two cases hold one 46-byte entry each: the first claims a name of 65535 bytes,
  // the second has an empty name, hence the "()" in its message.
  const std::vector<Case> cases = {
      {"a zip64 locator in a file shorter than its record", std::string(11, 'x') + zip64_tail(uint64_t{1} << 40),
       "not a PyTorch checkpoint: a broken zip64 directory"},
      {"a zip64 record past the end", std::string(60, 'x') + zip64_tail(61),
       "not a PyTorch checkpoint: a broken zip64 directory"},
      {"a zip64 record at the top of the offsets", std::string(60, 'x') + zip64_tail(UINT64_MAX),
       "not a PyTorch checkpoint: a broken zip64 directory"},
      {"a locator without its end record's room", zip64_tail(0).substr(20), "not a PyTorch checkpoint: a broken zip64 directory"},
      {"a zip64 directory beyond the file",
       zip64_record.substr(0, 32) + le(1, 8) + le(46, 8) + le(UINT64_MAX - 10, 8) + zip64_tail(0),
       "not a PyTorch checkpoint: the zip directory lies outside the file"},
      {"a directory entry longer than the directory",
       le(0x02014b50, 4) + std::string(24, '\0') + le(0xFFFF, 2) + std::string(16, '\0') + le(0x06054b50, 4) + le(0, 4) +
           le(1, 2) + le(1, 2) + le(46, 4) + le(0, 4) + le(0, 2),
       "not a PyTorch checkpoint: a broken zip directory entry"},
      {"a member whose local header lies past the end",
       le(0x02014b50, 4) + std::string(38, '\0') + le(0xFFFFFFF0, 4) + le(0x06054b50, 4) + le(0, 4) + le(1, 2) +
           le(1, 2) + le(46, 4) + le(0, 4) + le(0, 2),
       "not a PyTorch checkpoint: a broken zip member ()"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "bad.ckpt";
    {
      // The stream has to close before the open below, or the bytes might still sit in its buffer.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    auto ckpt = Checkpoint::open(path);
    ASSERT_FALSE(ckpt) << c.what;
    EXPECT_EQ(ckpt.message(), c.message) << c.what;
  }
}

TEST(TorchCheckpoint, ReadsAnArchiveBehindAHoleAndTheMetadataTorchAttaches) {
  qm::test::TempDir dir{"qm-mesh-ckpt"};
  const auto path = dir / "model.ckpt";
  // The third argument puts a lead of that many bytes in front, so the reader cannot rely on the
  // archive's content starting at byte 0.
  write_checkpoint(path, {{"w", {2}, {3, 4}}}, 5'000'000);
  auto ckpt = Checkpoint::open(path);
  ASSERT_TRUE(ckpt) << ckpt.message();
  // The count shows that nothing besides "w" is taken for a tensor.
  ASSERT_EQ(ckpt->tensors().size(), 1u);
  EXPECT_EQ(read_all(ckpt->tensors()[0]), (std::vector<float>{3, 4}));
}

}  // namespace
}  // namespace qm::local_mesh
