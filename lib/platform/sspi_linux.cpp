/*
 * Gives Linux a system SSPI loader whose load always fails, returning null with an error that
 * names the requested library.
 */
#include "platform/sspi.h"

namespace vantrel::platform {
namespace {

class NoSspiLoader final : public SspiLoader {
public:
    std::unique_ptr<SspiProvider> load(const std::string& library, std::string& error) override {
        error = library + ": no security support provider on this system";
        return nullptr;
    }
};

}  // namespace

SspiLoader& systemSspiLoader() {
    static NoSspiLoader loader;
    return loader;
}

}  // namespace vantrel::platform
