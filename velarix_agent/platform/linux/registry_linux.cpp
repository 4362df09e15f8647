// This system has no registry: every key is missing.
#include "velarix_agent/platform/registry.hpp"

namespace velarix {

namespace {

class NoRegistry : public Registry {
 public:
  long open_key(RegistryHive, const std::u16string&, std::unique_ptr<RegistryKey>& key) override {
    key.reset();
    return registry_error::FILE_NOT_FOUND;
  }
};

}  // namespace

std::shared_ptr<Registry> make_system_registry() { return std::make_shared<NoRegistry>(); }

}  // namespace velarix
