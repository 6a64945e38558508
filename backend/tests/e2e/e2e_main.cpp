// The main() of every end-to-end test program: a private Xvfb and private
// XDG directories for the whole process.

#include <gtest/gtest.h>

#include "xvfb.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = 2;
  {
    const tidewatch::testing::PrivateSession session("tidewatch-e2e");
    if (session.ready()) status = RUN_ALL_TESTS();
  }
  tidewatch::testing::end_process(status);
}
