#include "platform/AsioSocketArray.h"

namespace wctp {

namespace {
[[noreturn]] void missing() { throw Error(errc::InvalidCall, "not implemented yet"); }
}  // namespace

struct AsioSocketArray::Shared {};

AsioSocketArray::AsioSocketArray(asio::io_context&) : shared_(std::make_shared<Shared>()) {}
AsioSocketArray::~AsioSocketArray() = default;
void AsioSocketArray::Create(std::int16_t) { missing(); }
void AsioSocketArray::Destroy(std::int16_t) { missing(); }
std::int16_t AsioSocketArray::UBound() const { return 0; }
std::int32_t AsioSocketArray::LocalPort(std::int16_t) const { return 0; }
void AsioSocketArray::LocalPort(std::int16_t, std::int32_t) { missing(); }
void AsioSocketArray::Listen(std::int16_t) { missing(); }
void AsioSocketArray::Close(std::int16_t) { missing(); }
std::int16_t AsioSocketArray::State(std::int16_t) const { return 0; }
Text AsioSocketArray::RemoteHostIP(std::int16_t) const { return {}; }
void AsioSocketArray::Accept(std::int16_t, std::int32_t) { missing(); }
Text AsioSocketArray::GetData(std::int16_t) { missing(); }
void AsioSocketArray::SendData(std::int16_t, const Text&) { missing(); }

}  // namespace wctp
