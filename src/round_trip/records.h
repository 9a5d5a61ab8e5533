// The records the round-trip commands send to the page and read from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::round_trip {

// Reply of "round_trip_begin": the new work folder and the work file inside it.
struct Begun {
  std::string dir;
  std::string path;

  bool operator==(const Begun&) const = default;
  static auto describe() {
    using R = Begun;
    return rec::record<R>("Begun", rec::field("dir", &R::dir), rec::field("path", &R::path));
  }
};

// One file of a work folder, as "round_trip_scan" lists it.
struct WorkFile {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // ms since the Unix epoch; 0 before it

  bool operator==(const WorkFile&) const = default;
  static auto describe() {
    using R = WorkFile;
    return rec::record<R>("WorkFile", rec::field("name", &R::name), rec::field("path", &R::path),
                          rec::field("size", &R::size), rec::field("modified", &R::modified));
  }
};

}  // namespace qm::round_trip
