// Reading a device-interface notification that arrives from outside the
// program. Windows-free: the structure's layout is given as offsets, so the
// bounds logic is the same code natively and in the program.
#pragma once
#include <cstddef>
#include <cstdint>

// Layout of the notification (DEV_BROADCAST_DEVICEINTERFACE_A): a header of
// size and device type, then reserved, class id and the name's first byte.
struct DevNotifyLayout {
    size_t headerSize;   // size field + device type + reserved
    size_t classOffset;  // the interface class id (16 bytes)
    size_t nameOffset;   // the first character of the name
};

// What the notification says, read no further than its declared size (which
// the platform uses to copy it across processes): false when the declared
// size cannot hold the header and class id, or claims more than `available`
// bytes when the caller knows the real size (0: unknown, trust the declared
// size). The name is copied up to its terminator, the declared end or
// nameRoom - 1 characters, whichever comes first, and always terminated.
bool ReadDeviceNotification(const unsigned char* data, size_t available, const DevNotifyLayout& layout,
                            uint32_t* deviceType, unsigned char classId[16], char* name, size_t nameRoom);
