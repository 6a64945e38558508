// End-to-end: the first start on a data directory that no run has used yet.
// A program of its own, since GLib fixes the data directory for the process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app_run.hpp"

namespace tidewatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppRun;
using testing::spin_until;

// "shown", "hidden", or "missing" before the welcome system has built it.
constexpr const char* welcome_state = R"(
  const overlay = document.getElementById('welcomeOverlay');
  if (!overlay) return 'missing';
  return overlay.classList.contains('hidden') || getComputedStyle(overlay).display === 'none' ? 'hidden' : 'shown';)";

TEST(FirstRun, WelcomeShowsUntilSkippedAndNotAfterARestart) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  ASSERT_FALSE(fs::exists(fs::path(data_home) / "tidewatch")) << "the data directory is not fresh";
  {
    AppRun first;
    ASSERT_TRUE(first.wait_for_page());
    ASSERT_TRUE(spin_until([&] { return first.evaluate(welcome_state) != "missing"; }));
    ASSERT_EQ(first.evaluate(welcome_state), "shown");
    EXPECT_EQ(first.evaluate("return String(localStorage.getItem('tidewatch-welcome-seen'))"),
              "null");

    ASSERT_EQ(first.evaluate(R"(
      document.querySelector('#welcomeOverlay .welcome-actions .btn-secondary').click();
      return 'skipped')"),
              "skipped");
    EXPECT_EQ(first.evaluate(welcome_state), "hidden");
    EXPECT_EQ(first.evaluate("return String(localStorage.getItem('tidewatch-welcome-seen'))"),
              "true");
  }
  EXPECT_TRUE(fs::exists(fs::path(data_home) / "tidewatch"));

  AppRun second;
  ASSERT_TRUE(second.wait_for_page());
  ASSERT_TRUE(spin_until([&] { return second.evaluate(welcome_state) != "missing"; }));
  EXPECT_EQ(second.evaluate(welcome_state), "hidden");
}

}  // namespace
}  // namespace tidewatch
