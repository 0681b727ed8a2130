#include "citius/client.hpp"

namespace app_lib::citius {
std::expected<CitiusClient, CitiusError> new_citius_client() { return CitiusClient{}; }
}  // namespace app_lib::citius
