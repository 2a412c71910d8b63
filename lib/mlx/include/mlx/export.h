/*
 * Traces a function on sample inputs, writes the trace to a file, and loads it back as a callable.
 * export_function records one trace, taking positional inputs, keyword inputs or both. exporter
 * instead returns a FunctionExporter, which can record several traces into the same file until
 * close is called. import_function returns an ImportedFunction that is called the same three ways.
 * Both handle types keep their state behind a shared_ptr to an opaque Impl, so copies of a handle
 * share one exporter or one imported function.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mlx/array.h"

namespace mlx::core {

using Args = std::vector<array>;
using Kwargs = std::map<std::string, array>;

struct FunctionExporter;

// The three overloads differ only in how fun receives its inputs. shapeless is passed on to the
// trace.
void export_function(const std::string& file, const std::function<std::vector<array>(const Args&)>& fun,
                     const Args& args, bool shapeless = false);
void export_function(const std::string& file, const std::function<std::vector<array>(const Kwargs&)>& fun,
                     const Kwargs& kwargs, bool shapeless = false);
void export_function(const std::string& file, const std::function<std::vector<array>(const Args&, const Kwargs&)>& fun,
                     const Args& args, const Kwargs& kwargs, bool shapeless = false);

// Writes several traces of one function into one file.
struct FunctionExporter {
  // A braced list such as {a, b} is wrapped in Args, so it reaches the positional overload.
  void operator()(const std::initializer_list<array>& args) { this->operator()(Args(args)); }
  void operator()(const Args& args);
  void operator()(const Kwargs& kwargs);
  void operator()(const Args& args, const Kwargs& kwargs);
  void close();

  struct Impl;
  // Impl is only declared here. Holding it by shared_ptr lets copies of the exporter write to the
  // same file state.
  std::shared_ptr<Impl> impl;
};

FunctionExporter exporter(const std::string& file, const std::function<std::vector<array>(const Args&)>& fun,
                          bool shapeless = false);
FunctionExporter exporter(const std::string& file, const std::function<std::vector<array>(const Kwargs&)>& fun,
                          bool shapeless = false);
FunctionExporter exporter(const std::string& path,
                          const std::function<std::vector<array>(const Args&, const Kwargs&)>& fun,
                          bool shapeless = false);

struct ImportedFunction {
  // As in FunctionExporter, a braced list is turned into Args and goes to the positional call.
  std::vector<array> operator()(const std::initializer_list<array>& args) const { return this->operator()(Args(args)); }
  std::vector<array> operator()(const Args& args) const;
  std::vector<array> operator()(const Kwargs& kwargs) const;
  std::vector<array> operator()(const Args& args, const Kwargs& kwargs) const;

  struct Impl;
  // Copies of an ImportedFunction share one Impl through this pointer.
  std::shared_ptr<Impl> impl;
};

ImportedFunction import_function(const std::string& file);

}  // namespace mlx::core
