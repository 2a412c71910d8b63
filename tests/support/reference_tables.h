// The tables of the reference documents in docs/, so tests can hold the
// documents to what the programs do.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

using TableRow = std::vector<std::string>;

// The text of docs/<name> in the checkout.
std::string ReferenceDocument(const std::string& name);

// The body rows of the first table after the heading whose text (without
// its leading #s) is `heading`; empty when there is no such heading or table.
std::vector<TableRow> TableAfter(const std::string& document, const std::string& heading);

// Every text in backticks within a cell, in order.
std::vector<std::string> CodeSpans(const std::string& cell);

// The first code span of each row's first cell: the keys, codes or lines a
// table lists.
std::vector<std::string> FirstColumn(const std::vector<TableRow>& rows);

}  // namespace corvane::testing
