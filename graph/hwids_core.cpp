// The hardware id list itself: adding ids and matching texts against them.
#include "graph/hwids.h"

#include <cstring>
#include <new>

HardwareIdList gHardwareIds;

// Three forms: a vendor and the first three digits of a product (covers 16
// products), a full vendor and product, and a vendor alone.
const char aBuiltInHardwareIds[HWID_BUILTIN_SLOTS][20] = {
    "VID_F00D&PID_530",  "VID_F00D&PID_531",  "VID_F00C&PID_610",  "VID_F00C&PID_611",  "VID_F00D&PID_5200",
    "VID_F00D&PID_5201", "VID_F00D&PID_5202", "VID_F00D&PID_5210", "VID_F00D&PID_5211", "VID_F00D&PID_5220",
    "VID_F00C&PID_6001", "VID_F00C&PID_6002", "VID_F00C&PID_6010", "VID_F00B&PID_0A01", "VID_F00B&PID_0A02",
    "VID_F00B&PID_0B10", "VID_F00B&PID_0C20", "VID_F00A",
};

namespace {
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool AddId(const char* text) {
    if (!text) return false;
    HardwareIdNode* node = new (std::nothrow) HardwareIdNode;
    if (!node) return false;
    std::memset(node->szId, 0, sizeof node->szId);
    for (size_t i = 0; i < HWID_MAX_CHARS && text[i]; ++i) node->szId[i] = Upper(text[i]);
    node->pNext = gHardwareIds.pHead;
    gHardwareIds.pHead = node;
    ++gHardwareIds.nCount;
    return true;
}

bool ContainsId(char* text) {
    if (!text) return false;
    for (char* p = text; *p; ++p) *p = Upper(*p);
    // An empty id (an empty registry value) would be found in every text.
    for (const HardwareIdNode* n = gHardwareIds.pHead; n; n = n->pNext)
        if (n->szId[0] && std::strstr(text, n->szId)) return true;
    return false;
}

void FreeIds() {
    HardwareIdNode* n = gHardwareIds.pHead;
    while (n) {
        HardwareIdNode* next = n->pNext;
        delete n;
        n = next;
    }
    gHardwareIds.pHead = nullptr;
    gHardwareIds.nCount = 0;
}

void LoadBuiltInIds() {
    for (const auto& slot : aBuiltInHardwareIds)
        if (slot[0]) AddId(slot);
}
