// The fuzz targets link no key store or platform layer: the one store call the linked files
// name (making the data folder before a write) is never taken by a target, and stops if it is.
#include <cstdlib>

#include "receiver/store/receiver_store.hpp"

namespace pellacrest::receiver {

std::expected<void, RxCode> receiver_data_dir_prepare(const std::filesystem::path&) { std::abort(); }

}  // namespace pellacrest::receiver
