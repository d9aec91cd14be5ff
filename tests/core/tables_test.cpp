/*
 * Checks the lookup tables for units, manufacturers, months and transfer functions by sample
 * entries and by the number of named codes.
 */
#include "core/tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace hart {
namespace {

TEST(TablesTest, Lookups) {
  struct Case {
    // Holding a string makes the comparison go by content and not by pointer.
    std::string got;
    const char* expected;
  };
  // The texts match the tables letter for letter, so InH20(60) has a digit zero where InH2O has a
  // letter. Month 13 shows that a number past the end gives Undefined.
  const Case cases[] = {
      {UnitLabel(0), "Undefined"},
      {UnitLabel(66), "Undefined"},
      {UnitLabel(255), "Undefined"},
      {UnitLabel(57), "%"},
      {UnitLabel(240), "InH20(60)"},
      {UnitLabel(1), "InH2O"},
      {UnitLabel(12), "kPA"},
      {UnitLabel(58), "v"},
      {UnitLabel(87), "Lton/hr"},
      {UnitLabel(54), "centistokes"},
      {ManufacturerName(0), "Undefined"},
      {ManufacturerName(99), "Undefined"},
      {ManufacturerName(100), "Oval"},
      {ManufacturerName(38), "Rosemount"},
      {ManufacturerName(255), "Undefined"},
      {ManufacturerName(12), "CombustionEng(Taylor)"},
      {ManufacturerName(73), "ElconInsttrum"},
      {MonthName(12), "December"},
      {MonthName(0), "Undefined"},
      {MonthName(13), "Undefined"},
      {TransferFunctionNames[0], "LINEAR"},
      {TransferFunctionNames[1], "SQR ROOT"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(TablesTest, NamedCodeCounts) {
  int units = 0, makers = 0;
  for (int code = 0; code < 256; ++code) {
    // Adds 1 for each named code. Naming a new code or removing one changes the totals below.
    units += std::strcmp(UnitTable[code], "Undefined") != 0;
    makers += std::strcmp(ManufacturerTable[code], "Undefined") != 0;
  }
  EXPECT_EQ(units, 129);
  EXPECT_EQ(makers, 75);
}

}  // namespace
}  // namespace hart
