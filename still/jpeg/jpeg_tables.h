// Constant tables of the encoder: T.81 Annex K quantisation and Huffman
// tables, the AAN scale factors and the zig-zag order.
#pragma once

#include <cstdint>

namespace jpegtables {

extern const uint8_t kBaseLumaQuant[64];
extern const uint8_t kBaseChromaQuant[64];
extern const uint16_t kAanScale[64];
extern const uint8_t kZigZag[64];  // natural index of each zig-zag position

extern const uint8_t kDcLumaBits[17];
extern const uint8_t kDcLumaVal[12];
extern const uint8_t kDcChromaBits[17];
extern const uint8_t kDcChromaVal[12];
extern const uint8_t kAcLumaBits[17];
extern const uint8_t kAcLumaVal[162];
extern const uint8_t kAcChromaBits[17];
extern const uint8_t kAcChromaVal[162];

}  // namespace jpegtables
