#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/testing/netns_fixture.h"
#include "support/vxdriver/adapter_devices.h"
#include "support/vxdriver/testing/fake_adapter_devices.h"
#include "utils/unique_fd.h"

// The adapter's device operations as the actions rely on them, held to the
// same cases for the stand-in and for the real devices (in a network
// namespace of their own), so that the stand-in cannot hide what the real
// devices do.
namespace vantrel::vxdriver {
namespace {

// Where a case runs: the devices, and a device of a name that is not the
// adapter.
class World {
public:
    virtual ~World() = default;
    // Empty when the world exists; else why it could not be made.
    virtual std::string error() const { return {}; }
    // Runs `fn` over the devices (in the world's namespace).
    virtual void run(const std::function<void(AdapterDevices&)>& fn) = 0;
    // Makes `name` a device that is not the adapter (a TAP without the alias).
    virtual bool addOther(const std::string& name) = 0;
};

class FakeWorld final : public World {
public:
    void run(const std::function<void(AdapterDevices&)>& fn) override { fn(devices_); }
    bool addOther(const std::string& name) override {
        devices_.others[name] = "";
        return true;
    }

private:
    testing::FakeAdapterDevices devices_;
};

class LinuxWorld final : public World {
public:
    std::string error() const override { return ns_.error(); }
    void run(const std::function<void(AdapterDevices&)>& fn) override {
        ns_.run([&] { fn(devices_); });
    }
    bool addOther(const std::string& name) override {
        bool made = false;
        ns_.run([&] {
            utils::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
            ifreq ifr{};
            ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
            made = fd && ioctl(fd.get(), TUNSETIFF, &ifr) == 0 && ioctl(fd.get(), TUNSETPERSIST, 1) == 0;
        });
        return made;
    }

private:
    platform::testing::NetnsThread ns_;
    LinuxAdapterDevices devices_;
};

class AdapterDevicesContract : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        world_ = GetParam() ? std::unique_ptr<World>(new LinuxWorld) : std::unique_ptr<World>(new FakeWorld);
        if (!world_->error().empty()) GTEST_SKIP() << world_->error();
    }
    std::unique_ptr<World> world_;
};

// The device is the adapter as soon as it is made: when a later step of
// the installation fails, its rollback finds it and removes it.
TEST_P(AdapterDevicesContract, AMadeDeviceIsTheAdapterAtOnce) {
    world_->run([](AdapterDevices& d) {
        int reason = -1;
        bool restart = true;
        ASSERT_EQ(d.create("vvnet0", reason), 0);
        EXPECT_EQ(reason, 0);
        EXPECT_EQ(d.find("vvnet0"), 0);
        EXPECT_EQ(d.create("vvnet0", reason), kNameTaken);
        EXPECT_EQ(d.remove("vvnet0", restart), 0);
        EXPECT_FALSE(restart);
        EXPECT_EQ(d.find("vvnet0"), kNoSuchDevice);
    });
}

TEST_P(AdapterDevicesContract, AnotherDeviceOfTheNameIsNeverTouched) {
    ASSERT_TRUE(world_->addOther("vvnet0"));
    world_->run([](AdapterDevices& d) {
        int reason = 0;
        bool restart = false;
        EXPECT_EQ(d.find("vvnet0"), kNameTaken);
        EXPECT_EQ(d.create("vvnet0", reason), kNameTaken);
        EXPECT_EQ(d.configure("vvnet0", 0x06, kConnectionName), kNameTaken);
        EXPECT_EQ(d.enable("vvnet0", restart, reason), kNameTaken);
        EXPECT_EQ(d.remove("vvnet0", restart), kNameTaken);
        EXPECT_EQ(d.find("vvnet0"), kNameTaken);
    });
}

TEST_P(AdapterDevicesContract, NothingToChangeWhereNoDeviceIs) {
    world_->run([](AdapterDevices& d) {
        int reason = 0;
        bool restart = false;
        EXPECT_EQ(d.configure("vvnet0", 0x06, kConnectionName), kNoSuchDevice);
        EXPECT_EQ(d.enable("vvnet0", restart, reason), kNoSuchDevice);
        EXPECT_EQ(d.remove("vvnet0", restart), kNoSuchDevice);
    });
}

INSTANTIATE_TEST_SUITE_P(Devices, AdapterDevicesContract, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Linux" : "Fake"; });

}  // namespace
}  // namespace vantrel::vxdriver
