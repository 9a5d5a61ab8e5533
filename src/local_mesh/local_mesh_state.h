// Image-to-3D generation: the loaded engine and the cancel flags of the runs under way.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/guarded.h"
#include "local_mesh/mesh_engine.h"

namespace qm::local_mesh {

// One cancel flag per run, from the moment the run starts (before its picture is prepared) to its
// reply. "local_mesh_cancel" stops every run under way at that moment, whether it is preparing its
// picture, waiting for the engine or running the network; a run that starts afterwards is not
// touched, and with nothing under way a cancel has no effect.
class RunCancels {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // A run's place among the runs under way; leaving it ends with the run.
  class Enrolment {
   public:
    Enrolment(RunCancels& owner, Flag flag) : owner_(owner), flag_(std::move(flag)) {}
    ~Enrolment() { owner_.leave(flag_); }
    Enrolment(const Enrolment&) = delete;
    Enrolment& operator=(const Enrolment&) = delete;
    const std::atomic<bool>& flag() const { return *flag_; }

   private:
    RunCancels& owner_;
    Flag flag_;
  };

  Enrolment enrol() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    flags_.push_back(flag);
    return Enrolment(*this, std::move(flag));
  }

  // Held only to walk the list, never while a run works, so a cancel never waits for a run.
  void cancel_all() {
    std::lock_guard lock(mutex_);
    for (const auto& flag : flags_) flag->store(true);
  }

  std::size_t under_way() {
    std::lock_guard lock(mutex_);
    return flags_.size();
  }

 private:
  void leave(const Flag& flag) {
    std::lock_guard lock(mutex_);
    flags_.erase(std::remove(flags_.begin(), flags_.end(), flag), flags_.end());
  }

  std::mutex mutex_;
  std::vector<Flag> flags_;
};

// Registered once at start-up, empty.
struct LocalMeshState {
  // Runs are serialised by this lock; a run holds it from before loading to its reply.
  Guarded<std::optional<MeshEngine>> engine{"3D engine"};
  RunCancels cancels;
};

}  // namespace qm::local_mesh
