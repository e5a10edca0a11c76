/*
 * Builds a results table whose columns grow as new kinds of measured items arrive, and renders it
 * for the panel and for CSV. `add_result_row` filters the items through `column_kept` and keeps
 * the rule the CSV writer relies on: each row has exactly one cell per column. The panel text
 * rounds for reading while the CSV text keeps full precision, and both spell NaN and the
 * infinities the same way.
 */
#include "app/core/results_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace app {
namespace {

using ij::ops::ResultColumn;

// Dialog order, which differs from storage order: stack position and threshold limit are stored
// last but shown before the modal value. The member pointers let one loop read or switch the
// flags. The array size must match the rows, as a missing one would leave a null pointer at the
// end.
constexpr std::array<MeasurementChoice, 19> choice_rows = {{
    {"Area", &MeasurementSettings::area},
    {"Mean gray value", &MeasurementSettings::mean},
    {"Standard deviation", &MeasurementSettings::std_dev},
    {"Min & max gray value", &MeasurementSettings::min_max},
    {"Median", &MeasurementSettings::median},
    {"Centroid", &MeasurementSettings::centroid},
    {"Integrated density", &MeasurementSettings::integrated_density},
    {"Bounding rectangle", &MeasurementSettings::bounding_rect},
    {"Perimeter", &MeasurementSettings::perimeter},
    {"Shape: circularity, AR, roundness, solidity", &MeasurementSettings::shape},
    {"Stack position", &MeasurementSettings::stack_position},
    {"Limit to threshold", &MeasurementSettings::limit_to_threshold},
    {"Modal gray value", &MeasurementSettings::modal},
    {"Center of mass", &MeasurementSettings::center_of_mass},
    {"Skewness", &MeasurementSettings::skewness},
    {"Kurtosis", &MeasurementSettings::kurtosis},
    {"Fit ellipse", &MeasurementSettings::fit_ellipse},
    {"Feret diameters", &MeasurementSettings::feret},
    {"Area fraction", &MeasurementSettings::area_fraction},
}};

// The quoted form of a label that holds a separator, a quote or a line feed.
std::string csv_label(std::string_view text) {
  if (text.find_first_of(",\"\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char ch : text) {
    // A quote is doubled inside the quoted form, so `5" disc, left` becomes `"5"" disc, left"`.
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return quoted + '"';
}

// Call this only with a value that is not finite, since a finite one would come out as an
// infinity. NaN is tested first because it fails `value > 0` and would read "-inf".
std::string special_value_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

const std::array<MeasurementChoice, 19>& measurement_choices() { return choice_rows; }

bool column_kept(ResultColumn column, const MeasurementSettings& s) noexcept {
  // There is no `default`, so a compiler can warn when a new column lacks a case. Several columns
  // may share one flag, as Min and Max do. `limit_to_threshold` has no column and is not consulted
  // here.
  switch (column) {
    case ResultColumn::Area:
      return s.area;
    case ResultColumn::Mean:
      return s.mean;
    case ResultColumn::StdDev:
      return s.std_dev;
    case ResultColumn::Min:
    case ResultColumn::Max:
      return s.min_max;
    case ResultColumn::Median:
      return s.median;
    case ResultColumn::X:
    case ResultColumn::Y:
      return s.centroid;
    case ResultColumn::IntDen:
    case ResultColumn::RawIntDen:
      return s.integrated_density;
    case ResultColumn::BX:
    case ResultColumn::BY:
    case ResultColumn::Width:
    case ResultColumn::Height:
      return s.bounding_rect;
    case ResultColumn::Perim:
      return s.perimeter;
    case ResultColumn::Circ:
    case ResultColumn::AR:
    case ResultColumn::Round:
    case ResultColumn::Solidity:
      return s.shape;
    case ResultColumn::Mode:
      return s.modal;
    case ResultColumn::XM:
    case ResultColumn::YM:
      return s.center_of_mass;
    case ResultColumn::Skew:
      return s.skewness;
    case ResultColumn::Kurt:
      return s.kurtosis;
    case ResultColumn::Major:
    case ResultColumn::Minor:
    case ResultColumn::Angle:
      return s.fit_ellipse;
    case ResultColumn::Feret:
    case ResultColumn::FeretX:
    case ResultColumn::FeretY:
    case ResultColumn::FeretAngle:
    case ResultColumn::MinFeret:
      return s.feret;
    case ResultColumn::AreaFraction:
      return s.area_fraction;
    case ResultColumn::Ch:
    case ResultColumn::Slice:
    case ResultColumn::Frame:
      return s.stack_position;
    case ResultColumn::Length:
    case ResultColumn::Value:
    case ResultColumn::Roi:
    case ResultColumn::Point:
      return true;
  }
  // Reached only by a value outside the cases above, which is kept rather than lost.
  return true;
}

void add_result_row(std::vector<ResultColumn>& columns, std::vector<ResultsRow>& rows, std::string label,
                    const ij::ops::Measurement& items, const MeasurementSettings& settings) {
  // Rows of lines and points carry no Area and keep every item whatever the flags say, but for the
  // intensity statistics an area row shares with them: a line must not bring a StdDev column that the
  // rectangles measured beside it, under the same settings, leave blank.
  const bool filtered = std::any_of(items.begin(), items.end(),
                                    [](const auto& item) { return item.first == ResultColumn::Area; });
  const auto shared_statistic = [](ResultColumn column) {
    return column == ResultColumn::Mean || column == ResultColumn::StdDev || column == ResultColumn::Min ||
           column == ResultColumn::Max;
  };
  // Starts with an empty cell for each existing column, so items this row lacks stay blank.
  ResultsRow row{std::move(label), std::vector<std::optional<double>>(columns.size())};
  for (const auto& [column, value] : items) {
    // With the mean flag off, a line holding Length and Mean keeps Length and loses Mean.
    if ((filtered || shared_statistic(column)) && !column_kept(column, settings)) continue;
    auto at = std::find(columns.begin(), columns.end(), column);
    if (at == columns.end()) {
      columns.push_back(column);
      // `row` is not in `rows` yet, so it needs its own new cell below. If the table has Area and
      // Mean, a Length item becomes index 2 and each earlier row gets an empty third cell.
      for (ResultsRow& earlier : rows) earlier.cells.emplace_back();
      row.cells.emplace_back();
      // Found again because `push_back` may have moved the storage and made `at` invalid.
      at = columns.end() - 1;
    }
    row.cells[std::size_t(at - columns.begin())] = value;
  }
  // The row is added even when its items were all filtered out, so its label and number still
  // appear.
  rows.push_back(std::move(row));
}

std::string results_cell_text(std::optional<double> value) {
  if (!value) return {};
  const double v = *value;
  if (!std::isfinite(v)) return special_value_text(v);
  // 12.0 gives "12", 0.5 gives "0.500", and 1e15 falls outside the bound and gives
  // "1000000000000000.000".
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{:.3f}", v);
}

std::string csv_number(double value) {
  if (!std::isfinite(value)) return special_value_text(value);
  // The fixed form of the shortest round trip: at most 309 integer digits or 1074 fraction digits.
  char digits[1100];
  // `to_chars` ignores the locale, so the decimal sign stays a point and cannot clash with the
  // comma between fields. It writes no terminating zero, hence the returned end pointer gives the
  // length.
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed).ptr;
  return std::string(digits, end);
}

std::string results_csv_text(const std::vector<ResultColumn>& columns, const std::vector<ResultsRow>& rows) {
  std::string csv = " ,Label";
  for (const ResultColumn column : columns) {
    csv += ',';
    csv += ij::ops::column_header(column);
  }
  csv += '\n';
  std::size_t number = 0;
  for (const ResultsRow& row : rows) {
    csv += std::to_string(++number);
    csv += ',';
    csv += csv_label(row.label);
    for (const std::optional<double>& cell : row.cells) {
      csv += ',';
      // An absent cell still has its comma, which keeps later fields under their headers: label
      // "a" with cells 12 and absent gives "1,a,12,".
      if (cell) csv += csv_number(*cell);
    }
    csv += '\n';
  }
  return csv;
}

}  // namespace app
