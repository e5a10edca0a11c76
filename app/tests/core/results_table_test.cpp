/*
 * Checks how measurement rows are merged into one results table and how that table becomes text.
 * Each call of add_result_row may widen the shared column list as well as the rows already stored,
 * so the order of calls decides the order of the columns. The text tests go from one cell and one
 * CSV number to the whole CSV. The last test covers the list that ties each dialog row to a field
 * of the settings.
 */
#include "app/core/results_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/app_state.hpp"

namespace app {
namespace {

using ij::ops::ResultColumn;
// NaN is not equal to itself, so the tests compare only the text made from it, never the value.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

TEST(ResultsTable, ColumnsGrowAsRowsBringThemAndTheFlagsFilterAreaRows) {
  std::vector<ResultColumn> columns;
  std::vector<ResultsRow> rows;
  MeasurementSettings area_and_mean;
  area_and_mean.min_max = false;
  area_and_mean.stack_position = false;
  add_result_row(
      columns, rows, "r1",
      {{ResultColumn::Area, 4}, {ResultColumn::Mean, 2.5}, {ResultColumn::Min, 1}, {ResultColumn::Roi, 3}},
      area_and_mean);
  EXPECT_EQ(columns, (std::vector<ResultColumn>{ResultColumn::Area, ResultColumn::Mean, ResultColumn::Roi}))
      << "Min dropped by its flag; ROI always kept";

  MeasurementSettings with_min_max = area_and_mean;
  with_min_max.min_max = true;
  // Min and Max are new here and go after Roi, in order of first appearance. The row has no Mean
  // and no Roi, so those cells stay empty.
  add_result_row(columns, rows, "r2",
                 {{ResultColumn::Area, 5}, {ResultColumn::Min, 0}, {ResultColumn::Max, 9}}, with_min_max);
  // A line's row has no Area: every item stays, whatever the flags, and a repeated column overwrites.
  add_result_row(
      columns, rows, "line",
      {{ResultColumn::Length, 2}, {ResultColumn::Angle, 0}, {ResultColumn::Mean, 1}, {ResultColumn::Mean, 7}},
      MeasurementSettings{});
  EXPECT_EQ(columns, (std::vector<ResultColumn>{ResultColumn::Area, ResultColumn::Mean, ResultColumn::Roi,
                                                ResultColumn::Min, ResultColumn::Max, ResultColumn::Length,
                                                ResultColumn::Angle}));
  using cells = std::vector<std::optional<double>>;
  const auto none = std::nullopt;
  // This row was added with three values and now has seven cells: later calls pad older rows with
  // empty cells, so every row stays as long as the column list.
  EXPECT_EQ(rows[0], (ResultsRow{"r1", cells{4, 2.5, 3, none, none, none, none}}));
  EXPECT_EQ(rows[1], (ResultsRow{"r2", cells{5, none, none, 0, 9, none, none}}));
  // The second Mean, 7, replaced the 1 in the same cell. Angle 0 is a measured value and stays
  // distinct from an empty cell.
  EXPECT_EQ(rows[2], (ResultsRow{"line", cells{none, 7, none, none, none, 2, 0}}));
}

// A line's intensity statistics follow the flags as a rectangle's do: under the default settings neither
// brings StdDev, so a rectangle measured after a line shows no blank StdDev cell, as if its value (0 over
// a uniform area) could not be measured. With StdDev on both show it. Length and Angle always stay.
TEST(ResultsTable, LinesAndAreasShareTheStatisticsTheFlagsKeep) {
  // Builds a fresh table on each call, so the same two measurements can be compared under
  // different settings without columns left over from the run before.
  const auto measure = [](const MeasurementSettings& settings) {
    std::vector<ResultColumn> columns;
    std::vector<ResultsRow> rows;
    add_result_row(columns, rows, "line",
                   {{ResultColumn::Length, 42.754},
                    {ResultColumn::Angle, -29.7},
                    {ResultColumn::Mean, 50},
                    {ResultColumn::StdDev, 0},
                    {ResultColumn::Min, 50},
                    {ResultColumn::Max, 50}},
                   settings);
    add_result_row(columns, rows, "rect",
                   {{ResultColumn::Area, 501.76},
                    {ResultColumn::Mean, 50},
                    {ResultColumn::StdDev, 0},
                    {ResultColumn::Min, 50},
                    {ResultColumn::Max, 50}},
                   settings);
    return std::pair{columns, rows};
  };
  using cells = std::vector<std::optional<double>>;
  const auto none = std::nullopt;
  MeasurementSettings defaults;
  // The checks below mean something only while StdDev is off by default, so the test stops here if
  // that changes.
  ASSERT_FALSE(defaults.std_dev);
  const auto [columns, rows] = measure(defaults);
  EXPECT_EQ(columns, (std::vector<ResultColumn>{ResultColumn::Length, ResultColumn::Angle, ResultColumn::Mean,
                                                ResultColumn::Min, ResultColumn::Max, ResultColumn::Area}));
  // Area comes last because the line was added first and brought the other columns. The rectangle
  // has no Length or Angle, hence two empty cells in front.
  EXPECT_EQ(rows[1], (ResultsRow{"rect", cells{none, none, 50, 50, 50, 501.76}}));
  MeasurementSettings with_std_dev;
  with_std_dev.std_dev = true;
  const auto [all_columns, all_rows] = measure(with_std_dev);
  EXPECT_EQ(all_rows[1], (ResultsRow{"rect", cells{none, none, 50, 0, 50, 50, 501.76}}));
  // The line brought Length, Angle, Mean and StdDev in that order, so index 3 is StdDev.
  EXPECT_EQ(results_cell_text(all_rows[1].cells[3]), "0");
}

TEST(ResultsTable, CellAndCsvTexts) {
  struct Case {
    std::optional<double> value;
    const char* cell;
    const char* csv;
  };
  // A cell shows whole numbers without decimals and others with three, but 1e15 already gets the
  // decimal form. The CSV text keeps full precision and writes no exponent: 1e-7 is 0.000 in a
  // cell and 0.0000001 in the CSV.
  const Case cases[] = {
      {std::nullopt, "", ""},
      {3.0, "3", "3"},
      {-3.0, "-3", "-3"},
      {2.5, "2.500", "2.5"},
      {12.3456, "12.346", "12.3456"},
      {0.1, "0.100", "0.1"},
      {1e15, "1000000000000000.000", "1000000000000000"},
      {1e16, "10000000000000000.000", "10000000000000000"},
      {1e-7, "0.000", "0.0000001"},
      {nan_value, "NaN", "NaN"},
      {inf_value, "inf", "inf"},
      {-inf_value, "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(results_cell_text(c.value), c.cell) << c.csv;
    // csv_number takes a plain double, so the empty value is skipped here; the CSV test checks its
    // empty field.
    if (c.value) {
      EXPECT_EQ(csv_number(*c.value), c.csv) << c.cell;
    }
  }
  // The shortest text reads back as the same double.
  for (const double v : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308}) {
    // 5e-324 and 1.7976931348623157e308 are the smallest and largest positive finite doubles, so
    // both ends of the range are covered.
    const std::string text = csv_number(v);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(ResultsTable, CsvQuotesOnlyLabelsThatNeedIt) {
  const std::vector<ResultColumn> columns = {ResultColumn::Area, ResultColumn::Perim};
  EXPECT_EQ(results_csv_text(columns, {}), " ,Label,Area,Perim.\n");
  EXPECT_EQ(results_csv_text({}, {}), " ,Label\n") << "the empty table keeps its header";
  const std::vector<ResultsRow> rows = {
      {"a,\"b\"", {1, std::nullopt}}, {"plain", {0.5, 2}}, {"two\nlines", {std::nullopt, nan_value}}};
  // Row numbers start at 1 and are not stored in the rows. A quote inside a label is doubled and a
  // line break stays as it is between quotes. An empty value leaves nothing between the commas,
  // while NaN is written out.
  EXPECT_EQ(results_csv_text(columns, rows),
            " ,Label,Area,Perim.\n1,\"a,\"\"b\"\"\",1,\n2,plain,0.5,2\n3,\"two\nlines\",,NaN\n");
}

TEST(ResultsTable, TheDialogRowsSwitchTheirFields) {
  // Rows are checked by position, so a choice inserted before one of these moves the index and
  // fails the test.
  const auto& choices = measurement_choices();
  EXPECT_EQ(choices[0].label, "Area");
  EXPECT_EQ(choices[9].label, "Shape: circularity, AR, roundness, solidity");
  EXPECT_EQ(choices[10].field, &MeasurementSettings::stack_position);
  EXPECT_EQ(choices[11].field, &MeasurementSettings::limit_to_threshold);
  EXPECT_EQ(choices[18].field, &MeasurementSettings::area_fraction);
  // Each row switches a field of its own.
  for (std::size_t i = 0; i < choices.size(); ++i)
    for (std::size_t j = i + 1; j < choices.size(); ++j)
      EXPECT_NE(choices[i].field, choices[j].field) << i << j;
}

}  // namespace
}  // namespace app
