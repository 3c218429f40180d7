#include <gtest/gtest.h>

#include "service/main.h"
#include "support/fbtest.h"

namespace koravel {
namespace {

TEST(LogSmoke, Builds) {
  test::TempDir dir("log");
  EXPECT_FALSE(dir.Path().empty());
}

}  // namespace
}  // namespace koravel
