#pragma once
// The results table of the session: its columns in the order they first appeared, its rows (a label and
// one optional value per column), the Set Measurements flags and the rule by which they decide which
// measured items a row keeps, and the two texts made from it: the cells the results panel shows and the
// CSV file. Plain data; the state lock guards the table and the flags inside `AppState`.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ij-ops/stats.hpp"

namespace app {

/// The nineteen Set Measurements flags, in storage order.
struct MeasurementSettings {
  bool area = true;
  bool mean = true;
  bool std_dev = false;
  bool min_max = true;
  bool median = false;
  bool centroid = false;
  bool integrated_density = false;
  bool bounding_rect = false;
  bool perimeter = false;
  bool shape = false;
  bool modal = false;
  bool center_of_mass = false;
  bool skewness = false;
  bool kurtosis = false;
  bool fit_ellipse = false;
  bool feret = false;
  bool area_fraction = false;
  bool stack_position = true;
  bool limit_to_threshold = false;
  friend bool operator==(const MeasurementSettings&, const MeasurementSettings&) = default;
};

/// One row of the results table: its label and one cell per table column, in column order (an absent
/// cell is empty, which is not NaN).
struct ResultsRow {
  std::string label;
  std::vector<std::optional<double>> cells;
  friend bool operator==(const ResultsRow&, const ResultsRow&) = default;
};

/// A row of the Set Measurements dialog: its label and the settings field it switches.
struct MeasurementChoice {
  std::string_view label;
  bool MeasurementSettings::*field;
};

/// The nineteen rows of the Set Measurements dialog in dialog order (row 10 is the stack position, 11 the
/// threshold limit, 12 to 18 modal to area fraction).
[[nodiscard]] const std::array<MeasurementChoice, 19>& measurement_choices();

/// Whether `settings` keep a column in a row that has an Area item (Length, Value, ROI and Point always).
[[nodiscard]] bool column_kept(ij::ops::ResultColumn column, const MeasurementSettings& settings) noexcept;

/// Appends one row: with an Area item only the items whose flag is on are kept, without one every item
/// but Mean, StdDev, Min and Max, which follow their flags as in an area row;
/// a column not yet in the table is appended to it and every earlier row gets an empty cell for it; a
/// later item of the same column overwrites an earlier one.
void add_result_row(std::vector<ij::ops::ResultColumn>& columns, std::vector<ResultsRow>& rows,
                    std::string label, const ij::ops::Measurement& items,
                    const MeasurementSettings& settings);

/// The text of a cell in the results panel: empty when absent, "NaN", "inf", "-inf", a whole number of
/// magnitude below 10^15 without decimals, anything else with exactly three decimals.
[[nodiscard]] std::string results_cell_text(std::optional<double> value);

/// A value in the CSV file: the shortest decimal text that reads back as the same double, without an
/// exponent (12, 0.5), or "NaN", "inf", "-inf".
[[nodiscard]] std::string csv_number(double value);

/// The CSV text of the table: the header " ,Label" and one comma and name per column, then per row its
/// number from 1, its label (quoted with doubled quotes when it holds a comma, a quote or a line feed)
/// and one field per cell; every line ends with a line feed.
[[nodiscard]] std::string results_csv_text(const std::vector<ij::ops::ResultColumn>& columns,
                                           const std::vector<ResultsRow>& rows);

}  // namespace app
