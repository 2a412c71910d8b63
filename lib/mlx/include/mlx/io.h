/*
 * Loads and saves named arrays in the safetensors format, either from a path or through the Reader
 * and Writer interfaces in io/load.h.
 */
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "mlx/array.h"
#include "mlx/io/load.h"
#include "mlx/stream.h"

namespace mlx::core {

using SafetensorsLoad = std::pair<std::unordered_map<std::string, array>, std::unordered_map<std::string, std::string>>;

// Returns the arrays by name in first and the string metadata in second.
SafetensorsLoad load_safetensors(std::shared_ptr<io::Reader> in_stream, StreamOrDevice s = {});
SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice s = {});

// metadata defaults to an empty map, so a file can be written with arrays alone.
void save_safetensors(std::shared_ptr<io::Writer> in_stream, std::unordered_map<std::string, array>,
                      std::unordered_map<std::string, std::string> metadata = {});
void save_safetensors(std::string file, std::unordered_map<std::string, array>,
                      std::unordered_map<std::string, std::string> metadata = {});

}  // namespace mlx::core
