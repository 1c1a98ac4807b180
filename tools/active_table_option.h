// --active-table FILE [--scale K] [--node-scale KN] for report, fit and
// calibrate: marks measured while a backward table was active in the
// controller, composed back to the readings without compensation.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "active_table.h"

namespace motorcal::tool {

struct ActiveTableSettings {
  std::string path;        // empty: no table was active
  std::string scale;       // K the table was written with (empty: not given)
  std::string node_scale;  // KN (empty: 1)
};

/// Adds the three options, checked while parsing.
void add_active_table_options(CLI::App& command, ActiveTableSettings& settings);

/// Usage errors the parser cannot see (a scale without a table); throws
/// CLI::ValidationError.
void check_active_table_options(const ActiveTableSettings& settings);

/// Reads the table settings.path names (a pipe or "-" too); nothing without
/// a path. False, with "motorcal: FILE: <reason>", when it cannot be read
/// or is no table with both axes.
bool load_active_table(const ActiveTableSettings& settings, std::optional<ActiveTable>& table);

/// Composes every run's marks with the table (see compose_marks).
void compose_runs(const ActiveTable& table, std::vector<std::vector<SPosition2D>>& runs,
                  const std::vector<SPosition2D>& design);

}  // namespace motorcal::tool
