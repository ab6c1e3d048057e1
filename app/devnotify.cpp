/*
 * Copies the device type, class id and name out of a raw notification block, once its declared
 * size passes the layout's limits.
 */
#include "app/devnotify.h"

#include <cstring>

bool ReadDeviceNotification(const unsigned char* data, size_t available, const DevNotifyLayout& layout,
                            uint32_t* deviceType, unsigned char classId[16], char* name, size_t nameRoom) {
    if (name && nameRoom) name[0] = '\0';
    if (!data) return false;
    // The size field itself is read first and only then anything it covers.
    if (available && available < sizeof(uint32_t)) return false;
    uint32_t declared = 0;
    std::memcpy(&declared, data, sizeof declared);
    size_t size = declared;
    if (available && size > available) return false;
    if (size < layout.headerSize) return false;
    // Written before the next check, so a false return can still have changed deviceType.
    std::memcpy(deviceType, data + sizeof(uint32_t), sizeof *deviceType);
    if (size < layout.classOffset + 16 || size < layout.nameOffset) return false;
    std::memcpy(classId, data + layout.classOffset, 16);
    if (!name || !nameRoom) return true;
    // Cannot wrap, as a size below nameOffset was refused above. With size 40, nameOffset 28 and
    // nameRoom 8, room is 12, then cut to 7 to keep the terminator's byte.
    size_t room = size - layout.nameOffset;
    if (room > nameRoom - 1) room = nameRoom - 1;
    size_t i = 0;
    for (; i < room && data[layout.nameOffset + i]; ++i) name[i] = static_cast<char>(data[layout.nameOffset + i]);
    name[i] = '\0';
    return true;
}
