// The objects of one kind the radio has handed out, held weakly: the radio never keeps an object
// alive that the program has let go. Guarded by the radio's lock.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace sim {

template <typename T>
class WeakRegistry {
public:
    void Add(const std::shared_ptr<T>& object) { objects_.push_back(object); }

    // The live objects, pruning the dead ones. The references must outlive the radio's lock (see
    // `keep` in the callers), so that no object is destroyed under it.
    std::vector<std::shared_ptr<T>> Live() {
        std::vector<std::shared_ptr<T>> live;
        live.reserve(objects_.size());
        std::erase_if(objects_, [&](const std::weak_ptr<T>& weak) {
            auto object = weak.lock();
            if (!object) {
                return true;
            }
            live.push_back(std::move(object));
            return false;
        });
        return live;
    }

private:
    std::vector<std::weak_ptr<T>> objects_;
};

}  // namespace sim
