#include <gtest/gtest.h>

#include "simmachine.h"

TEST(SimMachine, Builds) { EXPECT_TRUE(qavsim::resetMachine()); }
