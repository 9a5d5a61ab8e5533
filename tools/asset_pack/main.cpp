// qm_asset_pack: packs the built front end into the store image that the program links in.
//
//   qm_asset_pack --input <folder> --output <image> [--quality 0-11] [--jobs N] [--depfile <file>]
//
// The depfile (Ninja's format) names every file and folder read, so the image is rebuilt when a file
// changes, appears or goes away.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "pack.h"

namespace {

namespace fs = std::filesystem;

// Exit status 2 stands for a bad command line; failures while reading, packing or writing return
// 1.
int usage() {
  std::fputs("usage: qm_asset_pack --input <folder> --output <image> [--quality 0-11] [--jobs N] [--depfile <file>]\n",
             stderr);
  return 2;
}

std::string depfile_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// The whole text must be a number: "9x" stops early and is refused, as are an empty text and a
// value too big for int. A minus sign is accepted, so callers check the range.
bool parse_number(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path input, output, depfile;
  qm::asset_pack::PackOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Options come in pairs, so one without a value ends in the usage text.
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    int number = 0;
    if (arg == "--input") input = value;
    else if (arg == "--output") output = value;
    else if (arg == "--depfile") depfile = value;
    else if (arg == "--quality" && parse_number(value, number)) options.quality = number;
    else if (arg == "--jobs" && parse_number(value, number) && number >= 0) options.jobs = static_cast<unsigned>(number);
    else return usage();
  }
  if (input.empty() || output.empty()) return usage();

  auto files = qm::asset_pack::read_folder(input);
  if (!files) {
    std::fprintf(stderr, "qm_asset_pack: %s\n", files.message().c_str());
    return 1;
  }
  // Built before packing, because pack takes the files by move and their paths are needed here.
  std::string deps;
  if (!depfile.empty()) {
    deps = depfile_escape(fs::absolute(output).string()) + ":";
    // Adding or removing a file changes its folder, which is why folders are listed too.
    for (const auto& folder : qm::asset_pack::folders_of(input))
      deps += " \\\n  " + depfile_escape(fs::absolute(folder).string());
    // file.path starts with a slash, so it can be appended directly to the input folder.
    for (const auto& file : *files)
      deps += " \\\n  " + depfile_escape(fs::absolute(input).string() + file.path);
    deps += "\n";
  }
  auto image = qm::asset_pack::pack(std::move(*files), options);
  if (!image) {
    std::fprintf(stderr, "qm_asset_pack: %s\n", image.message().c_str());
    return 1;
  }
  if (auto written = qm::write_file_atomic(output, *image); !written) {
    std::fprintf(stderr, "qm_asset_pack: %s\n", written.message().c_str());
    return 1;
  }
  // Written last, so a depfile appears only after its image was written.
  if (!depfile.empty()) {
    if (auto written = qm::write_file_atomic(depfile, deps); !written) {
      std::fprintf(stderr, "qm_asset_pack: %s\n", written.message().c_str());
      return 1;
    }
  }
  return 0;
}
