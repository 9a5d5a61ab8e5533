// Admission of LAN connections. Anything on the network can open a TCP connection, so each accepted
// connection first takes a slot in a small pool of unadmitted connections and has a deadline to make
// an admitted WebSocket upgrade; an admitted connection moves to a larger pool. Both pools cap the
// total and the count per remote address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"

namespace qm::home_server {

inline constexpr std::string_view kLimitsLogTarget = "quill_moor_lib::home_server::limits";

using IpAddress = boost::asio::ip::address;

class AdmissionSlot;

class AdmissionPool : public std::enable_shared_from_this<AdmissionPool> {
 public:
  AdmissionPool(std::string name, std::uint32_t total_cap, std::uint32_t per_address_cap)
      : name_(std::move(name)), total_cap_(total_cap), per_address_cap_(per_address_cap) {}

  const std::string& name() const { return name_; }
  std::uint32_t total_cap() const { return total_cap_; }
  std::uint32_t per_address_cap() const { return per_address_cap_; }
  // Slots held now (in total, and by one address).
  std::uint32_t total() const;
  std::uint32_t held_by(const IpAddress& address) const;

 private:
  friend class AdmissionSlot;
  friend std::optional<AdmissionSlot> admit_connection(const std::shared_ptr<AdmissionPool>& pool,
                                                       const IpAddress& address);
  friend void release_connection(AdmissionSlot& slot);

  std::string name_;
  std::uint32_t total_cap_;
  std::uint32_t per_address_cap_;
  mutable std::mutex mutex_;
  std::uint32_t total_ = 0;
  std::map<IpAddress, std::uint32_t> by_address_;
  std::atomic<std::uint64_t> refused_{0};
  std::mutex report_mutex_;
  std::optional<SteadyClock::time_point> last_report_;
};

// One unit of one pool held for one remote address; dropping it gives the unit back.
class AdmissionSlot {
 public:
  AdmissionSlot(AdmissionSlot&& other) noexcept : pool_(std::move(other.pool_)), address_(other.address_) {}
  AdmissionSlot& operator=(AdmissionSlot&& other) noexcept;
  AdmissionSlot(const AdmissionSlot&) = delete;
  AdmissionSlot& operator=(const AdmissionSlot&) = delete;
  ~AdmissionSlot();

  const AdmissionPool* pool() const { return pool_.get(); }

 private:
  friend std::optional<AdmissionSlot> admit_connection(const std::shared_ptr<AdmissionPool>& pool,
                                                       const IpAddress& address);
  friend void release_connection(AdmissionSlot& slot);
  AdmissionSlot(std::shared_ptr<AdmissionPool> pool, IpAddress address) : pool_(std::move(pool)), address_(address) {}
  std::shared_ptr<AdmissionPool> pool_;
  IpAddress address_;
};

// Takes a slot, or refuses (counted, and reported at most once a minute per pool).
std::optional<AdmissionSlot> admit_connection(const std::shared_ptr<AdmissionPool>& pool, const IpAddress& address);
// Gives the slot back (once; the slot's destructor calls it).
void release_connection(AdmissionSlot& slot);

struct AdmissionLimits {
  std::shared_ptr<AdmissionPool> unadmitted;
  std::shared_ptr<AdmissionPool> admitted;
  std::chrono::milliseconds deadline{10'000};
};

// The pools of a starting server: 32 unadmitted (4 per address), 64 admitted (16 per address).
AdmissionLimits new_admission_limits(std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A connection's admission, shared between its I/O (which reads `admitted`) and its upgrade handler
// (which promotes it).
struct ConnectionAdmission {
  ConnectionAdmission(AdmissionSlot slot, std::shared_ptr<AdmissionPool> admitted_pool, IpAddress address)
      : slot(std::move(slot)), admitted_pool(std::move(admitted_pool)), address(address) {}
  std::mutex mutex;
  std::optional<AdmissionSlot> slot;
  std::shared_ptr<AdmissionPool> admitted_pool;
  bool admitted = false;
  IpAddress address;
};

// Moves the connection into the admitted pool (true when it already is); false when that pool is full.
bool promote_to_admitted(ConnectionAdmission& admission);

// What a read of a connection may do: go on without a deadline (admitted), go on until `deadline`
// (unadmitted), or fail because the deadline has passed.
struct ReadAllowance {
  bool expired = false;
  std::optional<SteadyClock::time_point> until;
};
ReadAllowance admission_deadline_check(ConnectionAdmission& admission, SteadyClock::time_point deadline,
                                       SteadyClock::time_point now);

inline constexpr std::string_view kDeadlineMessage = "no admitted request before the deadline";

}  // namespace qm::home_server
