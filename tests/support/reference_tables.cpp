/*
 * Reads a markdown document from docs/ in the checkout and pulls out the body rows of the first
 * table under a given heading, splitting each row into trimmed cells. TableAfter finds the heading
 * and moves on to the first line starting with '|'. It drops that header line and any rule rows,
 * and stops at the first line that is not a table row. CodeSpans and FirstColumn then take the
 * backtick-quoted text out of the cells, so tests can compare the names a table lists with what
 * the programs do.
 */
#include "tests/support/reference_tables.h"

#include <fstream>
#include <sstream>

#include "tests/support/checkout_files.h"

namespace corvane::testing {

namespace {

// Strips only spaces, not tabs, and an all-space string comes back empty.
std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of a "| a | b |" line; a `|` inside backticks stays in its cell.
TableRow Cells(const std::string& line) {
  TableRow cells;
  std::string cell;
  bool inCode = false;
  // Starts at 1 to skip the leading '|'. Text after the last '|' is never pushed, so "| a | b |"
  // gives {"a", "b"}.
  for (std::size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '`') inCode = !inCode;
    if (c == '|' && !inCode) {
      cells.push_back(Trimmed(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  return cells;
}

bool IsRuleRow(const TableRow& cells) {
  for (const std::string& cell : cells) {
    // A cell made only of '-' and ':' counts as a rule cell, and so does an empty one, so
    // "|---|:-:|" is skipped.
    if (cell.find_first_not_of("-:") != std::string::npos) return false;
  }
  return !cells.empty();
}

}  // namespace

std::string ReferenceDocument(const std::string& name) {
  std::ifstream file(CheckoutFile("docs/" + name));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<TableRow> TableAfter(const std::string& document, const std::string& heading) {
  std::istringstream lines(document);
  std::string line;
  bool found = false;
  while (!found && std::getline(lines, line)) {
    const std::size_t text = line.find_first_not_of('#');
    // A line counts as a heading only when it starts with at least one '#' and has text after
    // them, so "## Keys" matches the heading "Keys".
    found = text > 0 && text != std::string::npos && Trimmed(line.substr(text)) == heading;
  }
  // Up to the table, which must come before the next heading.
  while (found && std::getline(lines, line) && !line.starts_with("|")) {
    if (line.starts_with("#")) return {};
  }
  std::vector<TableRow> rows;
  if (!found || !line.starts_with("|")) return rows;
  while (std::getline(lines, line) && line.starts_with("|")) {  // the first line named the columns
    TableRow cells = Cells(line);
    if (!IsRuleRow(cells)) rows.push_back(std::move(cells));
  }
  return rows;
}

std::vector<std::string> CodeSpans(const std::string& cell) {
  std::vector<std::string> spans;
  std::size_t open = cell.find('`');
  while (open != std::string::npos) {
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    spans.push_back(cell.substr(open + 1, close - open - 1));
    open = cell.find('`', close + 1);
  }
  return spans;
}

std::vector<std::string> FirstColumn(const std::vector<TableRow>& rows) {
  std::vector<std::string> names;
  for (const TableRow& row : rows) {
    const std::vector<std::string> spans = row.empty() ? std::vector<std::string>{} : CodeSpans(row[0]);
    // A row with no code span falls back to its whole first cell, and an empty row gives an empty
    // name, so the names stay aligned with the rows.
    names.push_back(spans.empty() ? (row.empty() ? "" : row[0]) : spans[0]);
  }
  return names;
}

}  // namespace corvane::testing
