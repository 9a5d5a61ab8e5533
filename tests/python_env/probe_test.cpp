/*
 * Runs the interpreter probe against shell scripts that play Python, and once against the system's
 * python3, then checks how nvidia-smi text is parsed and how long output is cut. A test writes its
 * scripts into a temporary folder of its own, probes them, and looks at the returned variant or at
 * files the script left beside itself. Some tests end by searching the system temp folder for work
 * folders of this process, so nothing else in the process may be probing at that moment.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "python_env/probe.h"
#include "tests/python_env/fakes.h"

namespace qm::python_env {
namespace {

using namespace std::chrono_literals;
using testing::fake_python;
using testing::probe_line;
using testing::read_text;
using testing::write_script;
using testing::write_text;

// Flattens the probe's variant to one string for comparing: the error's text, or "ok" for any
// interpreter record.
std::string probe_text(const fs::path& interpreter, std::chrono::milliseconds limit = kProbeTimeLimit) {
  auto got = probe_interpreter(interpreter, limit);
  if (auto* error = std::get_if<ProbeError>(&got)) return error->text();
  return "ok";
}

// The name searched for holds this process's id, so folders of other test processes running
// alongside do not count.
bool probe_folders_left() {
  std::string prefix = "quillmoor-python-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(PythonProbe, MarkerIsTheFirstTrimmedLineWithThePrefix) {
  // The first line has no marker; the second matches once its outer spaces and "\r" are trimmed;
  // the third also matches but comes too late.
  EXPECT_EQ(find_probe_marker("noise\r\n  QUILLMOOR_PROBE {\"a\":1}  \r\nQUILLMOOR_PROBE 2\n"), "{\"a\":1}");
  EXPECT_EQ(find_probe_marker("x QUILLMOOR_PROBE {}\n"), std::nullopt);
  // The bare word with nothing after it is not a marker line.
  EXPECT_EQ(find_probe_marker("QUILLMOOR_PROBE\n"), std::nullopt);
  EXPECT_EQ(find_probe_marker(""), std::nullopt);
}

TEST(PythonProbe, AWorkingInterpreterGetsItsArgumentsAndWorkFolder) {
  test::TempDir dir("qm-python-probe");
  // The script notes its folder and arguments in files named after "$0", which lie in `dir` and so
  // survive the removal of the probe's work folder. Its exit status 3 shows that a good marker
  // line is enough for success.
  const fs::path python = write_script(dir / "python3",
                                       "pwd > \"$0.cwd\"\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.args\"\n"
                                       "echo '" + probe_line("/usr") + "'\nexit 3\n");
  auto got = probe_interpreter(python, kProbeTimeLimit);
  // The streamed get<ProbeError> is evaluated only when the assertion fails, so it cannot throw
  // for a good record.
  ASSERT_TRUE(std::holds_alternative<Interpreter>(got)) << std::get<ProbeError>(got).text();
  const Interpreter& record = std::get<Interpreter>(got);
  EXPECT_EQ(record.path, python.string());
  EXPECT_FALSE(record.added);
  EXPECT_EQ(record.python, "3.11.4");
  EXPECT_EQ(record.prefix, "/usr");
  EXPECT_EQ(record.packages.at("numpy"), "1.26.4");

  std::string args = read_text(dir / "python3.args");
  std::string expected = "-E\n-B\n-c\n";
  // Only the start is compared, because the program text passed after "-c" follows. The final
  // newline makes sure "-c" is a whole argument.
  EXPECT_EQ(args.rfind(expected, 0), 0u);
  EXPECT_NE(args.find("\nevo\n"), std::string::npos);
  // Size and both ends are pinned, so adding or dropping a package means changing these numbers
  // too.
  EXPECT_EQ(probe_packages().size(), 98u);
  EXPECT_EQ(probe_packages().front(), "torch");
  EXPECT_EQ(probe_packages().back(), "evo");
  std::string cwd = read_text(dir / "python3.cwd");
  EXPECT_NE(cwd.find("quillmoor-python-" + std::to_string(::getpid()) + "-"), std::string::npos) << cwd;
  EXPECT_FALSE(probe_folders_left());
}

TEST(PythonProbe, MisbehavingInterpretersFailWithTheirReason) {
  test::TempDir dir("qm-python-bad");
  write_text(dir / "not-executable", "#!/bin/sh\necho '" + probe_line("/x") + "'\n");
  // 300000 bytes come before a perfectly good marker line, which is more than the probe keeps, so
  // the record is lost. The bare echo ends the long line, so the marker does start a line of its
  // own.
  std::string big = "head -c 300000 /dev/zero | tr '\\0' 'a'\necho\necho '" + probe_line("/x") + "'\n";
  struct Case {
    const char* name;
    std::string body;  // empty: do not write
    std::string expected;
  };
  const Case cases[] = {
      {"garbage", "echo 'Python 2.7.18'\necho 'hello'\n", "it is not a working Python 3"},
      {"stderr-only", "echo '" + probe_line("/x") + "' >&2\n", "it is not a working Python 3"},
      {"after-256k", big, "it is not a working Python 3"},
      {"broken-json", "echo 'QUILLMOOR_PROBE {\"python\": '\n", "it is not a working Python 3 (EOF"},
      {"wrong-version-type",
       "echo 'QUILLMOOR_PROBE {\"python\":3,\"prefix\":\"/p\",\"venv\":false,\"machine\":\"x\",\"packages\":{}}'\n",
       "it is not a working Python 3 (invalid type"},
      {"no-packages", "echo 'QUILLMOOR_PROBE {\"python\":\"3.1.1\",\"prefix\":\"/p\",\"venv\":false,\"machine\":\"x\"}'\n",
       "it is not a working Python 3 (missing field `packages`"},
      {"missing", "", "could not start it: No such file or directory"},
      {"not-executable", "", "could not start it: Permission denied"},
  };
  // Only the start of the message is compared, since the JSON reader's text goes on after the part
  // given in the table.
  for (const Case& c : cases) {
    fs::path path = dir / c.name;
    if (!c.body.empty()) write_script(path, c.body);
    std::string got = probe_text(path);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
  EXPECT_FALSE(probe_folders_left());
}

TEST(PythonProbe, AHangingInterpreterIsStoppedAtTheLimit) {
  test::TempDir dir("qm-python-hang");
  // The script starts a grandchild that would keep the pipe open; the whole group goes.
  fs::path python = write_script(dir / "python3", "sleep 300 &\necho $! > \"$0.child\"\nsleep 300\n");
  EXPECT_EQ(probe_text(python, 1500ms), "it did not answer in time");
  EXPECT_FALSE(probe_folders_left());
  // On a very busy machine the script may not have got as far as starting its grandchild.
  std::string child = read_text(dir / "python3.child");
  // The newline proves that echo finished. Without this check stol could throw on empty text or
  // read half a number.
  if (child.empty() || child.back() != '\n') GTEST_SKIP() << "the grandchild was not started in time";
  pid_t pid = static_cast<pid_t>(std::stol(child));
  // Killed with its group; once orphaned it is reaped by whoever adopts it.
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  bool ended = false;
  // Polls every 20 ms for up to 60 s, because the moment of reaping is not in this test's hands.
  // An empty stat means the process entry is gone; "Z" or "X" after the command name means dead
  // but still listed.
  for (auto until = std::chrono::steady_clock::now() + 60s; !ended && std::chrono::steady_clock::now() < until;) {
    std::string stat = read_text(stat_path);
    ended = stat.empty() || stat.find(") Z") != std::string::npos || stat.find(") X") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended);
}

TEST(PythonProbe, AnExitedChildIsNotHeldBackByAGrandchildHoldingThePipe) {
  test::TempDir dir("qm-python-grandchild");
  // The background subshell inherits stdout and keeps the pipe open for 300 s after the script
  // exits. Waiting for end of file would run into the time limit, and the text would not be "ok".
  fs::path python = write_script(dir / "python3", "echo '" + probe_line("/g") + "'\n(sleep 300; echo late) &\nexit 0\n");
  EXPECT_EQ(probe_text(python), "ok");
}

TEST(PythonProbe, TheRealSystemInterpreter) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no /usr/bin/python3 here";
  auto got = probe_interpreter(python, kProbeTimeLimit);
  ASSERT_TRUE(std::holds_alternative<Interpreter>(got)) << std::get<ProbeError>(got).text();
  const Interpreter& record = std::get<Interpreter>(got);
  EXPECT_EQ(record.path, "/usr/bin/python3");
  EXPECT_EQ(record.python.rfind("3.", 0), 0u);
  EXPECT_FALSE(record.prefix.empty());
  EXPECT_FALSE(record.machine.empty());
  EXPECT_EQ(record.packages.size(), probe_packages().size());
  // A package that is not installed must still have its key, with a null value.
  for (const std::string& name : probe_packages()) EXPECT_TRUE(record.packages.count(name)) << name;
  // Without torch there is neither information nor an error about it. With torch installed the
  // outcome depends on the machine, so nothing is checked.
  if (!record.packages.at("torch")) {
    EXPECT_FALSE(record.torch);
    EXPECT_FALSE(record.torch_error);
  }
}

TEST(PythonProbe, NvidiaAnswersAreParsed) {
  // The blank line and the two-field line are dropped and fields are trimmed. Memory is given in
  // MiB, so 24564 becomes 24564 * 1048576 bytes, and "[N/A]" becomes 0.
  auto two = parse_nvidia("RTX 4090, 24564, 550.54\n\n  RTX 3060 , [N/A] , 551.0 \nshort, line\n",
                          "| NVIDIA-SMI 550.54   Driver Version: 550.54   CUDA Version: 12.4     |\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->driver, "551.0");  // the last line decides
  EXPECT_EQ(two->cuda, "12.4");
  ASSERT_EQ(two->gpus.size(), 2u);
  EXPECT_EQ(two->gpus[0], (GpuDevice{"RTX 4090", 24564ull * 1048576}));
  EXPECT_EQ(two->gpus[1], (GpuDevice{"RTX 3060", 0}));

  // Without a single usable device line the result is empty, even though a CUDA version is
  // present.
  EXPECT_FALSE(parse_nvidia("No devices were found\n", "CUDA Version: 12.4"));
  auto no_cuda = parse_nvidia("A, +16, 1", "CUDA Version:   \n");
  ASSERT_TRUE(no_cuda);
  EXPECT_EQ(no_cuda->cuda, std::nullopt);
  EXPECT_EQ(no_cuda->gpus[0].memory_bytes, 16ull * 1048576);
}

TEST(PythonProbe, NvidiaToolIsFoundOnThePathAndAsked) {
  test::TempDir dir("qm-python-nvidia");
  SearchEnv env;
  // Cleared so that a real nvidia-smi on this machine cannot answer in place of the script.
  env.system_bins = {};
  env.path = (dir / "bin").string();
  EXPECT_FALSE(nvidia_probe(env));
  // The device line is printed only for exactly these two arguments; any other call gets the
  // banner. A full result therefore takes both calls: 1024 MiB from the first, CUDA 12.2 from the
  // second.
  write_script(dir / "bin/nvidia-smi",
               "if [ \"$1\" = --query-gpu=name,memory.total,driver_version ] && [ \"$2\" = --format=csv,noheader,nounits ]; then\n"
               "  echo 'Fake GPU, 1024, 535.1'\nelse\n  echo 'Driver Version: 535.1  CUDA Version: 12.2'\nfi\n");
  auto got = nvidia_probe(env);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (NvidiaInfo{"535.1", "12.2", {GpuDevice{"Fake GPU", 1073741824ull}}}));
}

TEST(PythonProbe, RunWithTimeLimitKeepsOnlyTheFirstPartOfLongOutput) {
  job_process::SpawnOptions command;
  command.program = "/bin/sh";
  // A million bytes and exit status 7: the run still counts as Finished, and just the first
  // kMaxCapturedOutput bytes are kept.
  command.args = {"-c", "head -c 1000000 /dev/zero | tr '\\0' 'b'; exit 7"};
  TimedRun run = run_with_time_limit(command, kProbeTimeLimit);
  ASSERT_TRUE(std::holds_alternative<Finished>(run));
  EXPECT_EQ(std::get<Finished>(run).output, std::string(kMaxCapturedOutput, 'b'));
}

}  // namespace
}  // namespace qm::python_env
