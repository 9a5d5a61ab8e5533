// Starting, stopping and reporting the server, the port errors, the status record, and keep-awake
// through a fake sleep inhibitor.
#include <gtest/gtest.h>

#include "core/log.h"
#include "support/records_testing.h"
#include "tests/home_server/client.h"

namespace qm::home_server::test {
namespace {

using rec_test::expect_write;

class Control : public HomeServerTest {};

TEST_F(Control, InfoRecordWritesEveryFieldInOrder) {
  expect_write(HomeServerInfo{},
               R"({"available":true,"running":false,"port":null,"token":null,"addresses":[],"clients":0,"rooms":0,"keepAwake":false,"keepAwakeError":null})");
  expect_write(HomeServerInfo{true, true, 47470, "ab", {"192.168.1.5"}, 2, 1, true, "e"},
               R"({"available":true,"running":true,"port":47470,"token":"ab","addresses":["192.168.1.5"],"clients":2,"rooms":1,"keepAwake":true,"keepAwakeError":"e"})");
}

TEST_F(Control, StartReportsTheRunningServerAndStopClearsIt) {
  log::Capture capture;
  // A short deadline for a probe accepted just before the stop.
  auto info = start_with([](HomeTimings& t) { t.admission_deadline = std::chrono::milliseconds(300); });
  EXPECT_TRUE(info.available);
  EXPECT_TRUE(info.running);
  ASSERT_TRUE(info.port);
  EXPECT_NE(*info.port, 0);
  ASSERT_TRUE(info.token);
  EXPECT_EQ(info.token->size(), 32u);
  EXPECT_LE(info.addresses.size(), 1u);
  for (const auto& a : info.addresses) EXPECT_FALSE(a.starts_with("127.")) << a;
  EXPECT_TRUE(capture.contains("[home-server] signaling on 127.0.0.1:" + std::to_string(*info.port)));
  EXPECT_FALSE(capture.contains(*info.token));

  // A second start changes nothing.
  auto again = home_server_start(*state_, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().port, info.port);
  EXPECT_EQ(again.value().token, info.token);

  auto stopped = home_server_stop(*state_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped.value(), HomeServerInfo{});
  // The listener is closed, and a restart makes a new token.
  EXPECT_TRUE(eventually([&] {
    try {
      // A connection caught in the listener's closing can be left open by the system with no one at the
      // far end; a short wait lets the next attempt find the port closed.
      auto socket = open_from(*info.port);
      return closed_by_server(socket, std::chrono::milliseconds(500));
    } catch (const boost::system::system_error&) {
      return true;
    }
  }));
  auto restarted = start();
  EXPECT_NE(restarted.token, info.token);
}

TEST_F(Control, StartWithoutAPortUsesTheDefault) {
  auto info = home_server_start(*state_, std::nullopt);
  if (!info) {
    // Something else on this machine holds it.
    EXPECT_EQ(info.message(), "Port 47470 is already in use by another program.");
    return;
  }
  EXPECT_EQ(info.value().port, 47470);
}

TEST_F(Control, PortErrors) {
  // Another program holds the port.
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  auto busy = home_server_start(*state_, taken);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.message(), "Port " + std::to_string(taken) + " is already in use by another program.");
  EXPECT_FALSE(status().running);

  // An address this machine does not have: any other bind failure names the system's error.
  auto state = std::make_shared<HomeServerState>(HomeServerOptions{runtime_.get(), "192.0.2.77", 47470, {}, inhibitor_});
  auto failed = home_server_start(*state, 5000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "Could not open port 5000: " + std::error_code(EADDRNOTAVAIL, std::system_category()).message());
}

TEST_F(Control, KeepAwakeHoldsOneRequestUntilTurnedOff) {
  auto on = home_server_set_keep_awake(*state_, true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on.value().keep_awake);
  EXPECT_EQ(on.value().keep_awake_error, std::nullopt);
  EXPECT_FALSE(on.value().running);  // independent of the server
  {
    std::lock_guard lock(inhibitor_->mutex);
    EXPECT_TRUE(inhibitor_->held);
    EXPECT_EQ(inhibitor_->requests, 1);
    EXPECT_EQ(inhibitor_->thread_name, "keep-awake");
  }
  ASSERT_TRUE(home_server_set_keep_awake(*state_, true));  // on twice: still one request
  auto off = home_server_set_keep_awake(*state_, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off.value().keep_awake);
  std::lock_guard lock(inhibitor_->mutex);
  EXPECT_EQ(inhibitor_->requests, 1);
  EXPECT_EQ(inhibitor_->releases, 1);  // the thread has been joined
  EXPECT_FALSE(inhibitor_->held);
}

TEST_F(Control, KeepAwakeFailureIsReportedNotReturned) {
  log::Capture capture;
  inhibitor_->refuse = true;
  auto failed = home_server_set_keep_awake(*state_, true);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed.value().keep_awake);
  const std::string text = "the system refused to stay awake (logind sleep inhibitor)";
  EXPECT_EQ(failed.value().keep_awake_error, text);
  EXPECT_EQ(capture.messages(log::Level::warn, kLogTarget),
            std::vector<std::string>{"[home-server] keep awake failed: " + text});
  // A later success clears it.
  inhibitor_->refuse = false;
  auto on = home_server_set_keep_awake(*state_, true);
  EXPECT_EQ(on.value().keep_awake_error, std::nullopt);
  EXPECT_TRUE(on.value().keep_awake);
  // Off when off is harmless and clears the error too.
  inhibitor_->refuse = true;
  (void)home_server_set_keep_awake(*state_, false);
  (void)home_server_set_keep_awake(*state_, true);
  auto off = home_server_set_keep_awake(*state_, false);
  EXPECT_EQ(off.value().keep_awake_error, std::nullopt);
  EXPECT_EQ(home_server_set_keep_awake(*state_, false).value(), HomeServerInfo{});
}

TEST_F(Control, StopEndsKeepAwakeAndClearsItsError) {
  inhibitor_->refuse = true;
  (void)home_server_set_keep_awake(*state_, true);
  EXPECT_TRUE(status().keep_awake_error);
  EXPECT_EQ(home_server_stop(*state_).value(), HomeServerInfo{});
  inhibitor_->refuse = false;
  (void)start();
  (void)home_server_set_keep_awake(*state_, true);
  auto stopped = home_server_stop(*state_);
  EXPECT_EQ(stopped.value(), HomeServerInfo{});
  std::lock_guard lock(inhibitor_->mutex);
  EXPECT_FALSE(inhibitor_->held);
}

TEST_F(Control, PoisonedLocksAreReported) {
  state_->keep_awake.poison();
  auto info = home_server_status(*state_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.message(), "home server keep-awake lock poisoned");
  state_->keep_awake.clear_poison();
}

}  // namespace
}  // namespace qm::home_server::test
