/*
 * Turns every failure into a thrown std::runtime_error carrying its message.
 */
#include "export/audiogram/failure.h"

#include <stdexcept>

namespace audiogram {

void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace audiogram
