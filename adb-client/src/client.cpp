#include "adb_client/client.hpp"

namespace adb_client {

AdbClient::AdbClient() : server_(asio::ip::make_address_v4("127.0.0.1"), 5037) {}

AdbClient::AdbClient(tcp::endpoint server) : server_(std::move(server)) {}

}  // namespace adb_client
