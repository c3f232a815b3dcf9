/*
 * Registers one empty test, which passes once the program links.
 */
#include <gtest/gtest.h>
TEST(Runner, Placeholder) {}
