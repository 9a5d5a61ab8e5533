/*
 * Caps how many connections may be open, in total and per address, with one pool for those not yet
 * admitted and one for those that are. A slot stands for one counted connection and gives its
 * place back when destroyed or overwritten. Promotion swaps a slot of the first pool for one of
 * the second.
 */
#include "home_server/limits.h"

#include "core/log.h"

namespace qm::home_server {

std::uint32_t AdmissionPool::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::uint32_t AdmissionPool::held_by(const IpAddress& address) const {
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

AdmissionSlot& AdmissionSlot::operator=(AdmissionSlot&& other) noexcept {
  if (this != &other) {
    // The slot's present place is given back before the other's pool and address are taken over;
    // afterwards the old address would be lost.
    release_connection(*this);
    pool_ = std::move(other.pool_);
    address_ = other.address_;
  }
  return *this;
}

AdmissionSlot::~AdmissionSlot() { release_connection(*this); }

std::optional<AdmissionSlot> admit_connection(const std::shared_ptr<AdmissionPool>& pool, const IpAddress& address) {
  AdmissionPool& p = *pool;
  {
    std::lock_guard lock(p.mutex_);
    auto it = p.by_address_.find(address);
    std::uint32_t held = it == p.by_address_.end() ? 0 : it->second;
    // Both caps must have room. With caps of 32 and 4, a fifth connection from one address is
    // refused even if the pool is otherwise empty.
    if (p.total_ < p.total_cap_ && held < p.per_address_cap_) {
      ++p.total_;
      if (it == p.by_address_.end()) p.by_address_.emplace(address, 1);
      else ++it->second;
      return AdmissionSlot(pool, address);
    }
  }
  p.refused_.fetch_add(1);
  std::lock_guard report(p.report_mutex_);
  auto now = SteadyClock::now();
  // At most one warning a minute for each pool. The first refusal logs 1; nine more within the
  // minute only count, and the next one after it logs 10.
  if (!p.last_report_ || now - *p.last_report_ >= std::chrono::seconds(60)) {
    p.last_report_ = now;
    std::uint64_t n = p.refused_.exchange(0);
    log::warn(kLimitsLogTarget, "[home-server] server full: refused {} {} connection(s) (caps {} in total, {} per address)",
              n, p.name_, p.total_cap_, p.per_address_cap_);
  }
  return std::nullopt;
}

void release_connection(AdmissionSlot& slot) {
  // Taking the pool out of the slot makes a second release do nothing. The local pointer also
  // keeps the pool alive until the lock, declared later, has been released.
  auto pool = std::move(slot.pool_);
  if (!pool) return;
  std::lock_guard lock(pool->mutex_);
  if (pool->total_ > 0) --pool->total_;
  auto it = pool->by_address_.find(slot.address_);
  if (it != pool->by_address_.end()) {
    if (it->second > 0) --it->second;
    // Addresses with no connections are dropped, so the map does not grow with every address ever
    // seen.
    if (it->second == 0) pool->by_address_.erase(it);
  }
}

AdmissionLimits new_admission_limits(std::chrono::milliseconds deadline) {
  return AdmissionLimits{std::make_shared<AdmissionPool>("unadmitted", 32, 4),
                         std::make_shared<AdmissionPool>("admitted", 64, 16), deadline};
}

bool promote_to_admitted(ConnectionAdmission& admission) {
  std::lock_guard lock(admission.mutex);
  if (admission.admitted) return true;
  // The new slot is taken before the old one is returned, so a refusal leaves the connection still
  // counted as unadmitted.
  auto slot = admit_connection(admission.admitted_pool, admission.address);
  if (!slot) return false;
  admission.slot = std::move(*slot);  // gives the unadmitted slot back
  admission.admitted = true;
  return true;
}

ReadAllowance admission_deadline_check(ConnectionAdmission& admission, SteadyClock::time_point deadline,
                                       SteadyClock::time_point now) {
  std::lock_guard lock(admission.mutex);
  if (admission.admitted) return {};
  // A read at exactly the deadline is already too late; once admitted, the deadline no longer
  // applies.
  if (now >= deadline) return {true, std::nullopt};
  return {false, deadline};
}

}  // namespace qm::home_server
