// The JSON head of a Python job request; the page writes it, this side only reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::python_job {

struct JobInput {
  std::string name;
  std::uint64_t bytes = 0;

  bool operator==(const JobInput&) const = default;
  static auto describe() {
    using R = JobInput;
    return rec::record<R>("JobInput", rec::field("name", &R::name), rec::field("bytes", &R::bytes));
  }
};

struct JobHeader {
  std::uint64_t token = 0;
  std::string interpreter;
  std::string runner;
  std::vector<JobInput> inputs;

  bool operator==(const JobHeader&) const = default;
  static auto describe() {
    using R = JobHeader;
    return rec::record<R>("JobHeader", rec::field("token", &R::token), rec::field("interpreter", &R::interpreter),
                          rec::field("runner", &R::runner), rec::field("inputs", &R::inputs));
  }
};

}  // namespace qm::python_job
