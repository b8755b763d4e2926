#include <gtest/gtest.h>
#include "text.h"
TEST(Placeholder, Builds) { SUCCEED(); }
