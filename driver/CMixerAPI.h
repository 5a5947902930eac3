#pragma once

#include <cstdint>
#include <functional>

// True while Open matches the older driver class; cleared for the rest of the process
// the first time a pass over that class keeps no adapter.
extern bool gbUseOldDriverClass;

// The handle on the adapters' kernel driver: one user-client connection per adapter
// slot (the instance number the driver reports), and the numbered driver calls on
// them. Status results are 0 for success and 1 for failure.
class CMixerAPI
{
public:
    CMixerAPI();
    virtual ~CMixerAPI();

    CMixerAPI(const CMixerAPI&) = delete;
    CMixerAPI& operator=(const CMixerAPI&) = delete;

    uint16_t Open();
    uint16_t Close();

    // On a freshly opened connection.
    uint16_t GetCardInformation(uint32_t connection, char* name, char* location);
    uint16_t GetInterfaceVersion(uint32_t connection, uint32_t* version);
    uint16_t GetDeviceInstanceNumber(uint32_t connection, uint32_t* instanceNumber);

    // On an adapter slot; slot indices of 8 and above are slots without a connection.
    uint16_t GetDeviceID(uint16_t slot);
    uint16_t GetDeviceNameLocation(uint16_t slot, char* name, uint32_t nameLength,
                                   char* location, uint32_t locationLength);
    uint16_t MIDIStart(uint16_t slot);
    uint16_t MIDIStop(uint16_t slot);
    uint16_t MIDIRead(uint16_t slot, uint8_t* buffer, uint32_t maxBytes, uint32_t* bytesRead);
    // shouldGiveWay, when given, is asked between chunks; true ends the write there with
    // 0, the chunks so far sent. bytesSent, when given, receives how many bytes the driver
    // took, also after a failure.
    uint16_t MIDIWrite(uint16_t slot, uint8_t* buffer, uint32_t length,
                       const std::function<bool()>& shouldGiveWay = nullptr, uint32_t* bytesSent = nullptr);

    uint16_t m_DeviceID[8];
    uint16_t m_nAdapterCount = 0;
    uint32_t m_Connection[8] = {};
};
