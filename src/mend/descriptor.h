// A handle the mend holds: closed, unchecked, if it is dropped before a checked close.
#pragma once

#include <utility>

#include "os/host.h"

namespace charweld {

class Descriptor {
public:
    explicit Descriptor(os::Files& files, os::Handle handle = os::no_handle) : files_(&files), handle_(handle)
    {
    }
    Descriptor(Descriptor&& other) noexcept
        : files_(other.files_), handle_(std::exchange(other.handle_, os::no_handle))
    {
    }
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() { reset(); }

    [[nodiscard]] os::Handle get() const { return handle_; }
    [[nodiscard]] bool is_open() const { return handle_ != os::no_handle; }
    os::Handle release() { return std::exchange(handle_, os::no_handle); }
    // Dropped only on a way out that already has its failure to report, or where nothing was
    // written through it.
    void reset(os::Handle handle = os::no_handle)
    {
        if (handle_ != os::no_handle)
            static_cast<void>(files_->close(handle_));
        handle_ = handle;
    }

private:
    os::Files* files_;
    os::Handle handle_;
};

}  // namespace charweld
