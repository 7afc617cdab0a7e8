#include "update/tls_environment.hpp"

// Placeholder until the update client lands.
namespace veltrin::update {
void prepare_tls_environment() {}
}  // namespace veltrin::update
