// The registry of shared states, keyed by type: at most one value per type, registered before
// the application is built and alive for the whole process.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>

namespace sarvo::app {

class StateRegistry {
 public:
  // Fails (returns false) when a value of the same type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(value));
    return inserted;
  }

  template <class T>
  T* find() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace sarvo::app
