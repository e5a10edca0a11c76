// The Process menu's codes: the table's order and labels, and the operation each code becomes.
#include "ij-ops/process_operations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ij::ops {
namespace {

TEST(ProcessOperations, TheTableRunsWithoutGapsAndAsksForValuesWhereTheMenuDoes) {
  const auto rows = process_operation_rows();
  ASSERT_EQ(rows.size(), 30u);
  // Names are collected in table order, so the expected text checks both which operations take a
  // value and their sequence.
  std::string asking;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Codes run from 0 to 29, each equal to its row's index.
    EXPECT_EQ(rows[i].code, i) << rows[i].name;
    if (rows[i].asks_value) asking += std::string(rows[i].name) + " ";
  }
  EXPECT_EQ(
      asking,
      "GaussianBlur Median Mean Minimum Maximum Variance Add Subtract Multiply Divide Gamma Set Min Max And "
      "Or Xor ");
  EXPECT_EQ(rows[18].name, "SquareRoot");
  EXPECT_EQ(rows[18].label, "Square Root");
  EXPECT_EQ(rows[24].label, "AND");
}

TEST(ProcessOperations, EachCodeBecomesItsOperation) {
  struct Case {
    std::uint8_t code;
    double value;
    const char* text;
    const char* label;
  };
  // Operations are compared by their text, which covers the kind and its parameters in one go.
  // Code 13 carries a single value, the gamma, and leaves lo and hi at 0. Code 29 is a median
  // filter whose radius is 1 although the value passed is 0.
  for (const Case& c : {
           Case{0, 0, "Filter(Smooth)", "Smooth"},
           Case{3, 2, "Filter(Gaussian { sigma: 2.0 })", "Gaussian Blur"},
           Case{6, 1.5, "Filter(Min { radius: 1.5 })", "Minimum"},
           Case{12, 4, "Math(Divide(4.0))", "Divide"},
           Case{13, 0.5, "Math(Gamma { value: 0.5, lo: 0.0, hi: 0.0 })", "Gamma"},
           Case{16, 0, "Math(Invert { lo: 0.0, hi: 0.0 })", "Invert"},
           Case{18, 0, "Math(Sqrt)", "Square Root"},
           Case{26, 255, "Math(Xor(255.0))", "XOR"},
           Case{29, 0, "Filter(Median { radius: 1.0 })", "Despeckle"},
           // Past the table: Smooth.
           Case{30, 7, "Filter(Smooth)", "Smooth"},
           Case{255, 0, "Filter(Smooth)", "Smooth"},
       }) {
    // The last argument is the seed; none of the texts in this table contains it.
    const auto [op, label] = process_operation_for_code(c.code, c.value, 1);
    EXPECT_EQ(op.text(), c.text) << int(c.code);
    EXPECT_EQ(label, c.label) << int(c.code);
  }
  // The noise operations carry the seed they were given.
  const auto [noise, noise_label] = process_operation_for_code(27, 0, 42);
  ASSERT_TRUE(std::holds_alternative<Operation::Noise>(noise.value));
  // The value passed is 0, yet the spread is 25, so it comes from the code and not from the
  // caller.
  EXPECT_EQ(std::get<Operation::Noise>(noise.value).sd, 25.0);
  EXPECT_EQ(std::get<Operation::Noise>(noise.value).seed, 42u);
  EXPECT_EQ(noise_label, "Add Noise");
  const auto [salt, salt_label] = process_operation_for_code(28, 0, 7);
  ASSERT_TRUE(std::holds_alternative<Operation::SaltPepper>(salt.value));
  // Here too the share is set by the code: 0.05, although 0 was passed.
  EXPECT_EQ(std::get<Operation::SaltPepper>(salt.value).fraction, 0.05);
  EXPECT_EQ(std::get<Operation::SaltPepper>(salt.value).seed, 7u);
  EXPECT_EQ(salt_label, "Salt and Pepper");
}

}  // namespace
}  // namespace ij::ops
