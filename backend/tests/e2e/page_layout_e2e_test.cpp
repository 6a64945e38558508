// End-to-end: the page laid out by the real web view at the window's smallest
// size, its opening size and a large one, in both languages. Every header control must stay
// inside the window and apart from the others; a picture of each is left in
// the build directory for a person to look at.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app_run.hpp"

namespace tidewatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppRun;
using testing::save_snapshot;
using testing::spin_until;

// Boxes of the header's controls, with whether a text is cut by its own box.
constexpr const char* kReadHeader = R"(
  const selectors = ['.header h1', '#refreshBtn', '#helpBtn', '.auto-refresh-controls label',
    '#refreshInterval', '#languageSelect', '#statusText', '#statusDot'];
  return JSON.stringify({
    width: window.innerWidth, height: window.innerHeight,
    boxes: selectors.map((selector) => {
      const node = document.querySelector(selector);
      const box = node.getBoundingClientRect();
      return { selector, left: box.left, top: box.top, right: box.right, bottom: box.bottom,
               cut: node.scrollWidth > node.clientWidth + 1 };
    }) });
)";

bool overlap(const json& a, const json& b) {
  return a["left"].get<double>() < b["right"].get<double>() &&
         b["left"].get<double>() < a["right"].get<double>() &&
         a["top"].get<double>() < b["bottom"].get<double>() &&
         b["top"].get<double>() < a["bottom"].get<double>();
}

struct Layout {
  int width;
  int height;
  const char* language;
};

class PageLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(PageLayout, EveryHeaderControlAndTheStatusStayInsideTheWindow) {
  const Layout layout = GetParam();
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.reload_quiet(layout.language));
  ASSERT_TRUE(spin_until(
      [&] {
        return app.evaluate(
                   "return String(document.readyState === 'complete' && "
                   "!document.getElementById('refreshBtn').disabled && "
                   "document.getElementById('statusDot').classList.contains('status-ready'))") ==
               "true";
      },
      120s));

  gtk_window_resize(app.window(), layout.width, layout.height);
  const std::string size = std::to_string(layout.width) + "x" + std::to_string(layout.height);
  ASSERT_TRUE(spin_until(
      [&] { return app.evaluate("return `${window.innerWidth}x${window.innerHeight}`") == size; },
      30s))
      << "the window did not take the size " << size;

  // The error status is the longest one a user must not miss.
  ASSERT_EQ(app.evaluate("updateStatus(t('error_status'), 'error'); return 'set'"), "set");
  const json header = app.evaluate_json(kReadHeader);
  const json& boxes = header["boxes"];
  for (const json& box : boxes) {
    EXPECT_GE(box["left"].get<double>(), 0) << box.dump();
    EXPECT_GE(box["top"].get<double>(), 0) << box.dump();
    EXPECT_LE(box["right"].get<double>(), layout.width) << box.dump();
    EXPECT_LE(box["bottom"].get<double>(), layout.height) << box.dump();
  }
  EXPECT_FALSE(boxes[6]["cut"].get<bool>()) << "the status is cut: " << boxes[6].dump();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      EXPECT_FALSE(overlap(boxes[i], boxes[j]))
          << boxes[i].dump() << " overlaps " << boxes[j].dump();
    }
  }

  // From the window's opening size up, every column fits: the table scrolls
  // sideways only in a window narrower than that.
  if (layout.width >= 1000) {
    EXPECT_EQ(app.evaluate("const box = document.querySelector('.table-container'); "
                           "return String(box.scrollWidth > box.clientWidth)"),
              "false")
        << "the table scrolls sideways at " << size;
  }

  ASSERT_EQ(app.evaluate("updateStatus(t('ready'), 'ready'); return 'set'"), "set");
  const fs::path picture =
      fs::path(TIDEWATCH_E2E_OUTPUT_DIR) / ("e2e-layout-" + size + "-" + layout.language + ".png");
  save_snapshot(app.web_view(), picture);
  EXPECT_GT(fs::file_size(picture), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PageLayout,
                         ::testing::Values(Layout{800, 600, "en"}, Layout{800, 600, "zh"},
                                           Layout{1000, 700, "zh"}, Layout{1600, 1000, "en"},
                                           Layout{1600, 1000, "zh"}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height) + "_" + info.param.language;
                         });

}  // namespace
}  // namespace tidewatch
