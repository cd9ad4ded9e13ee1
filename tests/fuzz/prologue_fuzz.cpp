// Fuzzes the whole mend of an in-memory source against a plain reference of the pieces. The
// first byte chooses how many bytes a read may deliver and whether the kernel copy is there.
#include <cstddef>
#include <cstdint>
#include <string>

#include "front/run.h"
#include "memory_host.h"
#include "os/posix/posix_host.h"

namespace {

std::string reference(const std::string& source)
{
    auto part = [&](std::size_t from, std::size_t length) {
        return from >= source.size() ? std::string() : source.substr(from, length);
    };
    return part(0, 80) + std::string("ational\r\n\x1a", 10) + part(80, 38) + part(220, std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    charweld::fuzz::MemoryHost memory;
    charweld::os::posix::PosixHost host(
        memory, charweld::os::posix::no_terminals(), charweld::os::posix::Terminal::AtEnd::restore);
    memory.chunk = 1 + (data[0] & 0x7F) * 3;
    memory.kernel_copy = (data[0] & 0x80) != 0;
    std::string source(reinterpret_cast<const char*>(data) + 1, size - 1);
    memory.files["/mem/s"] = source;
    const char* argv[] = {"charweld", "s", "d", nullptr};
    if (charweld::run(3, argv, host) != 255)
        __builtin_trap();
    if (memory.files["/mem/d"] != reference(source) || memory.files["/mem/s"] != source)
        __builtin_trap();
    if (memory.output != "CHARWELD     Rev 1.1\r\nMending Font file  S  ==>  D\r\n")
        __builtin_trap();
    return 0;
}
