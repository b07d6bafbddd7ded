// SPDX-License-Identifier: Apache-2.0
// Process-wide state that is never destroyed. exit() runs static destructors while other
// threads (a JVM's, say) may still be inside the library; state kept here outlives them all.
#pragma once

#include <new>
#include <utility>

namespace halcyon {

template <typename T>
class NeverDestroyed {
public:
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    // Trivial: the object's own destructor is never run.
    ~NeverDestroyed() = default;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace halcyon
