// The main() of every end-to-end test program: a private Xvfb and private
// XDG directories for the whole process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "xvfb.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private data home: local storage written here by one run is what the
  // next run reads, and nothing of the user's is touched. GLib reads these
  // variables once per process, so a test that needs a data home nobody has
  // used lives in a test program of its own.
  char home_template[] = "/tmp/tidewatch-e2e-XXXXXX";
  const char* home = mkdtemp(home_template);
  if (home == nullptr) return 2;
  const std::filesystem::path root = home;
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  int status = 0;
  {
    const tidewatch::testing::Xvfb xvfb;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    status = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  // GTK still holds the stopped server's connection; skip exit handlers that might use it.
  std::fflush(nullptr);
  _exit(status);
}
