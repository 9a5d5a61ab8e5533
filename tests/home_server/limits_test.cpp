// The admission pools: caps in total and per address, slots given back on drop, the rate-limited
// "server full" report, promotion to the admitted pool and the admission deadline.
#include <gtest/gtest.h>

#include <vector>

#include "core/log.h"
#include "home_server/limits.h"

namespace qm::home_server {
namespace {

// Takes slots from the admission pools for invented addresses and checks the counts as slots are
// taken, moved and dropped. A slot occupies its place until it is destroyed, so the tests keep
// slots in vectors and free them by erasing. A ConnectionAdmission starts with an unadmitted slot,
// and promotion trades it for an admitted one if that pool has room. The deadline binds a
// connection only until then.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(Pools, HaveTheirCaps) {
  auto limits = new_admission_limits();
  EXPECT_EQ(limits.unadmitted->name(), "unadmitted");
  EXPECT_EQ(limits.unadmitted->total_cap(), 32u);
  EXPECT_EQ(limits.unadmitted->per_address_cap(), 4u);
  EXPECT_EQ(limits.admitted->name(), "admitted");
  EXPECT_EQ(limits.admitted->total_cap(), 64u);
  EXPECT_EQ(limits.admitted->per_address_cap(), 16u);
  EXPECT_EQ(limits.deadline, std::chrono::seconds(10));
}

TEST(Pools, CapPerAddressAndInTotalAndGiveSlotsBack) {
  log::Capture capture;
  auto pool = std::make_shared<AdmissionPool>("unadmitted", 32, 4);
  std::vector<AdmissionSlot> held;
  for (int i = 0; i < 4; ++i) {
    auto slot = admit_connection(pool, ip("10.0.0.1"));
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(admit_connection(pool, ip("10.0.0.1")));  // the fifth from one address
  EXPECT_FALSE(admit_connection(pool, ip("10.0.0.1")));
  // The first refusal is reported at once, with a count of 1; the second adds no line.
  EXPECT_EQ(capture.messages(log::Level::warn, kLimitsLogTarget),
            std::vector<std::string>{
                "[home-server] server full: refused 1 unadmitted connection(s) (caps 32 in total, 4 per address)"});
  for (int a = 2; held.size() < 32; ++a) {
    for (int i = 0; i < 4 && held.size() < 32; ++i) {
      auto slot = admit_connection(pool, ip(("10.0.0." + std::to_string(a)).c_str()));
      ASSERT_TRUE(slot);
      held.push_back(std::move(*slot));
    }
  }
  EXPECT_EQ(pool->total(), 32u);
  // This address holds nothing, so only the total cap can refuse it.
  EXPECT_FALSE(admit_connection(pool, ip("10.0.1.1")));  // the 33rd, from a new address
  // The report waits a minute; refusals are counted meanwhile.
  EXPECT_EQ(capture.messages(log::Level::warn, kLimitsLogTarget).size(), 1u);

  // Erasing the front shifts the other slots down by moves. A move must hand over the place
  // without freeing it, or the total would fall below 31.
  held.erase(held.begin());  // one slot of 10.0.0.1 back
  EXPECT_EQ(pool->total(), 31u);
  EXPECT_EQ(pool->held_by(ip("10.0.0.1")), 3u);
  auto again = admit_connection(pool, ip("10.0.0.1"));
  EXPECT_TRUE(again);
  again.reset();
  held.clear();
  EXPECT_EQ(pool->total(), 0u);
  EXPECT_EQ(pool->held_by(ip("10.0.0.1")), 0u);
  EXPECT_EQ(pool->held_by(ip("10.0.0.2")), 0u);
}

TEST(Promotion, MovesTheConnectionToTheAdmittedPool) {
  auto limits = new_admission_limits();
  auto address = ip("10.0.0.9");
  std::vector<std::shared_ptr<ConnectionAdmission>> connections;
  // The unadmitted pool allows 4 per address, so this loop gets past i = 4 only because each
  // promotion gives the unadmitted slot back. The 17th meets the admitted cap of 16.
  for (int i = 0; i < 17; ++i) {
    auto slot = admit_connection(limits.unadmitted, address);
    ASSERT_TRUE(slot) << i;
    auto admission = std::make_shared<ConnectionAdmission>(std::move(*slot), limits.admitted, address);
    bool promoted = promote_to_admitted(*admission);
    EXPECT_EQ(promoted, i < 16) << i;
    EXPECT_EQ(admission->admitted, promoted);
    if (promoted) {
      // A repeated promotion succeeds without taking a second slot, as the count of 16 below
      // confirms.
      EXPECT_TRUE(promote_to_admitted(*admission));  // already admitted
    }
    connections.push_back(std::move(admission));
  }
  EXPECT_EQ(limits.admitted->held_by(address), 16u);
  EXPECT_EQ(limits.unadmitted->held_by(address), 1u);  // the refused one keeps its unadmitted slot
  connections.clear();
  EXPECT_EQ(limits.admitted->total(), 0u);
  EXPECT_EQ(limits.unadmitted->total(), 0u);
}

TEST(Deadline, AppliesUntilTheConnectionIsAdmitted) {
  auto limits = new_admission_limits();
  auto address = ip("10.0.0.3");
  ConnectionAdmission admission(*admit_connection(limits.unadmitted, address), limits.admitted, address);
  // The check takes the time as an argument, so the test can move to the deadline and beyond
  // without waiting.
  auto now = SteadyClock::now();
  auto deadline = now + std::chrono::seconds(10);
  auto armed = admission_deadline_check(admission, deadline, now);
  EXPECT_FALSE(armed.expired);
  EXPECT_EQ(armed.until, deadline);
  // The deadline itself already counts as expired.
  EXPECT_TRUE(admission_deadline_check(admission, deadline, deadline).expired);
  ASSERT_TRUE(promote_to_admitted(admission));
  auto free = admission_deadline_check(admission, deadline, deadline + std::chrono::hours(1));
  EXPECT_FALSE(free.expired);
  // With no time to wait for, an admitted connection has no deadline left, even an hour later.
  EXPECT_FALSE(free.until);
}

}  // namespace
}  // namespace qm::home_server
