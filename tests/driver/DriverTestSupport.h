#pragma once

#include "SimulatedDriver.h"
#include "driver/CMixerAPI.h"

#include <gtest/gtest.h>

#include <string>

constexpr const char* olderDriverClass = "com_ZorvWorks_driver_KelvaraDevice";
constexpr const char* newerDriverClass = "ZorvAudioDevice";

inline SimulatedDriver::Adapter adapterOf(const std::string& driverClass, const std::string& service,
                                          uint64_t instanceNumber)
{
    SimulatedDriver::Adapter adapter;
    adapter.driverClass = driverClass;
    adapter.serviceName = service;
    adapter.instanceNumber = instanceNumber;
    return adapter;
}

// Which class a handle matches is decided once per process, so a test that relies on
// the start value has to be the first to open a handle in its process.
inline void expectFreshProcess()
{
    ASSERT_TRUE(gbUseOldDriverClass) << "run each test in a process of its own (ctest does)";
}

// Names each case of a table after its `name` member.
struct CaseName
{
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& param) const
    {
        return param.param.name;
    }
};
