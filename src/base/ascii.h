// Letters as names are compared and shown: only the 26 ASCII letters have a capital.
#pragma once

namespace charweld {

// The byte with a lower-case ASCII letter raised to its capital; every other byte as it is.
constexpr char to_upper(char byte)
{
    return (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 32) : byte;
}

}  // namespace charweld
